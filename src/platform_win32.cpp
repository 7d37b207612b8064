// The Win32 platform layer. This file holds only code for Windows; its twin
// for POSIX systems is platform_posix.cpp. It uses the wide-character Win32
// calls and standard C++ only, so any Windows compiler builds it.
//
// Paths and texts cross platform.h as UTF-8 (unpaired surrogates of a wide
// path are carried as their own three-byte forms, so no path is lost on the
// way); they are widened here for every system call.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "command_line.h"
#include "platform.h"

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
    out.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        std::uint32_t c = static_cast<std::uint16_t>(wide[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size()) {
            const std::uint32_t next = static_cast<std::uint16_t>(wide[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
                ++i;
            }
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The inverse of narrow(); a byte that starts no sequence stands for itself.
std::wstring widen(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto follows = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned b = byte(i);
        std::uint32_t c = b;
        std::size_t length = 1;
        if (b >= 0xF0 && b < 0xF8 && follows(i + 1) && follows(i + 2) && follows(i + 3)) {
            c = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
                (byte(i + 3) & 0x3Fu);
            length = 4;
        } else if (b >= 0xE0 && b < 0xF0 && follows(i + 1) && follows(i + 2)) {
            c = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
            length = 3;
        } else if (b >= 0xC0 && b < 0xE0 && follows(i + 1)) {
            c = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu);
            length = 2;
        }
        if (c >= 0x10000) {
            out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(c));
        }
        i += length;
    }
    return out;
}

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
    // Closes now and reports what the system said: a write may fail only here.
    [[nodiscard]] std::error_code close() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return h != INVALID_HANDLE_VALUE && !::CloseHandle(h) ? last_error() : std::error_code{};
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

class HandleSink final : public ByteSink {
public:
    explicit HandleSink(HANDLE h) : h_(h) {}
    std::error_code write(const char* data, std::size_t size) override {
        return write_all(h_, data, size);
    }

private:
    HANDLE h_;
};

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

    for (const std::u16string& argument : command_line::split(
             reinterpret_cast<const char16_t*>(::GetCommandLineW())))
        g_arguments.push_back(
            narrow({reinterpret_cast<const wchar_t*>(argument.data()), argument.size()}));

    g_stdout = ::GetStdHandle(STD_OUTPUT_HANDLE);
    g_stderr = ::GetStdHandle(STD_ERROR_HANDLE);
    g_acp = ::GetACP();
    g_ansi_kind = g_acp == CP_UTF8 ? AnsiKind::utf8 : AnsiKind::converter;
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
            path = narrow({buffer.data(), n});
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

bool FileExists(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD attributes = ::GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
        // A link counts when what it names can be opened, or is held open
        // by someone else.
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return false;
        Handle file(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file.valid() || ::GetLastError() == ERROR_SHARING_VIOLATION;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
        error == ERROR_INVALID_NAME)
        return false;
    // Attributes can't be read (a locked file, say): ask the folder.
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(wide.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    ::FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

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

// The length of an open file; a device or a pipe has none and reads as empty.
[[nodiscard]] std::error_code length_of(HANDLE h, std::uint64_t& length) {
    length = 0;
    if (::GetFileType(h) != FILE_TYPE_DISK) return {};
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(h, &size)) return last_error();
    length = static_cast<std::uint64_t>(size.QuadPart);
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

ReadResult read_file(const std::string& path, std::uint64_t limit, Bytes& bytes) {
    // Read sharing only: a file someone holds open for writing fails here.
    Handle file(::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr));
    if (!file.valid()) return {ReadResult::Stage::open, last_error()};
    std::uint64_t size = 0;
    if (const std::error_code error = length_of(file.get(), size))
        return {ReadResult::Stage::open, error};
    if (size >= limit) return {ReadResult::Stage::too_large, {}};

    bytes = allocate_bytes(static_cast<std::size_t>(size));
    if (const std::error_code error = read_exactly(file.get(), bytes.data.get(), bytes.size))
        return {ReadResult::Stage::read, error};
    return {};
}

namespace {

// A sharing violation or a refused access is often another process (an
// indexer, a virus scanner) holding the file for a moment: such a failure is
// tried again, a few times within about a third of a second.
template <typename Attempt>
BOOL with_retries(Attempt attempt) {
    DWORD pause = 10;
    for (int tries = 0;; ++tries) {
        if (attempt()) return TRUE;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED &&
             error != ERROR_LOCK_VIOLATION) ||
            tries == 5)
            return FALSE;
        ::Sleep(pause);
        pause *= 2;
        ::SetLastError(error);
    }
}

// A name beside the target that no other run picks: the process id, a
// high-resolution clock and a counter, mixed; creation is exclusive anyway.
std::wstring unique_name(const std::wstring& target, const wchar_t* suffix, unsigned attempt) {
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

// A temp file beside the target, deleted when it goes out of scope unless
// it took the target's place.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    [[nodiscard]] bool create(const std::wstring& target) {
        for (unsigned attempt = 0; attempt < 100; ++attempt) {
            std::wstring name = unique_name(target, L".tmp", attempt);
            const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE) {
                h_ = h;
                path_ = std::move(name);
                return true;
            }
            const DWORD error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return false;
        }
        return false;
    }

    HANDLE handle() const { return h_; }
    const std::wstring& path() const { return path_; }

    [[nodiscard]] std::error_code close() {
        const HANDLE h = h_;
        h_ = INVALID_HANDLE_VALUE;
        return ::CloseHandle(h) ? std::error_code{} : last_error();
    }

    // The temp file now is the target: never delete it.
    void keep() { path_.clear(); }

    void discard() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
        if (!path_.empty()) with_retries([&] { return ::DeleteFileW(path_.c_str()); });
        path_.clear();
    }

private:
    HANDLE h_ = INVALID_HANDLE_VALUE;
    std::wstring path_;
};

enum class Replaced { done, not_possible };

// Moves the closed temp file over the target.
bool move_over(const std::wstring& target, TempFile& temp) {
    if (!with_retries([&] {
            return ::MoveFileExW(temp.path().c_str(), target.c_str(),
                                 MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        }))
        return false;
    temp.keep();
    return true;
}

// Puts the closed temp file in the target's place, keeping the target's
// attributes, security and creation time. `not_possible` means the target
// still holds its old content under its own name and the temp file is
// still there.
Replaced put_in_place(const std::wstring& target, TempFile& temp, DWORD attributes) {
    if (with_retries([&] {
            return ::ReplaceFileW(target.c_str(), temp.path().c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
        })) {
        temp.keep();
        return Replaced::done;
    }
    switch (::GetLastError()) {
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        // The old file has been moved away already and the new one did not
        // follow: the target's name is free, and the new content must take
        // it now.
        return move_over(target, temp) ? Replaced::done : Replaced::not_possible;
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
        // Nothing moved, or a file system without replacement: a plain move
        // over the target, with the target's attributes copied first.
        ::SetFileAttributesW(temp.path().c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL);
        return move_over(target, temp) ? Replaced::done : Replaced::not_possible;
    default:
        return Replaced::not_possible;
    }
}

// Writes the new content to a temp file beside the target and puts it in
// the target's place. `not_possible` means nothing happened to the target,
// so an in-place rewrite may follow.
Replaced replace_by_temp_file(const std::wstring& target, DWORD attributes,
                              const ContentWriter& write, SaveResult& result) {
    TempFile temp;
    if (!temp.create(target)) return Replaced::not_possible;
    HandleSink sink(temp.handle());
    std::error_code error = write(sink);
    if (!error) error = temp.close();
    if (error) {
        result = {SaveResult::Stage::write, error};
        return Replaced::done;
    }
    if (put_in_place(target, temp, attributes) == Replaced::not_possible)
        return Replaced::not_possible;
    result = {};
    return Replaced::done;
}

// Rewrites a file through a handle open for reading and writing, and puts
// its old bytes back if the write fails part-way.
SaveResult rewrite_in_place(HANDLE h, const ContentWriter& write) {
    std::uint64_t size = 0;
    if (const std::error_code error = length_of(h, size))
        return {SaveResult::Stage::create, error};
    Bytes old = allocate_bytes(static_cast<std::size_t>(size));
    if (const std::error_code error = read_exactly(h, old.data.get(), old.size))
        return {SaveResult::Stage::create, error};

    const auto rewind = [&] {
        LARGE_INTEGER zero{};
        return ::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) != 0;
    };
    const auto restore = [&] {
        if (rewind() && !write_all(h, old.data.get(), old.size)) (void)::SetEndOfFile(h);
    };
    if (!rewind()) return {SaveResult::Stage::create, last_error()};
    HandleSink sink(h);
    std::error_code error;
    try {
        error = write(sink);
    } catch (...) {
        restore();
        throw;
    }
    if (!error && !::SetEndOfFile(h)) error = last_error();
    if (error) {
        restore();
        return {SaveResult::Stage::write, error};
    }
    return {};
}

// The path of the file that an open handle names, links resolved.
bool final_path(HANDLE h, std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, buffer.data(),
                                                    static_cast<DWORD>(buffer.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return false;
        if (n < buffer.size()) {
            path.assign(buffer.data(), n);
            return true;
        }
        buffer.resize(n + 1);
    }
}

}  // namespace

SaveResult replace_file(const std::string& path, const ContentWriter& write) {
    const std::wstring wide = widen(path);
    BY_HANDLE_FILE_INFORMATION info{};
    std::wstring target;
    bool disk = false;
    {
        // The target must open for writing in place, with nobody else
        // holding it, or it is not touched at all. A hidden or system file
        // is refused as creating over it would be.
        Handle file(::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) return {SaveResult::Stage::create, last_error()};
        disk = ::GetFileType(file.get()) == FILE_TYPE_DISK;
        if (disk) {
            if (!::GetFileInformationByHandle(file.get(), &info))
                return {SaveResult::Stage::create, last_error()};
            if (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))
                return {SaveResult::Stage::create, error_of(ERROR_ACCESS_DENIED)};
            // Links are followed to the file itself, so a link stays a link.
            if (info.nNumberOfLinks == 1 && !final_path(file.get(), target)) target.clear();
        }
    }

    if (!target.empty()) {
        SaveResult result;
        if (replace_by_temp_file(target, info.dwFileAttributes, write, result) == Replaced::done)
            return result;
    }

    // In place: several links, a device, a folder that takes no temp file,
    // or a replacement the system refused.
    HANDLE opened = INVALID_HANDLE_VALUE;
    with_retries([&] {
        opened = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return opened != INVALID_HANDLE_VALUE ? TRUE : FALSE;
    });
    if (opened == INVALID_HANDLE_VALUE) return {SaveResult::Stage::create, last_error()};
    Handle file(opened);
    SaveResult result;
    if (disk) {
        result = rewrite_in_place(file.get(), write);
    } else {
        HandleSink sink(file.get());
        if (const std::error_code error = write(sink)) result = {SaveResult::Stage::write, error};
    }
    if (const std::error_code error = file.close(); error && result.stage == SaveResult::Stage::ok)
        result = {SaveResult::Stage::write, error};
    return result;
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
    if (a.size() > static_cast<std::size_t>(INT_MAX) || b.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    return ::CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE,
                            reinterpret_cast<const wchar_t*>(a.data()), static_cast<int>(a.size()),
                            reinterpret_cast<const wchar_t*>(b.data()),
                            static_cast<int>(b.size())) == CSTR_EQUAL;
}

std::string full_path(const std::string& path) {
    if (path.empty()) return {};
    const std::wstring wide = widen(path);
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(buffer.size()),
                                           buffer.data(), nullptr);
        if (n == 0) return path;
        if (n < buffer.size()) return narrow({buffer.data(), n});
        buffer.resize(n + 1);
    }
}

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

int write_report(std::string_view text) {
    if (!usable(g_stdout)) return 105;
    // A console shows the report in its output code page; a file or a pipe
    // takes it in the ANSI code page.
    const UINT code_page = is_console(g_stdout) ? ::GetConsoleOutputCP() : g_acp;
    const std::string bytes = to_code_page(code_page, widen(text));
    if (const std::error_code error = write_all(g_stdout, bytes.data(), bytes.size()))
        return error.value() == ERROR_INVALID_HANDLE ? 105 : error.value();
    return 0;
}

void write_last_resort_report(std::string_view report) {
    if (!usable(g_stderr)) return;
    const std::string bytes = to_code_page(CP_OEMCP, widen(report));
    (void)write_all(g_stderr, bytes.data(), bytes.size());
}

}  // namespace platform
