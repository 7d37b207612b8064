// The existence test for the insertion file, decided once for both systems
// over the primitives of platform::FileSystem.
#pragma once

#include <string>
#include <string_view>

#include "platform/files.h"

// The insertion file's name. The run reads it from the folder of its own
// executable, and only from there.
inline constexpr std::string_view kInsertionFileName = "Quorvel_config.txt";

// True when `path` names an existing file that is not a directory:
//  - when the path's attributes can be read, it exists if it is not a
//    directory; but a link the system did not follow exists only if it is
//    not marked as a directory and either opens for reading (read shared)
//    or is refused by a sharing violation;
//  - when they can't be read, a missing file, a missing folder on the way or
//    an invalid name mean absent; for any other reason (a locked file, say)
//    a search of the folder decides.
bool FileExists(const std::string& path, platform::FileSystem& fs);

inline bool FileExists(const std::string& path) {
    return FileExists(path, platform::file_system());
}
