// The version of a file: which file it is, its size, times and record (the
// system's FileInfo), and the hash of its bytes. The load takes it as it
// reads a file; the save checks against it that nobody changed the file
// meanwhile.
#pragma once

#include <cstdint>

#include "platform/files.h"

namespace io {

struct Version {
    platform::FileInfo file;
    std::uint64_t fingerprint = 0;
};

}  // namespace io
