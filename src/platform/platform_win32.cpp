// The Win32 platform layer. This file holds only code for Windows; its twin
// for POSIX systems is platform_posix.cpp. It uses the wide-character Win32
// calls and standard C++ only, so any Windows compiler builds it.
//
// Paths and texts cross the platform headers as UTF-8 (unpaired surrogates of a wide
// path are carried as their own three-byte forms, so no path is lost on the
// way); they are widened here for every system call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "codec/text_codec.h"
#include "platform/code_page.h"
#include "platform/command_line.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"

#include <climits>
#include <vector>

namespace platform {

namespace {

std::vector<std::string> g_arguments;
HANDLE g_stdout = nullptr;
HANDLE g_stderr = nullptr;
AnsiKind g_ansi_kind = AnsiKind::converter;
UINT g_acp = CP_ACP;

std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}
std::error_code error_of(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

// ---- UTF-8 and UTF-16 ----------------------------------------------------

std::string narrow(std::wstring_view wide) {
    std::string out;
    codec::encode_utf8_keeping_surrogates({reinterpret_cast<const char16_t*>(wide.data()), wide.size()},
                                          out);
    return out;
}

// The inverse of narrow(); a byte that starts no sequence stands for itself.
std::wstring widen(std::string_view text) {
    std::u16string units;
    codec::decode_utf8_leniently(text, units);
    return {units.begin(), units.end()};
}

// ---- Paths of any length ----------------------------------------------
//
// Most file calls refuse a path of MAX_PATH characters or more unless it is
// in the extended form (\\?\C:\..., \\?\UNC\server\share\...), which
// the system takes as it stands: no "." or ".." resolved, no "/" turned into
// a backslash. So a path is first made full, then a long one is given the prefix;
// short paths go to the system as they are. Messages show the ordinary form.

// From this length on (MAX_PATH less room for a file name, as the limit for
// folders has it) a full path takes the extended form.
constexpr std::size_t kLongPath = MAX_PATH - 12;

bool starts_with(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

// The full path that the system makes of `path` against the current folder,
// or empty when it can't.
std::wstring expanded(const std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()),
                                           buffer.data(), nullptr);
        if (n == 0) return {};
        if (n < buffer.size()) return {buffer.data(), n};
        buffer.resize(n + 1);
    }
}

// The form of `path` that file calls take at any length.
std::wstring long_form(const std::wstring& path) {
    if (path.empty() || starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\") ||
        starts_with(path, L"\\??\\"))
        return path;  // extended already, or a device
    const std::wstring full = expanded(path);
    if (full.size() < kLongPath) return path;
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return path;
}

// A path as a user writes it: without the extended form's prefix.
std::wstring ordinary_form(const std::wstring& path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (starts_with(path, L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
    return path;
}

// A path from the platform headers, ready for a file call.
std::wstring file_path(std::string_view path) { return long_form(widen(path)); }

// Text in a code page; characters it lacks become their best fit or its
// default character.
std::string to_code_page(UINT code_page, std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int needed =
        ::WideCharToMultiByte(code_page, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return narrow(text);
    std::string out(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(code_page, 0, text.data(), size, out.data(), needed, nullptr, nullptr);
    return out;
}

// Closes a handle when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (valid()) ::CloseHandle(h_);
    }
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }
    HANDLE release() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h;
    }

private:
    HANDLE h_;
};

// Writes every byte, in requests of at most 1 MiB. A refused request or one
// that writes nothing is an error.
[[nodiscard]] std::error_code write_all(HANDLE h, const char* data, std::size_t size) {
    while (size > 0) {
        const DWORD request = static_cast<DWORD>(size < (1u << 20) ? size : (1u << 20));
        DWORD written = 0;
        if (!::WriteFile(h, data, request, &written, nullptr)) return last_error();
        if (written == 0) return error_of(ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
    return {};
}

bool is_console(HANDLE h) {
    DWORD mode = 0;
    return ::GetFileType(h) == FILE_TYPE_CHAR && ::GetConsoleMode(h, &mode);
}

bool usable(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

void start(int, char**) {
    // No message box for a failing drive or an unhandled failure: the run is
    // unattended.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);

    // What the reports need first, none of which can fail; then what may
    // run out of memory, which the reports can then tell.
    g_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    g_stderr = ::GetStdHandle(STD_ERROR_HANDLE);
    g_acp = ::GetACP();
    g_ansi_kind = g_acp == CP_UTF8 ? AnsiKind::utf8 : AnsiKind::converter;

    for (const std::u16string& argument : command_line::split(
             reinterpret_cast<const char16_t*>(::GetCommandLineW())))
        g_arguments.push_back(
            narrow({reinterpret_cast<const wchar_t*>(argument.data()), argument.size()}));
}

std::error_code executable_path(std::string& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(),
                                             static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            path.clear();
            return last_error();
        }
        if (n < buffer.size()) {
            path = narrow(ordinary_form({buffer.data(), n}));
            return {};
        }
        buffer.resize(buffer.size() * 2);  // cut short: try a larger buffer
    }
}

std::string first_argument() { return g_arguments.size() > 1 ? g_arguments[1] : std::string{}; }

std::string ExtractFilePath(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\:");
    return separator == std::string::npos ? std::string{} : path.substr(0, separator + 1);
}

std::string extract_file_name(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\:");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

namespace {

// What a save needs to know of an open file; a device or a pipe is not
// regular and has no more to tell.
std::error_code info_of(HANDLE h, FileInfo& info) {
    info = {};
    if (::GetFileType(h) != FILE_TYPE_DISK) return {};
    BY_HANDLE_FILE_INFORMATION by_handle{};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandle(h, &by_handle) ||
        !::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic))
        return last_error();
    info.regular = true;
    info.links = by_handle.nNumberOfLinks;
    info.size = (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
    info.attributes = by_handle.dwFileAttributes;
    info.device = by_handle.dwVolumeSerialNumber;
    info.inode = (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    info.modified = basic.LastWriteTime.QuadPart;
    info.changed = basic.ChangeTime.QuadPart;
    return {};
}

// Reads `size` bytes from the handle's current position.
[[nodiscard]] std::error_code read_exactly(HANDLE h, char* data, std::size_t size) {
    while (size > 0) {
        const DWORD request = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        DWORD got = 0;
        if (!::ReadFile(h, data, request, &got, nullptr)) return last_error();
        if (got == 0) return error_of(ERROR_HANDLE_EOF);
        data += got;
        size -= got;
    }
    return {};
}

}  // namespace

void BytesRelease::operator()(char* data) const noexcept { delete[] data; }

Bytes allocate_bytes(std::size_t size) {
    Bytes bytes;
    bytes.data = std::unique_ptr<char[], BytesRelease>(new char[size]);
    bytes.size = size;
    return bytes;
}

ReadResult open_for_reading(const std::string& path, std::uint64_t limit, File& file,
                            FileInfo& read) {
    // Read sharing only: a file someone holds open for writing fails here.
    Handle opened(::CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                                nullptr));
    if (!opened.valid()) return {ReadStage::open, last_error()};
    if (const std::error_code error = info_of(opened.get(), read))
        return {ReadStage::open, error};
    if (read.size >= limit) return {ReadStage::too_large, {}};
    file.native = reinterpret_cast<std::intptr_t>(opened.release());
    return {};
}

namespace {

// A name beside the target that no other run picks: the process id, a
// high-resolution clock and a counter, mixed; creation is exclusive anyway.
std::wstring unique_name(const std::wstring& target, unsigned attempt,
                         const wchar_t* suffix = L".tmp") {
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 40) ^
                      (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15ull);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    static const wchar_t digits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
    std::wstring tag;
    for (int i = 0; i < 6; ++i) {
        tag.push_back(digits[x % 36]);
        x /= 36;
    }
    return target + L".Quorvel-" + tag + suffix;
}

// The path of the file that an open handle names, links resolved.
std::error_code final_path(HANDLE h, std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(),
                                                    static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return last_error();
        if (n < buffer.size()) {
            path.assign(buffer.data(), n);
            return {};
        }
        buffer.resize(n + 1);
    }
}

// Attributes a file may be given by SetFileInformationByHandle.
constexpr DWORD kSettableAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                      FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_OFFLINE |
                                      FILE_ATTRIBUTE_TEMPORARY;

// The save's and the existence test's primitives, over Win32 calls.
class Win32FileSystem final : public FileSystem {
public:
    std::error_code open_in_place(const std::string& path, File& file) override {
        // Nobody else may hold the file meanwhile.
        const HANDLE h = ::CreateFileW(file_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return last_error();
        // A hidden or system file is refused as creating over it would be;
        // an open in place does not refuse it by itself.
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            ::CloseHandle(h);
            return error_of(ERROR_ACCESS_DENIED);
        }
        file.native = reinterpret_cast<std::intptr_t>(h);
        return {};
    }

    std::error_code identify(File file, FileInfo& info) override {
        return info_of(handle(file), info);
    }

    std::error_code identify_path(const std::string& path, FileInfo& info) override {
        // Attributes only, shared with everyone: a look that disturbs no one.
        Handle file(::CreateFileW(file_path(path).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file.valid()) return last_error();
        return info_of(file.get(), info);
    }

    std::error_code real_path(const std::string&, File file, std::string& real) override {
        std::wstring path;
        if (const std::error_code error = final_path(handle(file), path)) return error;
        real = narrow(path);
        return {};
    }

    bool keeps_target_open_while_replacing() const override { return false; }

    std::error_code create_temp(const std::string& folder, const std::string& name, TempKind kind,
                                File& file, std::string& path) override {
        // Named at once: Windows has no unnamed file that can be named later.
        const std::wstring wide = widen(folder + name);
        const wchar_t* suffix = kind == TempKind::content ? L".tmp" : L".bak";
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            const std::wstring candidate = unique_name(wide, attempt, suffix);
            const HANDLE h = ::CreateFileW(long_form(candidate).c_str(), GENERIC_WRITE, 0, nullptr,
                                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                file.native = reinterpret_cast<std::intptr_t>(h);
                path = narrow(candidate);
                return {};
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error_of(error);
        }
        return error_of(ERROR_FILE_EXISTS);
    }

    std::error_code name_temp(File, const std::string&, const std::string&, TempKind,
                              std::string&) override {
        return {};  // named when it was made
    }

    std::string temp_folder() override {
        std::vector<wchar_t> buffer(MAX_PATH + 2);
        for (;;) {
            const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
            if (n == 0) return {};
            if (n < buffer.size()) return narrow({buffer.data(), n});
            buffer.resize(n + 1);
        }
    }

    std::error_code take_owner_and_mode(File temp, const FileInfo& info) override {
        // ReplaceFileW keeps the target's security and attributes; the
        // attributes are copied as well for a plain move over the target.
        const DWORD attributes = info.attributes & kSettableAttributes;
        if (attributes == 0) return {};
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes;
        if (!::SetFileInformationByHandle(handle(temp), FileBasicInfo, &basic, sizeof basic))
            return last_error();
        return {};
    }

    std::error_code write(File file, const char* data, std::size_t size) override {
        return write_all(handle(file), data, size);
    }

    std::error_code read(File file, char* data, std::size_t size) override {
        return read_exactly(handle(file), data, size);
    }

    std::error_code read_at(File file, std::uint64_t offset, char* data,
                            std::size_t size) override {
        while (size > 0) {
            const DWORD request = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            if (!::ReadFile(handle(file), data, request, &got, &at)) return last_error();
            if (got == 0) return error_of(ERROR_HANDLE_EOF);
            data += got;
            size -= got;
            offset += got;
        }
        return {};
    }

    std::error_code rewind(File file) override {
        LARGE_INTEGER zero{};
        return ::SetFilePointerEx(handle(file), zero, nullptr, FILE_BEGIN) ? std::error_code{}
                                                                           : last_error();
    }

    std::error_code truncate(File file) override {
        return ::SetEndOfFile(handle(file)) ? std::error_code{} : last_error();
    }

    std::error_code close(File& file) override {
        const HANDLE h = handle(file);
        file.native = -1;
        return ::CloseHandle(h) ? std::error_code{} : last_error();
    }

    ReadResult open_to_read(const std::string& path, std::uint64_t limit, File& file,
                            FileInfo& read) override {
        return open_for_reading(path, limit, file, read);
    }

    PutResult put_in_place(const std::string& temp, const std::string& target,
                           std::string& replaced) override {
        // The replaced file is kept under a backup name of its own, for the
        // save to check that it was the file it loaded.
        // ReplaceFileW would overwrite a file at that name: one that is free.
        std::wstring backup;
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            backup = unique_name(widen(target), attempt, L".bak");
            if (::GetFileAttributesW(long_form(backup).c_str()) == INVALID_FILE_ATTRIBUTES &&
                ::GetLastError() == ERROR_FILE_NOT_FOUND)
                break;
        }
        replaced = narrow(backup);
        if (::ReplaceFileW(file_path(target).c_str(), file_path(temp).c_str(),
                           long_form(backup).c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                           nullptr))
            return {};
        const DWORD code = ::GetLastError();
        const std::error_code error = error_of(code);
        // Only 1177 leaves the old file at the backup name.
        if (code != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) replaced.clear();
        switch (code) {
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:  // 1177: the old file is no longer at its name
            return {PutStage::name_free, error};
        case ERROR_UNABLE_TO_MOVE_REPLACEMENT:  // 1176: nothing moved
        case ERROR_UNABLE_TO_REMOVE_REPLACED:   // 1175: nothing moved
        case ERROR_CALL_NOT_IMPLEMENTED:        // a file system without replacement
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return {PutStage::move_instead, error};
        default:
            return {PutStage::refused, error};
        }
    }

    std::error_code put_back(const std::string& replaced, const std::string& target,
                             const std::string& temp) override {
        // The kept file replaces the new one, which goes to the temp name.
        return ::ReplaceFileW(file_path(target).c_str(), file_path(replaced).c_str(),
                              file_path(temp).c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                              nullptr)
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code move_over(const std::string& temp, const std::string& target) override {
        return ::MoveFileExW(file_path(temp).c_str(), file_path(target).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code remove(const std::string& path) override {
        return ::DeleteFileW(file_path(path).c_str()) ? std::error_code{} : last_error();
    }

    bool is_transient(std::error_code error) const override {
        return error.category() == std::system_category() &&
               (error.value() == ERROR_SHARING_VIOLATION || error.value() == ERROR_ACCESS_DENIED ||
                error.value() == ERROR_LOCK_VIOLATION);
    }

    bool is_lock_conflict(std::error_code error) const override {
        return error.category() == std::system_category() &&
               (error.value() == ERROR_SHARING_VIOLATION || error.value() == ERROR_LOCK_VIOLATION);
    }

    void pause(unsigned milliseconds) override { ::Sleep(milliseconds); }

    std::error_code path_info(const std::string& path, PathInfo& info) override {
        const DWORD attributes = ::GetFileAttributesW(file_path(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
        info.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        info.reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        return {};
    }

    bool is_absent(std::error_code error) const override {
        return error.category() == std::system_category() &&
               (error.value() == ERROR_FILE_NOT_FOUND || error.value() == ERROR_PATH_NOT_FOUND ||
                error.value() == ERROR_INVALID_NAME);
    }

    std::error_code probe_open(const std::string& path) override {
        Handle file(::CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file.valid() ? std::error_code{} : last_error();
    }

    bool is_sharing_violation(std::error_code error) const override {
        return error.category() == std::system_category() &&
               error.value() == ERROR_SHARING_VIOLATION;
    }

    std::error_code find_entry(const std::string& path, PathInfo& info) override {
        WIN32_FIND_DATAW found;
        const HANDLE search = ::FindFirstFileW(file_path(path).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return last_error();
        ::FindClose(search);
        info.directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        info.reparse_point = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        return {};
    }

private:
    static HANDLE handle(File file) { return reinterpret_cast<HANDLE>(file.native); }
};

}  // namespace

FileSystem& file_system() {
    static Win32FileSystem system;
    return system;
}

AnsiKind ansi_kind() { return g_ansi_kind; }

bool ansi_decode(std::string_view bytes, std::u16string& text) {
    if (bytes.empty()) return true;
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int size = static_cast<int>(bytes.size());
    const int needed = ::MultiByteToWideChar(g_acp, 0, bytes.data(), size, nullptr, 0);
    if (needed <= 0) return false;
    const std::size_t start = text.size();
    text.resize(start + static_cast<std::size_t>(needed));
    const int done = ::MultiByteToWideChar(g_acp, 0, bytes.data(), size,
                                           reinterpret_cast<wchar_t*>(text.data() + start), needed);
    if (done <= 0) return false;
    text.resize(start + static_cast<std::size_t>(done));
    return true;
}

void ansi_encode(std::u16string_view text, std::string& bytes) {
    bytes += to_code_page(g_acp, {reinterpret_cast<const wchar_t*>(text.data()), text.size()});
}

bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
    // Only strings of one length are equal, as code_page.h promises: the
    // locale's comparison would ignore some characters.
    if (a.size() != b.size() || a.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE,
                            reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                            reinterpret_cast<const wchar_t*>(b.data()),
                            static_cast<int>(b.size())) == CSTR_EQUAL;
}

// The locale's comparison folds letters beyond ASCII onto ASCII ones (the
// Kelvin sign onto K) and ignores some characters.
bool beyond_ascii_never_equals_ascii() { return false; }

std::string full_path(const std::string& path) {
    if (path.empty()) return {};
    const std::wstring full = expanded(widen(path));
    return full.empty() ? path : narrow(ordinary_form(full));
}

std::string file_call_path(const std::string& path) { return narrow(long_form(widen(path))); }

std::string error_text(std::error_code code) {
    if (!code) return {};
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, static_cast<DWORD>(code.value()), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
        nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring{};
    if (buffer) ::LocalFree(buffer);
    while (!text.empty() && (text.back() <= 32 || text.back() == L'.')) text.pop_back();
    return narrow(text);
}

std::error_code write_report(std::string_view text) {
    const std::error_code not_open(kOutputNotOpen, std::system_category());
    if (!usable(g_stdout)) return not_open;
    // A console shows the report in its output code page; a file or a pipe
    // takes it in the ANSI code page.
    const UINT code_page = is_console(g_stdout) ? ::GetConsoleOutputCP() : g_acp;
    const std::string bytes = to_code_page(code_page, widen(text));
    if (const std::error_code error = write_all(g_stdout, bytes.data(), bytes.size()))
        return error.value() == ERROR_INVALID_HANDLE ? not_open : error;
    return {};
}

void write_last_resort_report(std::string_view report) {
    if (!usable(g_stderr)) return;
    const std::string bytes = to_code_page(CP_OEMCP, widen(report));
    (void)write_all(g_stderr, bytes.data(), bytes.size());
}

}  // namespace platform
