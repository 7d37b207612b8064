// Paths: their parts, their full form for messages, and the form the
// system's file calls take.
#pragma once

#include <string>

namespace platform {

// The directory part of a path: up to and including its last separator, or
// empty when it has none. The separators are "/" on POSIX; "\" and the
// ":" of a drive on Windows, where "/" is none.
std::string extract_file_path(const std::string& path);

// The file-name part of a path: what follows its last separator.
std::string extract_file_name(const std::string& path);

// The absolute form of `path` against the current directory, for messages;
// empty for an empty path.
std::string full_path(const std::string& path);

// The form of `path` that the system's file calls take at any length: on
// Windows, a path whose full form has MAX_PATH - 12 characters or more
// becomes that full form with the extended prefix (\\?\, or \\?\UNC\ for
// a share); shorter paths, extended ones and devices (\\.\) stay as they
// are. POSIX has no such limit: the path itself. The layer applies it to
// every path it hands to a file call.
std::string file_call_path(const std::string& path);

}  // namespace platform
