// The UTF-8 lookup check in SSSE3, sixteen bytes at a time. Built with
// -mssse3 and called only where the processor has it.
#include <tmmintrin.h>

#include "codec/utf8_lookup.h"
#include "codec/utf8_routines.h"

namespace {

// The sixteen-byte operations LookupCheck is written against: lookup_valid_utf8 loads each block,
// LookupCheck sets it beside the one before with previous and judges it by table lookups, and any
// turns the gathered error bits into the verdict.
struct Ssse3 {
    using V = __m128i;
    static constexpr std::size_t kSize = 16;

    static V load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
    static V table(const std::uint8_t (&t)[16]) { return load(t); }
    static V zero() { return _mm_setzero_si128(); }
    static V splat(std::uint8_t b) { return _mm_set1_epi8(static_cast<char>(b)); }
    static V bit_or(V a, V b) { return _mm_or_si128(a, b); }
    static V bit_and(V a, V b) { return _mm_and_si128(a, b); }
    static V bit_xor(V a, V b) { return _mm_xor_si128(a, b); }
    static V saturating_sub(V a, std::uint8_t b) { return _mm_subs_epu8(a, splat(b)); }
    static V saturating_sub(V a, V b) { return _mm_subs_epu8(a, b); }
    // The shift works on 16-bit lanes, so bits of the neighbouring byte slide in; the mask clears
    // them and leaves an index of 0..15.
    static V high_nibbles(V v) { return _mm_and_si128(_mm_srli_epi16(v, 4), splat(0x0F)); }
    static V low_nibbles(V v) { return _mm_and_si128(v, splat(0x0F)); }
    static V lookup(V t, V nibbles) { return _mm_shuffle_epi8(t, nibbles); }
    template <int K>
    static V previous(V input, V before) {
        // For K = 1, the last byte of `before`, then the first fifteen of `input`.
        return _mm_alignr_epi8(input, before, 16 - K);
    }
    static bool any_high(V v) { return _mm_movemask_epi8(v) != 0; }
    // A zero byte compares equal, so FFFF means that no bit is set.
    static bool any(V v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, zero())) != 0xFFFF; }
};

}  // namespace

namespace codec::utf8 {

bool valid_ssse3(const unsigned char* p, std::size_t n) { return lookup_valid_utf8<Ssse3>(p, n); }

}  // namespace codec::utf8
