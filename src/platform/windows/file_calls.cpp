// The Win32 calls beneath the file primitives (files.cpp): what a save
// needs to know of an open handle, the path it names, whether it is a link,
// the open of a file itself rather than what a link there names, and the
// rename of an open handle.
#include "platform/windows/win32.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::win32 {

namespace {

// ERROR_STOPPED_ON_SYMLINK, which not every set of headers names: what
// names a link was reached and not followed.
constexpr DWORD kStoppedOnLink = 681;

}  // namespace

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
    info.size =
        (static_cast<std::uint64_t>(by_handle.nFileSizeHigh) << 32) | by_handle.nFileSizeLow;
    info.attributes = by_handle.dwFileAttributes;
    info.device = by_handle.dwVolumeSerialNumber;
    info.inode =
        (static_cast<std::uint64_t>(by_handle.nFileIndexHigh) << 32) | by_handle.nFileIndexLow;
    info.modified = basic.LastWriteTime.QuadPart;
    info.changed = basic.ChangeTime.QuadPart;
    return {};
}

std::error_code final_path(HANDLE h, std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n =
            ::GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) return last_error();
        if (n < buffer.size()) {
            path.assign(buffer.data(), n);
            return {};
        }
        buffer.resize(n + 1);
    }
}

bool is_link(HANDLE h, DWORD attributes) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag))
        return true;  // unknown: taken for a link, which is refused
    return IsReparseTagNameSurrogate(tag.ReparseTag) != 0;
}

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
        Handle again(
            ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr));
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

}  // namespace platform::win32
