// A Windows helper for the whole-program cases: another process that holds
// a file open, sets file attributes, watches a folder as a virus scanner
// does, and starts Quorvel.exe with an exact command line (a launcher from
// Linux can't pass one unaltered).
//
//   quorvel_test_helper [hold read|write|share FILE]... [attrib +r|+h|+s... FILE]...
//                       [watch PATTERNS LOG]... [scan MILLISECONDS PATTERNS LOG]...
//                       run PROGRAM COMMAND-LINE
//
// "hold read" opens FILE for reading, sharing it for reading only; "hold
// write" opens it for writing, sharing reading and writing; "hold share"
// opens it for reading, sharing reading and writing (a reader that lets
// anyone in, so only an open that shares nothing is refused). The files stay
// open while PROGRAM runs with COMMAND-LINE as its whole command line and
// the helper's standard handles.
//
// "watch" looks, over and over while PROGRAM runs, for the files that
// PATTERNS name (paths with one "*" in their last part, several joined by
// "|"), and writes to the file LOG a line "ATTRIBUTES NAME" (the
// attributes in hex) for each name and attributes it sees. "scan" does the
// same and, as a scanner that opens a new file as soon as its writer lets
// go of it, opens the first file it can (for reading, sharing reading and
// writing but not deleting, so that nobody can rename or remove it
// meanwhile) and holds it for MILLISECONDS, or until PROGRAM ends; it
// writes "held NAME" to LOG when it has it and "let go NAME" when it lets
// go. The patterns' "*" stand for the same text: a file found at one
// pattern's name is followed to the others' (as a file that is renamed
// while its writer holds it).
//
// With a "watch" or a "scan", PROGRAM's moment for them is made certain: the
// new temp file lives, closed, only between the save's last close of it and
// its replacement, which a watcher on a busy machine may never see. The
// helper runs PROGRAM as its debugger, with a breakpoint at the start of
// ReplaceFileW; at its first call PROGRAM waits there until every "watch"
// has seen a file and every "scan" holds one (a minute at most), then goes
// on. PROGRAM itself is the one shipped, unchanged.
//
// The helper exits with PROGRAM's status, or 120 to 123 when it can't do
// what it was asked, or 124 when the attributes it set did not stick.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

int fail(int status, const wchar_t* what, const wchar_t* name) {
    std::fwprintf(stderr, L"quorvel_test_helper: %ls %ls: error %lu\n", what, name,
                  ::GetLastError());
    return status;
}

// Set when PROGRAM has ended: the watchers stop.
HANDLE g_ended = nullptr;

// One "watch" or "scan".
struct Watcher {
    std::vector<std::wstring> patterns;
    HANDLE log = INVALID_HANDLE_VALUE;
    bool scans = false;
    DWORD hold = 0;  // milliseconds
    // Set once a watch has seen a file, or a scan holds one: what PROGRAM,
    // held at its replacement, waits for.
    HANDLE met = nullptr;
};

std::vector<std::wstring> split_patterns(const std::wstring& patterns) {
    std::vector<std::wstring> result;
    for (std::size_t start = 0;;) {
        const std::size_t bar = patterns.find(L'|', start);
        result.push_back(patterns.substr(start, bar - start));
        if (bar == std::wstring::npos) return result;
        start = bar + 1;
    }
}

void log_line(HANDLE log, const std::wstring& line) {
    const std::wstring text = line + L"\n";
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                          size, nullptr, nullptr);
    DWORD written = 0;
    ::WriteFile(log, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool ended() { return ::WaitForSingleObject(g_ended, 0) == WAIT_OBJECT_0; }

// Opens the first of `paths` that it can, as a scanner does (for reading,
// sharing reading and writing but not deleting), over and over while one
// of them is there and held by someone else, and holds it for the
// watcher's milliseconds or until PROGRAM ends. True once it held one.
bool scan_one_of(const std::vector<std::wstring>& paths, const std::vector<std::wstring>& names,
                 const Watcher& watcher) {
    for (;;) {
        bool held_by_another = false;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const HANDLE h =
                ::CreateFileW(paths[i].c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                log_line(watcher.log, L"held " + names[i]);
                ::SetEvent(watcher.met);
                ::WaitForSingleObject(g_ended, watcher.hold);
                ::CloseHandle(h);
                log_line(watcher.log, L"let go " + names[i]);
                return true;
            }
            if (::GetLastError() == ERROR_SHARING_VIOLATION) held_by_another = true;
        }
        if (!held_by_another || ended()) return false;
    }
}

DWORD WINAPI watch(void* parameter) {
    const Watcher& watcher = *static_cast<const Watcher*>(parameter);
    std::set<std::pair<std::wstring, DWORD>> seen;
    while (!ended()) {
        for (const std::wstring& pattern : watcher.patterns) {
            const std::size_t folder_end = pattern.find_last_of(L"\\/") + 1;
            const std::wstring folder = pattern.substr(0, folder_end);
            WIN32_FIND_DATAW found;
            const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
            if (search == INVALID_HANDLE_VALUE) continue;
            std::vector<std::wstring> names;
            do {
                names.emplace_back(found.cFileName);
                if (seen.insert({found.cFileName, found.dwFileAttributes}).second) {
                    wchar_t attributes[16];
                    std::swprintf(attributes, 16, L"%lx ", found.dwFileAttributes);
                    log_line(watcher.log, attributes + names.back());
                    if (!watcher.scans) ::SetEvent(watcher.met);
                }
            } while (::FindNextFileW(search, &found));
            ::FindClose(search);
            if (!watcher.scans) continue;
            // The names the file takes in turn: what the '*' of this
            // pattern stood for, in each pattern.
            const std::wstring before = pattern.substr(folder_end, pattern.find(L'*') - folder_end);
            const std::wstring after = pattern.substr(pattern.find(L'*') + 1);
            for (const std::wstring& name : names) {
                if (name.size() < before.size() + after.size()) continue;
                const std::wstring stands_for =
                    name.substr(before.size(), name.size() - before.size() - after.size());
                std::vector<std::wstring> paths, turns;
                for (const std::wstring& other : watcher.patterns) {
                    const std::size_t star = other.find(L'*');
                    const std::size_t other_end = other.find_last_of(L"\\/") + 1;
                    turns.push_back(other.substr(other_end, star - other_end) + stands_for +
                                    other.substr(star + 1));
                    paths.push_back(other.substr(0, other_end) + turns.back());
                }
                if (scan_one_of(paths, turns, watcher)) return 0;
            }
        }
    }
    return 0;
}

// ---- PROGRAM held at its replacement ----------------------------------------

// How long PROGRAM, held at its replacement, waits for the watchers.
constexpr DWORD kHoldLimit = 60000;

template <class T>
bool read_from(HANDLE process, std::uintptr_t at, T& value) {
    SIZE_T n = 0;
    return ::ReadProcessMemory(process, reinterpret_cast<const void*>(at), &value, sizeof value,
                               &n) &&
           n == sizeof value;
}

// The name that the export directory of the module at `base` in `process`
// gives it ("KERNELBASE.dll"); empty where it has none.
std::string export_name(HANDLE process, std::uintptr_t base) {
    IMAGE_DOS_HEADER dos{};
    IMAGE_NT_HEADERS nt{};
    if (!read_from(process, base, dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !read_from(process, base + static_cast<std::uintptr_t>(dos.e_lfanew), nt) ||
        nt.Signature != IMAGE_NT_SIGNATURE)
        return {};
    const IMAGE_DATA_DIRECTORY& exports =
        nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    IMAGE_EXPORT_DIRECTORY directory{};
    if (exports.VirtualAddress == 0 ||
        !read_from(process, base + exports.VirtualAddress, directory))
        return {};
    std::string name;
    for (std::uintptr_t at = base + directory.Name; name.size() < 260; ++at) {
        char c = 0;
        if (!read_from(process, at, c) || c == 0) break;
        name += c;
    }
    return name;
}

// A breakpoint at the start of ReplaceFileW in PROGRAM, which the helper
// debugs: found in the module that holds the helper's own ReplaceFileW, at
// the same offset, once that module is loaded in PROGRAM, and set there
// once its first bytes are the helper's own. Taken once, then gone.
class ReplacementBreakpoint {
public:
    explicit ReplacementBreakpoint(HANDLE process) : process_(process) {
        own_ = reinterpret_cast<std::uintptr_t>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "ReplaceFileW"));
        HMODULE module = nullptr;
        if (own_ != 0 && ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                              reinterpret_cast<LPCWSTR>(own_), &module)) {
            const auto base = reinterpret_cast<std::uintptr_t>(module);
            offset_ = own_ - base;
            module_ = export_name(::GetCurrentProcess(), base);
        }
    }

    // A module loaded in PROGRAM at `base`.
    void loaded(std::uintptr_t base) {
        if (at_ == 0 && !module_.empty() && export_name(process_, base) == module_)
            at_ = base + offset_;
    }

    // Sets the breakpoint, where it is found and not set yet.
    void set() {
        if (at_ == 0 || set_ || taken_) return;
        unsigned char theirs[16], ours[16];
        std::memcpy(ours, reinterpret_cast<const void*>(own_), sizeof ours);
        SIZE_T n = 0;
        if (!::ReadProcessMemory(process_, reinterpret_cast<const void*>(at_), theirs,
                                 sizeof theirs, &n) ||
            n != sizeof theirs || std::memcmp(theirs, ours, sizeof ours) != 0)
            return;
        original_ = theirs[0];
        set_ = write_byte(0xCC);
    }

    // True when `event` is PROGRAM at the breakpoint: the breakpoint is
    // gone, and the thread set to run ReplaceFileW from its first byte.
    bool taken(const DEBUG_EVENT& event) {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        const auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
        if (!set_ || record.ExceptionCode != EXCEPTION_BREAKPOINT ||
            (address != at_ && address != at_ + 1))
            return false;
        write_byte(original_);
        set_ = false;
        taken_ = true;
        const HANDLE thread =
            ::OpenThread(THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, event.dwThreadId);
        if (thread) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_CONTROL;
            if (::GetThreadContext(thread, &context) && context.Rip == at_ + 1) {
                context.Rip = at_;
                ::SetThreadContext(thread, &context);
            }
            ::CloseHandle(thread);
        }
        return true;
    }

private:
    bool write_byte(unsigned char byte) const {
        void* const at = reinterpret_cast<void*>(at_);
        DWORD protection = 0;
        const bool opened =
            ::VirtualProtectEx(process_, at, 1, PAGE_EXECUTE_READWRITE, &protection);
        SIZE_T n = 0;
        const bool written = ::WriteProcessMemory(process_, at, &byte, 1, &n) && n == 1;
        if (opened) ::VirtualProtectEx(process_, at, 1, protection, &protection);
        ::FlushInstructionCache(process_, at, 1);
        return written;
    }

    HANDLE process_;
    std::uintptr_t own_ = 0;     // the helper's own ReplaceFileW
    std::uintptr_t offset_ = 0;  // its offset in its module
    std::string module_;         // that module's name
    std::uintptr_t at_ = 0;      // PROGRAM's ReplaceFileW, once found
    unsigned char original_ = 0;
    bool set_ = false;
    bool taken_ = false;
};

// Debugs PROGRAM, started with DEBUG_ONLY_THIS_PROCESS, until it ends:
// at its first ReplaceFileW it waits until every one of `met` is set, or
// kHoldLimit has gone by. Its own exceptions are left to it. Gives its
// exit status.
DWORD run_held_at_replacement(HANDLE process, const std::vector<HANDLE>& met) {
    ReplacementBreakpoint breakpoint(process);
    for (;;) {
        DEBUG_EVENT event{};
        if (!::WaitForDebugEvent(&event, INFINITE)) return 123;
        DWORD how = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
        case CREATE_PROCESS_DEBUG_EVENT:
            if (event.u.CreateProcessInfo.hFile) ::CloseHandle(event.u.CreateProcessInfo.hFile);
            break;
        case LOAD_DLL_DEBUG_EVENT:
            breakpoint.loaded(reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll));
            if (event.u.LoadDll.hFile) ::CloseHandle(event.u.LoadDll.hFile);
            break;
        case EXCEPTION_DEBUG_EVENT:
            if (breakpoint.taken(event))
                ::WaitForMultipleObjects(static_cast<DWORD>(met.size()), met.data(), TRUE,
                                         kHoldLimit);
            else if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                how = DBG_EXCEPTION_NOT_HANDLED;
            break;
        case EXIT_PROCESS_DEBUG_EVENT:
            ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
            return event.u.ExitProcess.dwExitCode;
        default: break;
        }
        breakpoint.set();
        ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, how);
    }
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (!argv) return 120;

    std::vector<HANDLE> held;
    std::vector<std::unique_ptr<Watcher>> watchers;
    std::vector<HANDLE> threads;
    g_ended = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_ended) return 120;
    for (int i = 1; i < argc; ++i) {
        const std::wstring verb = argv[i];
        if (verb == L"hold" && i + 2 < argc) {
            const std::wstring how = argv[i + 1];
            const HANDLE h =
                ::CreateFileW(argv[i + 2], how == L"write" ? GENERIC_WRITE : GENERIC_READ,
                              how == L"read" ? FILE_SHARE_READ : FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h == INVALID_HANDLE_VALUE) return fail(121, L"hold", argv[i + 2]);
            held.push_back(h);
            i += 2;
        } else if (verb == L"attrib" && i + 2 < argc) {
            DWORD attributes = 0;
            for (const wchar_t* f = argv[i + 1]; *f; ++f) {
                if (*f == L'r') attributes |= FILE_ATTRIBUTE_READONLY;
                if (*f == L'h') attributes |= FILE_ATTRIBUTE_HIDDEN;
                if (*f == L's') attributes |= FILE_ATTRIBUTE_SYSTEM;
            }
            if (!::SetFileAttributesW(argv[i + 2], attributes ? attributes : FILE_ATTRIBUTE_NORMAL))
                return fail(122, L"attrib", argv[i + 2]);
            // A file system that keeps no attributes drops them silently.
            if ((::GetFileAttributesW(argv[i + 2]) & attributes) != attributes) return 124;
            i += 2;
        } else if ((verb == L"watch" && i + 2 < argc) || (verb == L"scan" && i + 3 < argc)) {
            auto watcher = std::make_unique<Watcher>();
            watcher->scans = verb == L"scan";
            watcher->met = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
            if (!watcher->met) return fail(120, L"watch", argv[i + 1]);
            if (watcher->scans)
                watcher->hold = static_cast<DWORD>(std::wcstoul(argv[++i], nullptr, 10));
            watcher->patterns = split_patterns(argv[i + 1]);
            watcher->log = ::CreateFileW(argv[i + 2], FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (watcher->log == INVALID_HANDLE_VALUE) return fail(121, L"log", argv[i + 2]);
            const HANDLE thread = ::CreateThread(nullptr, 0, watch, watcher.get(), 0, nullptr);
            if (!thread) return fail(120, L"watch", argv[i + 1]);
            threads.push_back(thread);
            watchers.push_back(std::move(watcher));
            i += 2;
        } else if (verb == L"run" && i + 2 < argc) {
            std::wstring command_line = argv[i + 2];
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            startup.dwFlags = STARTF_USESTDHANDLES;
            startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
            startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
            startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
            PROCESS_INFORMATION process{};
            std::vector<HANDLE> met;
            for (const auto& watcher : watchers) met.push_back(watcher->met);
            if (!::CreateProcessW(argv[i + 1], command_line.data(), nullptr, nullptr, TRUE,
                                  met.empty() ? 0 : DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                                  &startup, &process))
                return fail(123, L"run", argv[i + 1]);
            DWORD status = 123;
            if (met.empty()) {
                ::WaitForSingleObject(process.hProcess, INFINITE);
                ::GetExitCodeProcess(process.hProcess, &status);
            } else {
                status = run_held_at_replacement(process.hProcess, met);
            }
            ::CloseHandle(process.hThread);
            ::CloseHandle(process.hProcess);
            ::SetEvent(g_ended);
            for (const HANDLE thread : threads) ::WaitForSingleObject(thread, INFINITE);
            for (const auto& watcher : watchers) ::CloseHandle(watcher->log);
            for (const HANDLE h : held) ::CloseHandle(h);
            return static_cast<int>(status);
        } else {
            std::fwprintf(stderr, L"quorvel_test_helper: unexpected %ls\n", argv[i]);
            return 120;
        }
    }
    for (const HANDLE h : held) ::CloseHandle(h);
    return 0;
}
