// POSIX buffers for whole files: the heap below 2 MiB, and from there up an
// anonymous mapping of whole large pages, faulted in at once.
#include "platform/memory.h"

#include <sys/mman.h>

#include <new>

namespace platform {

void BytesRelease::operator()(char* data) const noexcept {
    if (mapped)
        ::munmap(data, mapped);
    else
        delete[] data;
}

Bytes allocate_bytes(std::size_t size) {
    // Buffers from 2 MiB up are whole large pages of their own.
    constexpr std::size_t kLargePage = std::size_t{2} << 20;
    Bytes bytes;
    bytes.size = size;
    if (size < kLargePage) {
        bytes.data = std::unique_ptr<char[], BytesRelease>(new char[size]);
        return bytes;
    }
    const std::size_t length = (size + kLargePage - 1) / kLargePage * kLargePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
        // Advice only, each fine if refused (older kernels lack the second):
        // large pages, faulted in by the kernel in one go rather than one fault
        // at a time as the read fills them.
#if defined(MADV_HUGEPAGE)
    (void)::madvise(p, length, MADV_HUGEPAGE);
#endif
#if defined(MADV_POPULATE_WRITE)
    (void)::madvise(p, length, MADV_POPULATE_WRITE);
#endif
    bytes.data = std::unique_ptr<char[], BytesRelease>(static_cast<char*>(p), BytesRelease{length});
    return bytes;
}

}  // namespace platform
