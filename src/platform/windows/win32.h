// What the Windows files of the platform layer share: the system's header,
// the error of the call that just failed, the conversion of the layer's
// UTF-8 to the system's UTF-16 and back, a handle closed with its scope, the
// loop that writes all bytes, the forms a path takes for file calls; and the
// few things one concern's file gives another, each under the name of the
// file that defines it. (Named so as not to be taken for the system's own
// <windows.h>.) This folder's alone: nothing outside src/platform/ includes
// it (a layer_check test holds that).
//
// Paths and texts cross the platform headers as UTF-8 (unpaired surrogates
// of a wide path are carried as their own three-byte forms, so no path is
// lost on the way); they are widened for every system call. The files use
// the wide-character Win32 calls and standard C++ only, so any Windows
// compiler builds them.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "codec/text_codec.h"
#include "platform/files.h"

namespace platform::win32 {

inline std::error_code last_error() {
    return {static_cast<int>(::GetLastError()), std::system_category()};
}
inline std::error_code error_of(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

// True when `error` is the system's and one of `codes`.
inline bool is_one_of(std::error_code error, std::initializer_list<DWORD> codes) {
    if (error.category() != std::system_category()) return false;
    for (const DWORD code : codes)
        if (static_cast<DWORD>(error.value()) == code) return true;
    return false;
}

// ---- UTF-8 and UTF-16 ---------------------------------------------------

inline std::string narrow(std::wstring_view wide) {
    std::string out;
    codec::encode_utf8_keeping_surrogates(
        {reinterpret_cast<const char16_t*>(wide.data()), wide.size()}, out);
    return out;
}

// The inverse of narrow(); a byte that starts no sequence stands for itself.
inline std::wstring widen(std::string_view text) {
    std::u16string units;
    codec::decode_utf8_leniently(text, units);
    return {units.begin(), units.end()};
}

// ---- Handles ------------------------------------------------------------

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
[[nodiscard]] inline std::error_code write_all(HANDLE h, const char* data, std::size_t size) {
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

// ---- paths.cpp: paths of any length -------------------------------------

// The full path that the system makes of `path` against the current folder,
// or empty when it can't.
std::wstring expanded(const std::wstring& path);

// The form of `path` that file calls take at any length (see
// file_call_path in paths.h).
std::wstring long_form(const std::wstring& path);

// A path as a user writes it: without the extended form's prefix.
std::wstring ordinary_form(const std::wstring& path);

// The full path of `path`, in the extended form when it is long: a new name
// given to an open handle, which must not depend on the current folder.
std::wstring absolute_form(const std::wstring& path);

// A path from the platform headers, ready for a file call.
inline std::wstring file_path(std::string_view path) { return long_form(widen(path)); }

// ---- What start() (process.cpp) hands on --------------------------------

// report.cpp: takes the standard output and error handles, for the reports.
void take_standard_handles();

// code_page.cpp: takes the ANSI code page, and with it how text without a
// byte-order mark is read.
void take_code_page();

// ---- code_page.cpp: code pages ------------------------------------------

// The ANSI code page that start() took.
UINT ansi_code_page();

// Text in a code page; characters it lacks become their best fit or its
// default character.
std::string to_code_page(UINT code_page, std::wstring_view text);

// ---- file_calls.cpp: beneath the file primitives (files.cpp) ------------

// What a save needs to know of an open file; a device or a pipe is not
// regular and has no more to tell.
std::error_code info_of(HANDLE h, FileInfo& info);

// The path of the file that an open handle names, links resolved.
std::error_code final_path(HANDLE h, std::wstring& path);

// True for a link of any kind (a symbolic link, a junction): a reparse point
// that stands for another name. Other reparse points (deduplicated or cloud
// files) are the file itself, kept in a form that a filter reads.
bool is_link(HANDLE h, DWORD attributes);

// Opens the file that `path` names itself, not a file a link there points
// to: a link is refused (ERROR_STOPPED_ON_SYMLINK), as is a folder. A file
// behind a reparse point of another kind is opened again as usual, so that
// its filter gives its real bytes, and must be the same file both times. A
// device or a pipe is opened as it is.
std::error_code open_itself(const std::wstring& path, DWORD access, DWORD share, DWORD flags,
                            HANDLE& opened);

// Gives the open file `h` (opened with DELETE access) the name `path`, an
// absolute one; a file already there is not replaced.
std::error_code rename_open_file(HANDLE h, const std::wstring& path);

}  // namespace platform::win32
