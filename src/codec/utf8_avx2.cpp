// The UTF-8 lookup check in AVX2, 32 bytes at a time. Built with -mavx2 and
// called only where the processor (and the system, which must save the
// wider registers) has it.
#include <immintrin.h>

#include "codec/utf8_lookup.h"
#include "codec/utf8_routines.h"

namespace {

struct Avx2 {
    using V = __m256i;
    static constexpr std::size_t kSize = 32;

    static V load(const unsigned char* p) {
        return _mm256_loadu_si256(reinterpret_cast<const V*>(p));
    }
    // A table of sixteen in both halves: the byte shuffle looks up within
    // each half.
    static V table(const std::uint8_t (&t)[16]) {
        return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
    }
    static V zero() { return _mm256_setzero_si256(); }
    static V splat(std::uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }
    static V bit_or(V a, V b) { return _mm256_or_si256(a, b); }
    static V bit_and(V a, V b) { return _mm256_and_si256(a, b); }
    static V bit_xor(V a, V b) { return _mm256_xor_si256(a, b); }
    static V saturating_sub(V a, std::uint8_t b) { return _mm256_subs_epu8(a, splat(b)); }
    static V saturating_sub(V a, V b) { return _mm256_subs_epu8(a, b); }
    static V high_nibbles(V v) { return _mm256_and_si256(_mm256_srli_epi16(v, 4), splat(0x0F)); }
    static V low_nibbles(V v) { return _mm256_and_si256(v, splat(0x0F)); }
    static V lookup(V t, V nibbles) { return _mm256_shuffle_epi8(t, nibbles); }
    // The 32 bytes that end K bytes before the end of `input`: the last K of
    // `before`, then `input` but for its last K.
    template <int K>
    static V previous(V input, V before) {
        return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(before, input, 0x21), 16 - K);
    }
    static bool any_high(V v) { return _mm256_movemask_epi8(v) != 0; }
    static bool any(V v) { return !_mm256_testz_si256(v, v); }
};

}  // namespace

namespace codec::utf8 {

bool valid_avx2(const unsigned char* p, std::size_t n) { return lookup_valid_utf8<Avx2>(p, n); }

}  // namespace codec::utf8
