// The fingerprint's sums in AVX2: the eight lanes in two registers, a block
// of 64 bytes to two additions of each sum. Built with -mavx2 and called
// only where the processor has it; it uses nothing inline from the header,
// so no code built for AVX2 is shared with the rest of the program.
#include <immintrin.h>

#include "io/fingerprint.h"

namespace content {

void add_blocks_avx2(std::uint64_t (&sums)[Fingerprint::kLanes],
                     std::uint64_t (&sums_of_sums)[Fingerprint::kLanes], const unsigned char* p,
                     std::size_t count) {
    const auto at = [](const void* q) { return _mm256_loadu_si256(static_cast<const __m256i*>(q)); };
    __m256i a0 = at(sums), a1 = at(sums + 4), b0 = at(sums_of_sums), b1 = at(sums_of_sums + 4);
    for (std::size_t n = 0; n < count; ++n, p += Fingerprint::kBlock) {
        a0 = _mm256_add_epi64(a0, at(p));
        a1 = _mm256_add_epi64(a1, at(p + 32));
        b0 = _mm256_add_epi64(b0, a0);
        b1 = _mm256_add_epi64(b1, a1);
    }
    const auto put = [](void* q, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(q), v); };
    put(sums, a0);
    put(sums + 4, a1);
    put(sums_of_sums, b0);
    put(sums_of_sums + 4, b1);
}

}  // namespace content
