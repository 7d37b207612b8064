// The Windows file primitives of files.h, over Win32 calls and in the order
// the header declares them; what they build on is in file_calls.cpp.
//
// Share modes do what POSIX's advisory locks stand in for: a load shares
// the file for reading only, a save with nobody.
#include "platform/files.h"

#include "platform/windows/win32.h"

#include <vector>

namespace platform {

// ReplaceFileW, called through this pointer: the Windows unit tests put a
// stand-in here (tests/test_platform_win32.cpp) to see what put_in_place
// makes of each way the system's replacement may fail, which no file system
// fails in on demand. The program never changes it.
decltype(&::ReplaceFileW) g_replace_file = &::ReplaceFileW;

namespace win32 {

namespace {

// The attributes a temp file takes over from its target: those that
// SetFileInformationByHandle sets, but read-only, which would refuse the
// save's own writes, renames and removal of its file (and the backup of a
// rewrite in place that the next run must be able to remove). A target
// replaced by ReplaceFileW keeps its read-only attribute all the same.
constexpr DWORD kTakenAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                   FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                   FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY;

// Opens the target of a replacement for as long as it takes: writing
// shared with nobody, so that another save's replacement of the same file
// (which opens it so too) waits, and a repair (which opens the target, or
// claims the kept file it becomes, sharing nothing) keeps out; reading and
// deleting shared, as ReplaceFileW opens the replaced file and moves it.
Handle hold_for_replacing(const std::wstring& target) {
    return Handle(::CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
}

// True where the folder at `folder` (with its separator) holds, beside
// `name`, another name that equals it but for the case of its letters (a
// case-sensitive folder: a Linux one under Wine, or one marked so on
// Windows): a move to `name` would meet that other file, and a replacement
// that moved the target away could leave the name to neither. The search
// ends the name with a wildcard, since one for the name itself finds only
// the first file it names.
bool has_case_twin(const std::string& folder, const std::wstring& name) {
    if (name.empty()) return false;
    const std::wstring pattern =
        file_path(folder + narrow(std::wstring_view(name).substr(0, name.size() - 1))) + L"?";
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    bool twin = false;
    do
        twin = name != found.cFileName &&
               ::CompareStringOrdinal(name.c_str(), -1, found.cFileName, -1, TRUE) == CSTR_EQUAL;
    while (!twin && ::FindNextFileW(search, &found));
    ::FindClose(search);
    return twin;
}

// The save's and the existence test's primitives, over Win32 calls.
class Win32FileSystem final : public FileSystem {
public:
    // ---- By path: the target of a load or a save ----------------------------
    ReadResult open_to_read(const std::string& path, std::uint64_t limit) override {
        // Read sharing only: a file someone holds open for writing fails here.
        Handle opened(::CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!opened.valid()) return ReadResult::refused(last_error());
        FileInfo read;
        if (const std::error_code error = info_of(opened.get(), read))
            return ReadResult::refused(error);
        if (read.size >= limit) return ReadResult::too_large(read);
        return ReadResult::opened(File{reinterpret_cast<std::intptr_t>(opened.release())}, read);
    }

    base::ErrorOr<File> open_in_place(const std::string& path) override {
        // Nobody else may hold the file meanwhile.
        const HANDLE h = ::CreateFileW(file_path(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return last_error();
        // A hidden or system file is refused as creating over it would be;
        // an open in place does not refuse it by itself.
        BY_HANDLE_FILE_INFORMATION info{};
        if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM))) {
            ::CloseHandle(h);
            return error_of(ERROR_ACCESS_DENIED);
        }
        return File{reinterpret_cast<std::intptr_t>(h)};
    }

    base::ErrorOr<std::string> real_path(const std::string&, File file) override {
        std::wstring path;
        if (const std::error_code error = final_path(handle(file), path)) return error;
        return narrow(path);
    }

    // ---- Folders ------------------------------------------------------------
    base::ErrorOr<Folder> open_folder(const std::string& path) override {
        // Held by its path: Windows opens no folder that calls can be made
        // relative to, and a folder that holds open files can't be renamed.
        // It is opened only for a moment, to tell that it is a folder:
        // attributes alone, shared with everybody, so that nobody meets it.
        Handle opened(::CreateFileW(file_path(path.empty() ? "." : path).c_str(),
                                    FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!opened.valid()) return last_error();
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(opened.get(), &info)) return last_error();
        if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return error_of(ERROR_DIRECTORY);
        return Folder{-1, path};
    }

    void close_folder(Folder& folder) override { folder = {}; }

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

    std::string temp_folder() override {
        std::vector<wchar_t> buffer(MAX_PATH + 2);
        for (;;) {
            const DWORD n = ::GetTempPathW(static_cast<DWORD>(buffer.size()), buffer.data());
            if (n == 0) return {};
            if (n < buffer.size()) return narrow({buffer.data(), n});
            buffer.resize(n + 1);
        }
    }

    // ---- By name in a folder ------------------------------------------------
    base::ErrorOr<FileInfo> identify_entry(const Folder& folder, const std::string& name) override {
        // Attributes only, shared with everyone: a look that disturbs no one.
        // What the name names itself: a link there is described as the link,
        // whose volume and file index are its own, not its target's.
        Handle file(::CreateFileW(
            file_path(folder.path + name).c_str(), FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!file.valid()) return last_error();
        FileInfo info;
        if (const std::error_code error = info_of(file.get(), info)) return error;
        // A folder or a link is no regular file, as lstat tells on POSIX.
        if ((info.attributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(file.get(), info.attributes))
            info.regular = false;
        return info;
    }

    base::ErrorOr<File> open_to_check(const Folder& folder, const std::string& name) override {
        // Shared with everybody: the check must not stand in anyone's way.
        HANDLE h = INVALID_HANDLE_VALUE;
        if (const std::error_code error =
                open_itself(file_path(folder.path + name), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, h))
            return error;
        return File{reinterpret_cast<std::intptr_t>(h)};
    }

    base::ErrorOr<TempMade> create_temp(const Folder& folder, const std::string& part,
                                        TempKind) override {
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
        return TempMade{File{reinterpret_cast<std::intptr_t>(h)}, part};
    }

    std::error_code name_temp(File file, const Folder& folder, const std::string& entry,
                              const std::string& whole) override {
        // Given to the open handle: the file stays open and held
        // exclusively throughout, so no other run can claim it meanwhile;
        // a file at the new name is not replaced.
        if (entry == whole) return {};  // named already
        return rename_open_file(handle(file), absolute_form(widen(folder.path) + widen(whole)));
    }

    base::ErrorOr<File> claim(const Folder& folder, const std::string& entry) override {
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
        return File{reinterpret_cast<std::intptr_t>(h)};
    }

    bool keeps_target_open_while_replacing() const override { return false; }

    PutResult put_in_place(const Folder& folder, const std::string& temp, const std::string& target,
                           const std::string& kept) override {
        // The replaced file is kept under the name `kept`, for the save to
        // check that it was the file it loaded, and then to remove.
        // ReplaceFileW would write over a file at that name: it must be
        // free, and a name that can't be shown free counts as taken. The
        // target is held from that check to the end of the replacement, so
        // that two saves never replace it at once nor take one kept name.
        const std::wstring target_path = file_path(folder.path + target);
        const Handle held = hold_for_replacing(target_path);
        if (!held.valid()) return {PutStage::refused, last_error(), {}};
        const std::wstring kept_path = file_path(folder.path + kept);
        if (::GetFileAttributesW(kept_path.c_str()) != INVALID_FILE_ATTRIBUTES ||
            ::GetLastError() != ERROR_FILE_NOT_FOUND)
            return {PutStage::refused, error_of(ERROR_FILE_EXISTS), {}};
        // Refused, so that the file is rewritten in place, where another
        // file's name differs from the target's only in case.
        if (has_case_twin(folder.path, widen(target)))
            return {PutStage::refused, error_of(ERROR_ALREADY_EXISTS), {}};
        if (g_replace_file(target_path.c_str(), file_path(folder.path + temp).c_str(),
                           kept_path.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
            return {PutStage::ok, {}, kept};
        const DWORD code = ::GetLastError();
        // 1177 alone: the old file has moved to the kept name, and the temp
        // file did not follow to the target's. Any other refusal moved
        // nothing, since a kept name was given: 1176 and 1175 (the temp file
        // could not take the target's name, or the old file could not leave
        // it: both keep their names), and a file system without the
        // replacement (not implemented, invalid function, not supported),
        // which is_unsupported tells the save.
        if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)
            return {PutStage::name_free, error_of(code), kept};
        return {PutStage::refused, error_of(code), {}};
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

    std::error_code rename_over(const Folder& folder, const std::string& temp,
                                const std::string& target) override {
        return ::MoveFileExW(file_path(folder.path + temp).c_str(),
                             file_path(folder.path + target).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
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

    // ---- On an open file ----------------------------------------------------
    base::ErrorOr<FileInfo> identify(File file) override {
        FileInfo info;
        if (const std::error_code error = info_of(handle(file), info)) return error;
        return info;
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

    std::error_code write(File file, const char* data, std::size_t size) override {
        return write_all(handle(file), data, size);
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

    void start_flush(File) override {
        // Windows has no call that starts a file's write-out without
        // waiting for it; its lazy writer starts soon enough.
    }

    std::error_code flush(File file) override {
        // Only a file on a disk has anything to write to it; flushing a pipe
        // would wait until its reader had read everything.
        if (::GetFileType(handle(file)) != FILE_TYPE_DISK) return {};
        return ::FlushFileBuffers(handle(file)) ? std::error_code{} : last_error();
    }

    std::error_code close(File& file) override {
        const HANDLE h = handle(file);
        file.native = -1;
        return ::CloseHandle(h) ? std::error_code{} : last_error();
    }

    // ---- Errors: what a refusal means ---------------------------------------
    bool is_transient(std::error_code error) const override {
        return is_one_of(error,
                         {ERROR_SHARING_VIOLATION, ERROR_ACCESS_DENIED, ERROR_LOCK_VIOLATION});
    }

    bool is_lock_conflict(std::error_code error) const override {
        return is_one_of(error, {ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION});
    }

    bool is_name_taken(std::error_code error) const override {
        return is_one_of(error, {ERROR_FILE_EXISTS, ERROR_ALREADY_EXISTS});
    }

    bool is_absent(std::error_code error) const override {
        return is_one_of(error, {ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_INVALID_NAME});
    }

    bool is_sharing_violation(std::error_code error) const override {
        return is_one_of(error, {ERROR_SHARING_VIOLATION});
    }

    bool is_unsupported(std::error_code error) const override {
        return is_one_of(error, {ERROR_NOT_SUPPORTED, ERROR_INVALID_FUNCTION});
    }

    // ---- The running process ------------------------------------------------
    std::uint32_t running_user() const override { return 0; }

    void pause(unsigned milliseconds) override { ::Sleep(milliseconds); }

    // ---- The existence test -------------------------------------------------
    base::ErrorOr<PathInfo> path_info(const std::string& path) override {
        const DWORD attributes = ::GetFileAttributesW(file_path(path).c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return last_error();
        return PathInfo{.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
                        .reparse_point = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

    std::error_code probe_open(const std::string& path) override {
        Handle file(::CreateFileW(file_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        return file.valid() ? std::error_code{} : last_error();
    }

    base::ErrorOr<PathInfo> find_entry(const std::string& path) override {
        WIN32_FIND_DATAW found;
        const HANDLE search = ::FindFirstFileW(file_path(path).c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return last_error();
        ::FindClose(search);
        return PathInfo{
            .directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            .reparse_point = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0};
    }

private:
    static HANDLE handle(File file) { return reinterpret_cast<HANDLE>(file.native); }
};

}  // namespace

}  // namespace win32

FileSystem& file_system() {
    static win32::Win32FileSystem system;
    return system;
}

}  // namespace platform
