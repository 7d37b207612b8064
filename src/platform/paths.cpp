// Paths: their parts, split once for both systems; only the separators are
// each system's (per_system.h).
#include "platform/paths.h"

#include "platform/per_system.h"

namespace platform {

std::string extract_file_path(const std::string& path) {
    const std::size_t separator = path.find_last_of(per_system::path_separators());
    return separator == std::string::npos ? std::string{} : path.substr(0, separator + 1);
}

std::string extract_file_name(const std::string& path) {
    const std::size_t separator = path.find_last_of(per_system::path_separators());
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

}  // namespace platform
