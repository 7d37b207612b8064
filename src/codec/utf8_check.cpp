// UTF-8 validation: the scalar reference, one sequence at a time; SSE2 for
// runs of ASCII and two-byte characters; and, where the build has them, the
// lookup checks of SSSE3 and AVX2, picked at run time by what the processor
// can do.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/simd.h"
#include "codec/text_codec.h"
#include "codec/utf8_routines.h"

namespace codec {

namespace {

using Byte = unsigned char;

// Plain ASCII, eight bytes at a time: where the first block that holds a
// byte above 7F starts, or where fewer than eight bytes are left.
const Byte* skip_ascii_blocks(const Byte* p, const Byte* end) {
    while (end - p >= 8) {
        std::uint64_t block;
        std::memcpy(&block, p, 8);
        if (block & 0x8080808080808080ULL) break;
        p += 8;
    }
    return p;
}

// The well-formed sequences of two to four bytes, Table 3-7 of the Unicode
// Standard: the lead bytes of each row, the sequence's length, and the
// range of its second byte; later bytes are 80..BF.
struct SequenceRow {
    Byte first_lead, last_lead;
    std::size_t length;
    Byte low, high;
};
constexpr SequenceRow kSequences[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

// The length of the well-formed sequence at `p` (before `end`), or 0.
std::size_t sequence_length(const Byte* p, const Byte* end) {
    if (*p < 0x80) return 1;
    for (const SequenceRow& row : kSequences) {
        if (*p < row.first_lead || *p > row.last_lead) continue;
        if (static_cast<std::size_t>(end - p) < row.length) return 0;
        if (p[1] < row.low || p[1] > row.high) return 0;
        for (std::size_t k = 2; k < row.length; ++k)
            if (p[k] < 0x80 || p[k] > 0xBF) return 0;
        return row.length;
    }
    return 0;
}

#if defined(QUORVEL_SSE2)
// Sixteen bytes at a time while they hold ASCII and two-byte sequences only
// (C2..DF, then 80..BF): each continuation byte right after a lead, each
// lead before one; a lead that ends a block carries into the next. Returns
// where a sequence starts that the blocks could not take, which the scalar
// check goes on from; `p` when the first block already holds one.
const Byte* skip_two_byte_blocks(const Byte* p, const Byte* end) {
    unsigned carry = 0;
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high == 0 && carry == 0) {
            p += 16;
            continue;
        }
        // As signed bytes, 80..BF is below -64 and C2..DF is -62..-33.
        const unsigned cont =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
        const unsigned lead = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(
            _mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))));
        if (high != (cont | lead) || cont != (((lead << 1) | carry) & 0xFFFFu)) break;
        carry = lead >> 15;
        p += 16;
    }
    return carry ? p - 1 : p;
}
#endif

}  // namespace

namespace {

// Checks `bytes` one sequence at a time, passing over with skip(p, end)
// what a faster check can take whole from `p` on.
template <class Skip>
bool check_sequences(std::string_view bytes, Skip skip) {
    const auto* p = reinterpret_cast<const Byte*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        p = skip(p, end);
        if (p == end) break;
        const std::size_t length = sequence_length(p, end);
        if (length == 0) return false;
        p += length;
    }
    return true;
}

}  // namespace

bool is_valid_utf8_scalar(std::string_view bytes) {
    return check_sequences(bytes, skip_ascii_blocks);
}

namespace {

#if defined(QUORVEL_SSE2)
bool valid_sse2(std::string_view bytes) {
    return check_sequences(bytes, [](const Byte* p, const Byte* end) {
        return skip_ascii_blocks(skip_two_byte_blocks(p, end), end);
    });
}
#endif

#if defined(QUORVEL_SSSE3_ROUTINES)
bool valid_ssse3(std::string_view bytes) {
    return utf8::valid_ssse3(reinterpret_cast<const Byte*>(bytes.data()), bytes.size());
}
#endif

#if defined(QUORVEL_AVX2_ROUTINES)
bool valid_avx2(std::string_view bytes) {
    return utf8::valid_avx2(reinterpret_cast<const Byte*>(bytes.data()), bytes.size());
}
#endif

std::vector<Utf8Check> make_checks() {
    std::vector<Utf8Check> checks{{"scalar", is_valid_utf8_scalar, {}, false}};
#if defined(QUORVEL_SSE2)
    checks.push_back({"SSE2", valid_sse2, {}, false});
#endif
#if defined(QUORVEL_SSSE3_ROUTINES)
    checks.push_back({"SSSE3", valid_ssse3, {.ssse3 = true}, false});
#endif
#if defined(QUORVEL_AVX2_ROUTINES)
    checks.push_back({"AVX2", valid_avx2, {.avx2 = true}, false});
#endif
    for (Utf8Check& check : checks) check.usable = check.runs_with(base::features());
    return checks;
}

}  // namespace

std::span<const Utf8Check> utf8_checks() {
    static const std::vector<Utf8Check> checks = make_checks();
    return checks;
}

const Utf8Check& pick_utf8_check(const base::Features& features) {
    const std::span<const Utf8Check> checks = utf8_checks();
    for (auto check = checks.rbegin(); check != checks.rend(); ++check)
        if (check->runs_with(features)) return *check;
    return checks.front();  // the scalar reference, which needs nothing
}

bool is_valid_utf8(std::string_view bytes) {
    static bool (*const check)(std::string_view) = pick_utf8_check(base::features()).valid;
    return check(bytes);
}

}  // namespace codec
