// The folder part of a path, under the name the run has always used for it.
#pragma once

#include <string>

#include "platform/paths.h"

// The directory part of `path`: up to and including its last separator, or
// empty when it has none (platform::extract_file_path).
inline std::string ExtractFilePath(const std::string& path) {
    return platform::extract_file_path(path);
}
