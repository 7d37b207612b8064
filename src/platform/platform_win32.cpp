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
#include "platform/error_text_trim.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/report.h"

#include <climits>
#include <cstddef>
#include <cstring>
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

}  // namespace

void BytesRelease::operator()(char* data) const noexcept { delete[] data; }

Bytes allocate_bytes(std::size_t size) {
    Bytes bytes;
    bytes.data = std::unique_ptr<char[], BytesRelease>(new char[size]);
    bytes.size = size;
    return bytes;
}

// ReplaceFileW, called through this pointer: the Windows unit tests put a
// stand-in here (test_platform_win32.cpp) to see what put_in_place makes of
// each way the system's replacement may fail, which no file system fails
// in on demand. The program never changes it.
decltype(&::ReplaceFileW) g_replace_file = &::ReplaceFileW;

namespace {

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

// The full path of `path`, in the extended form when it is long: a new name
// given to an open handle, which must not depend on the current folder.
std::wstring absolute_form(const std::wstring& path) {
    const std::wstring full = expanded(path);
    return full.empty() ? path : long_form(full);
}

// ERROR_STOPPED_ON_SYMLINK, which not every set of headers names: what
// names a link was reached and not followed.
constexpr DWORD kStoppedOnLink = 681;

// True for a link of any kind (a symbolic link, a junction): a reparse point
// that stands for another name. Other reparse points (deduplicated or cloud
// files) are the file itself, kept in a form that a filter reads.
bool is_link(HANDLE h, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return true;  // unknown: taken for a link, which is refused
    return IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
}

// Opens the file that `path` names itself, not a file a link there points
// to: a link is refused (kStoppedOnLink), as is a folder. A file behind a
// reparse point of another kind is opened again as usual, so that its
// filter gives its real bytes, and must be the same file both times. A
// device or a pipe is opened as it is.
std::error_code open_itself(const std::wstring& path, DWORD access, DWORD share, DWORD flags,
                            HANDLE& opened) {
    Handle h(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                           flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return last_error();
    if (::GetFileType(h.get()) != FILE_TYPE_DISK) {
        opened = h.release();
        return {};
    }
    BY_HANDLE_FILE_INFORMATION itself{};
    if (!::GetFileInformationByHandle(h.get(), &itself)) return last_error();
    if (itself.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return error_of(ERROR_ACCESS_DENIED);
    if (is_link(h.get(), itself.dwFileAttributes)) return error_of(kStoppedOnLink);
    if (itself.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Closed first: an open that shares nothing would meet this one.
        ::CloseHandle(h.release());
        Handle again(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags,
                                   nullptr));
        if (!again.valid()) return last_error();
        BY_HANDLE_FILE_INFORMATION now{};
        if (!::GetFileInformationByHandle(again.get(), &now)) return last_error();
        if (now.dwVolumeSerialNumber != itself.dwVolumeSerialNumber ||
            now.nFileIndexHigh != itself.nFileIndexHigh ||
            now.nFileIndexLow != itself.nFileIndexLow)
            return error_of(ERROR_CANT_ACCESS_FILE);
        opened = again.release();
        return {};
    }
    opened = h.release();
    return {};
}

// Gives the open file `h` (opened with DELETE access) the name `path`, an
// absolute one; a file already there is not replaced.
std::error_code rename_open_file(HANDLE h, const std::wstring& path) {
    const std::size_t bytes = path.size() * sizeof(wchar_t);
    std::vector<char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->ReplaceIfExists = FALSE;
    rename->RootDirectory = nullptr;
    rename->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(rename->FileName, path.c_str(), bytes + sizeof(wchar_t));
    const DWORD size = static_cast<DWORD>(buffer.size());
    return ::SetFileInformationByHandle(h, FileRenameInfo, rename, size) ? std::error_code{}
                                                                         : last_error();
}

// The attributes a temp file takes over from its target: those that
// SetFileInformationByHandle sets, but read-only, which would refuse the
// save's own writes, renames and removal of its file (and the backup of a
// rewrite in place that the next run must be able to remove). A target
// replaced by ReplaceFileW keeps its read-only attribute all the same.
constexpr DWORD kTakenAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                   FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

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

    std::error_code open_folder(const std::string& path, Folder& folder) override {
        // Held by its path: Windows opens no folder that calls can be made
        // relative to, and a folder that holds open files can't be renamed.
        // It is opened only for a moment, for its volume and file index:
        // attributes alone, shared with everybody, so that nobody meets it.
        Handle opened(::CreateFileW(file_path(path.empty() ? "." : path).c_str(),
                                    FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!opened.valid()) return last_error();
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened.get(), &info)) return last_error();
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return error_of(ERROR_DIRECTORY);
        folder.native = -1;
        folder.path = path;
        folder.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
        return {};
    }

    void close_folder(Folder& folder) override { folder = {}; }

    std::error_code identify_entry(const Folder& folder, const std::string& name,
                                   FileInfo& info) override {
        // Attributes only, shared with everyone: a look that disturbs no one.
        // What the name names itself: a link there is described as the link,
        // whose volume and file index are its own, not its target's.
        Handle file(::CreateFileW(file_path(folder.path + name).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr));
        if (!file.valid()) return last_error();
        if (const std::error_code error = info_of(file.get(), info)) return error;
        // A folder or a link is no regular file, as lstat tells on POSIX.
        if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(file.get(), info.attributes))
            info.regular = false;
        return {};
    }

    std::error_code open_to_check(const Folder& folder, const std::string& name,
                                  File& file) override {
        // Shared with everybody: the check must not stand in anyone's way.
        HANDLE h = INVALID_HANDLE_VALUE;
        if (const std::error_code error =
                open_itself(file_path(folder.path + name), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, h))
            return error;
        file.native = reinterpret_cast<std::intptr_t>(h);
        return {};
    }

    std::error_code real_path(const std::string&, File file, std::string& real) override {
        std::wstring path;
        if (const std::error_code error = final_path(handle(file), path)) return error;
        real = narrow(path);
        return {};
    }

    bool keeps_target_open_while_replacing() const override { return false; }

    std::error_code create_temp(const Folder& folder, const std::string& part, TempKind,
                                File& file, std::string& entry) override {
        // Named at once, as not whole yet: Windows has no unnamed file that
        // can be named later. Read access for a backup, which is read back;
        // DELETE for name_temp, which renames the open handle. Reading and
        // writing are shared with nobody while it is open: that is what
        // tells a later run that this run is alive (claim asks for both and
        // is refused). Deleting is shared, so that the save can remove the
        // file by its name while it still holds it. A file at the name is
        // left alone (CREATE_NEW): the save tries its next name.
        const HANDLE h = ::CreateFileW(file_path(folder.path + part).c_str(),
                                       GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE,
                                       nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return last_error();
        file.native = reinterpret_cast<std::intptr_t>(h);
        entry = part;
        return {};
    }

    std::error_code name_temp(File file, const Folder& folder, const std::string& whole, TempKind,
                              std::string& entry) override {
        // Given to the open handle: the file stays open and held
        // exclusively throughout, so no other run can claim it meanwhile;
        // a file at the new name is not replaced.
        if (entry == whole) return {};  // named already
        if (const std::error_code error = rename_open_file(
                handle(file), absolute_form(widen(folder.path) + widen(whole))))
            return error;
        entry = whole;
        return {};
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

    std::error_code take_owner_and_mode(File temp, File, const FileInfo& info) override {
        // ReplaceFileW keeps the target's security, streams and attributes
        // itself, so the target is not needed; the attributes are copied
        // anyway for the move over the target that follows a replacement
        // cut short.
        const DWORD attributes = info.attributes & kTakenAttributes;
        if (attributes == 0) return {};
        FILE_BASIC_INFO basic{};
        basic.FileAttributes = attributes;
        if (!::SetFileInformationByHandle(handle(temp), FileBasicInfo, &basic, sizeof basic))
            return last_error();
        return {};
    }

    std::error_code flush(File file) override {
        // Only a file on a disk has anything to write to it; flushing a pipe
        // would wait until its reader had read everything.
        if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {};
        return ::FlushFileBuffers(handle(file)) ? std::error_code{} : last_error();
    }

    void start_flush(File) override {
        // Windows has no call that starts a file's write-out without
        // waiting for it; its lazy writer starts soon enough.
    }

    std::error_code flush_folder(const Folder& folder) override {
        // The folder's own handle, flushed where the system takes that (a
        // folder opened for writing its entries: Wine flushes the folder's
        // names, as fsync does on Linux, which a file system such as XFS
        // needs before a power loss). Where it can't be opened so or
        // flushed (NTFS, which journals its names itself, and whose
        // whole-volume flush only an administrator may make), nothing more
        // can be done, and that is no failure.
        const HANDLE h = ::CreateFileW(file_path(folder.path.empty() ? "." : folder.path).c_str(),
                                       GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return {};
        (void)::FlushFileBuffers(h);
        ::CloseHandle(h);
        return {};
    }

    std::error_code claim(const Folder& folder, const std::string& entry, File& file) override {
        // Exclusive for reading and writing: refused with a sharing
        // violation while the run that made the file holds it (it is alive,
        // and its file is left alone), or while anyone else has it open.
        // Deleting is shared, for the save's remove(). A link, a folder or a
        // device at the name is nothing the save made, and is refused.
        HANDLE h = INVALID_HANDLE_VALUE;
        if (const std::error_code error =
                open_itself(file_path(folder.path + entry), GENERIC_READ | GENERIC_WRITE | DELETE,
                            FILE_SHARE_DELETE, FILE_ATTRIBUTE_NORMAL, h))
            return error;
        if (::GetFileType(h) != FILE_TYPE_DISK) {
            ::CloseHandle(h);
            return error_of(ERROR_NOT_SUPPORTED);
        }
        file.native = reinterpret_cast<std::intptr_t>(h);
        return {};
    }

    std::error_code write(File file, const char* data, std::size_t size) override {
        return write_all(handle(file), data, size);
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

    std::error_code set_size(File file, std::uint64_t size) override {
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
        return ::SetFileInformationByHandle(handle(file), FileEndOfFileInfo, &end, sizeof end)
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code close(File& file) override {
        const HANDLE h = handle(file);
        file.native = -1;
        return ::CloseHandle(h) ? std::error_code{} : last_error();
    }

    ReadResult open_to_read(const std::string& path, std::uint64_t limit, File& file,
                            FileInfo& read) override {
        // Read sharing only: a file someone holds open for writing fails here.
        Handle opened(::CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!opened.valid()) return {ReadStage::open, last_error()};
        if (const std::error_code error = info_of(opened.get(), read))
            return {ReadStage::open, error};
        if (read.size >= limit) return {ReadStage::too_large, {}};
        file.native = reinterpret_cast<std::intptr_t>(opened.release());
        return {};
    }

    PutResult put_in_place(const Folder& folder, const std::string& temp, const std::string& target,
                           const std::string& kept, std::string& replaced) override {
        // The replaced file is kept under the name `kept`, for the save to
        // check that it was the file it loaded, and then to remove.
        // ReplaceFileW would write over a file at that name: it must be
        // free, and a name that can't be shown free counts as taken.
        replaced.clear();
        const std::wstring kept_path = file_path(folder.path + kept);
        if (::GetFileAttributesW(kept_path.c_str()) != INVALID_FILE_ATTRIBUTES ||
            ::GetLastError() != ERROR_FILE_NOT_FOUND)
            return {PutStage::refused, error_of(ERROR_FILE_EXISTS)};
        if (g_replace_file(file_path(folder.path + target).c_str(),
                           file_path(folder.path + temp).c_str(), kept_path.c_str(),
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
            replaced = kept;
            return {};
        }
        const DWORD code = ::GetLastError();
        // 1177 alone: the old file has moved to the kept name, and the temp
        // file did not follow to the target's. Any other refusal moved
        // nothing, since a kept name was given: 1176 and 1175 (the temp file
        // could not take the target's name, or the old file could not leave
        // it: both keep their names), and a file system without the
        // replacement (not implemented, invalid function, not supported),
        // where a plain move would drop the old file unchecked.
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
            replaced = kept;
            return {PutStage::name_free, error_of(code)};
        }
        return {PutStage::refused, error_of(code)};
    }

    std::error_code put_back(const Folder& folder, const std::string& replaced,
                             const std::string& target, const std::string& temp) override {
        // The kept file replaces the new one, which goes to the temp name.
        return g_replace_file(file_path(folder.path + target).c_str(),
                              file_path(folder.path + replaced).c_str(),
                              file_path(folder.path + temp).c_str(),
                              REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code move_over(const Folder& folder, const std::string& from,
                              const std::string& to) override {
        // Never MOVEFILE_REPLACE_EXISTING: a file that another process put
        // at the free name meanwhile is not written over.
        return ::MoveFileExW(file_path(folder.path + from).c_str(),
                             file_path(folder.path + to).c_str(), MOVEFILE_WRITE_THROUGH)
                   ? std::error_code{}
                   : last_error();
    }

    std::error_code remove(const Folder& folder, const std::string& name) override {
        // A read-only file refuses its removal as access denied: the save's
        // own never is, but the file a replacement moved aside is the old
        // target, attributes and all. The attribute is taken off, and put
        // back when the removal still fails.
        const std::wstring path = file_path(folder.path + name);
        if (::DeleteFileW(path.c_str())) return {};
        const DWORD code = ::GetLastError();
        if (code != ERROR_ACCESS_DENIED) return error_of(code);
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY))
            return error_of(code);
        const DWORD writable = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        if (!::SetFileAttributesW(path.c_str(), writable ? writable : FILE_ATTRIBUTE_NORMAL))
            return error_of(code);
        if (::DeleteFileW(path.c_str())) return {};
        const std::error_code error = last_error();
        (void)::SetFileAttributesW(path.c_str(), attributes);
        return error;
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

    bool is_name_taken(std::error_code error) const override {
        return error.category() == std::system_category() &&
               (error.value() == ERROR_FILE_EXISTS || error.value() == ERROR_ALREADY_EXISTS);
    }

    std::uint32_t running_user() const override { return 0; }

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

namespace {

// The system's error for a C library one that the shared code makes
// (std::errc), so that a report says what Windows says for the same
// failure; zero where Windows has no like one.
DWORD system_error_for(std::errc code) {
    struct Pair {
        std::errc generic;
        DWORD system;
    };
    static constexpr Pair kPairs[] = {
        {std::errc::file_exists, ERROR_FILE_EXISTS},
        {std::errc::no_such_file_or_directory, ERROR_FILE_NOT_FOUND},
        {std::errc::io_error, ERROR_IO_DEVICE},
        {std::errc::permission_denied, ERROR_ACCESS_DENIED},
        {std::errc::operation_not_permitted, ERROR_ACCESS_DENIED},
        {std::errc::no_space_on_device, ERROR_DISK_FULL},
        {std::errc::not_enough_memory, ERROR_NOT_ENOUGH_MEMORY},
        {std::errc::file_too_large, ERROR_FILE_TOO_LARGE},
        {std::errc::invalid_argument, ERROR_INVALID_PARAMETER},
        {std::errc::bad_file_descriptor, ERROR_INVALID_HANDLE},
        {std::errc::too_many_files_open, ERROR_TOO_MANY_OPEN_FILES},
        {std::errc::device_or_resource_busy, ERROR_BUSY},
        {std::errc::read_only_file_system, ERROR_WRITE_PROTECT},
        {std::errc::filename_too_long, ERROR_FILENAME_EXCED_RANGE},
        {std::errc::directory_not_empty, ERROR_DIR_NOT_EMPTY},
        {std::errc::not_a_directory, ERROR_DIRECTORY},
        {std::errc::cross_device_link, ERROR_NOT_SAME_DEVICE},
        {std::errc::broken_pipe, ERROR_BROKEN_PIPE},
        {std::errc::not_supported, ERROR_NOT_SUPPORTED},
        {std::errc::function_not_supported, ERROR_NOT_SUPPORTED},
        {std::errc::timed_out, ERROR_TIMEOUT},
    };
    for (const Pair& pair : kPairs)
        if (pair.generic == code) return pair.system;
    return 0;
}

}  // namespace

std::string error_text(std::error_code code) {
    if (!code) return {};
    // Only the system's own numbers are its messages' numbers: a C library
    // number taken as one would name another failure (EEXIST, 17, is
    // ERROR_NOT_SAME_DEVICE). One without a like system error, or of
    // another category, has its category's text.
    DWORD system = 0;
    if (code.category() == std::system_category())
        system = static_cast<DWORD>(code.value());
    else if (code.category() == std::generic_category())
        system = system_error_for(static_cast<std::errc>(code.value()));
    if (system == 0) return trimmed_error_text(code.message());
    wchar_t* buffer = nullptr;
    const DWORD n = ::FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, system, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    const std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring{};
    if (buffer) ::LocalFree(buffer);
    return trimmed_error_text(narrow(text));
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
