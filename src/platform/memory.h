// Buffers for whole files.
#pragma once

#include <cstddef>
#include <memory>

namespace platform {

// Gives a buffer of allocate_bytes() back, however it was allocated.
struct BytesRelease {
    std::size_t mapped = 0;  // the length of a mapping, or 0 for the heap
    void operator()(char* data) const noexcept;
};

// One file's bytes, read whole.
struct Bytes {
    std::unique_ptr<char[], BytesRelease> data;
    std::size_t size = 0;
};

// A buffer for `size` bytes, not zero-filled. A large one is laid out so the
// system can back it with large pages: filling a file-sized buffer then
// costs a few hundred page faults rather than one per 4 KiB. Throws
// std::bad_alloc when memory runs out.
Bytes allocate_bytes(std::size_t size);

}  // namespace platform
