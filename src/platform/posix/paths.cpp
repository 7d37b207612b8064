// POSIX paths: "/" is the one separator; full paths are made lexically,
// against the current directory (where Windows asks the system); and file
// calls take a path of any length as it is.
#include "platform/paths.h"

#include "platform/per_system.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace platform {

std::string_view per_system::path_separators() { return "/"; }

std::string full_path(const std::string& path) {
    if (path.empty()) return {};
    std::string combined;
    if (path.front() != '/') {
        std::vector<char> cwd(PATH_MAX);
        while (!::getcwd(cwd.data(), cwd.size())) {
            if (errno != ERANGE) return path;
            cwd.resize(cwd.size() * 2);
        }
        combined = cwd.data();
        combined += '/';
    }
    combined += path;

    std::vector<std::string_view> parts;
    std::string_view rest = combined;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string result;
    for (const std::string_view part : parts) {
        result += '/';
        result += part;
    }
    if (result.empty() || path.back() == '/') result += '/';
    return result;
}

std::string file_call_path(const std::string& path) { return path; }

}  // namespace platform
