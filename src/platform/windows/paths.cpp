// Windows paths: "\" and the ":" of a drive are the separators ("/" is
// none); full paths are the system's; and a long path takes the extended
// form for file calls.
//
// Most file calls refuse a path of MAX_PATH characters or more unless it is
// in the extended form (\\?\C:\..., \\?\UNC\server\share\...), which
// the system takes as it stands: no "." or ".." resolved, no "/" turned into
// a backslash. So a path is first made full, then a long one is given the prefix;
// short paths go to the system as they are. Messages show the ordinary form.
#include "platform/paths.h"

#include "platform/per_system.h"
#include "platform/windows/win32.h"

#include <vector>

namespace platform {

namespace {

// From this length on (MAX_PATH less room for a file name, as the limit for
// folders has it) a full path takes the extended form.
constexpr std::size_t kLongPath = MAX_PATH - 12;

bool starts_with(std::wstring_view text, std::wstring_view start) {
    return text.substr(0, start.size()) == start;
}

}  // namespace

std::wstring win32::expanded(const std::wstring& path) {
    std::vector<wchar_t> buffer(MAX_PATH + 1);
    for (;;) {
        const DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()),
                                           buffer.data(), nullptr);
        if (n == 0) return {};
        if (n < buffer.size()) return {buffer.data(), n};
        buffer.resize(n + 1);
    }
}

std::wstring win32::long_form(const std::wstring& path) {
    if (path.empty() || starts_with(path, L"\\\\?\\") || starts_with(path, L"\\\\.\\") ||
        starts_with(path, L"\\??\\"))
        return path;  // extended already, or a device
    const std::wstring full = expanded(path);
    if (full.size() < kLongPath) return path;
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return path;
}

std::wstring win32::ordinary_form(const std::wstring& path) {
    if (starts_with(path, L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
    if (starts_with(path, L"\\\\?\\") && path.size() >= 6 && path[5] == L':') return path.substr(4);
    return path;
}

std::wstring win32::absolute_form(const std::wstring& path) {
    const std::wstring full = expanded(path);
    return full.empty() ? path : long_form(full);
}

std::string_view per_system::path_separators() { return "\\:"; }

std::string full_path(const std::string& path) {
    if (path.empty()) return {};
    const std::wstring full = win32::expanded(win32::widen(path));
    return full.empty() ? path : win32::narrow(win32::ordinary_form(full));
}

std::string file_call_path(const std::string& path) {
    return win32::narrow(win32::long_form(win32::widen(path)));
}

}  // namespace platform
