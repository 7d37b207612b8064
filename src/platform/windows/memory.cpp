// Windows buffers for whole files: the heap, whatever the size.
#include "platform/memory.h"

namespace platform {

void BytesRelease::operator()(char* data) const noexcept { delete[] data; }

Bytes allocate_bytes(std::size_t size) {
    Bytes bytes;
    bytes.data = std::unique_ptr<char[], BytesRelease>(new char[size]);
    bytes.size = size;
    return bytes;
}

}  // namespace platform
