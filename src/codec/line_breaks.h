// Where lines end: the scan for CR and LF units that every line split rests
// on, sixteen bytes at a time where the processor has SSE2, and the rule for
// the line end found there. Used by the codec's line functions and by the
// passes over a text.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/simd.h"
#include "codec/text_form.h"

namespace codec::breaks {

template <Form F>
inline std::uint32_t unit_at(const unsigned char* p) {
    if constexpr (F == Form::utf16le)
        return p[0] | (p[1] << 8);
    else if constexpr (F == Form::utf16be)
        return (p[0] << 8) | p[1];
    else
        return p[0];
}

// The line end whose first unit, a CR or an LF, is at byte `at` of the `n`
// bytes at `p`: a line ends at CR or LF, and after CR one LF more belongs to
// the same line end. `crlf` tells that it is CR LF, the end a save writes.
struct Break {
    std::size_t next;  // where the next line starts
    bool crlf;
};

template <Form F>
inline Break break_at(const unsigned char* p, std::size_t at, std::size_t n) {
    constexpr std::size_t w = unit_size(F);
    const std::size_t next = at + w;
    if (unit_at<F>(p + at) == '\r' && next < n && unit_at<F>(p + next) == '\n')
        return {next + w, true};
    return {next, false};
}

// True when the `n` bytes at `p` (whole units) end in a CR, whose line end
// may go on with an LF in the bytes that follow.
template <Form F>
inline bool ends_in_cr(const unsigned char* p, std::size_t n) {
    return n >= unit_size(F) && unit_at<F>(p + n - unit_size(F)) == '\r';
}

#if defined(QUORVEL_SSE2)
// A mask of the bytes of CR and LF units in the sixteen bytes at `p`; for
// UTF-16 both bytes of such a unit are set, the lower one first.
template <Form F>
inline unsigned block_mask(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (unit_size(F) == 1) {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
            _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n')))));
    } else {
        // Units as little-endian 16-bit lanes: big-endian CR is 0D00 there.
        const short shift = F == Form::utf16be ? 8 : 0;
        const __m128i cr = _mm_set1_epi16(static_cast<short>('\r' << shift));
        const __m128i lf = _mm_set1_epi16(static_cast<short>('\n' << shift));
        return static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, cr), _mm_cmpeq_epi16(v, lf))));
    }
}
#endif

#if defined(QUORVEL_SSE2)
// The mask of `Bytes` bytes at `p` (16 or a multiple of it, up to 64), one
// bit a byte as block_mask sets them.
template <Form F, std::size_t Bytes>
inline std::uint64_t step_mask(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (std::size_t k = 0; k < Bytes; k += 16)
        mask |= static_cast<std::uint64_t>(block_mask<F>(p + k)) << k;
    return mask;
}

// Scans from `i` in steps of `Bytes` while a whole step fits before `n`,
// calling on_break for each CR or LF unit. False when on_break ended the
// scan; otherwise `i` is where fewer than `Bytes` bytes are left.
template <Form F, std::size_t Bytes, class OnBreak>
inline bool scan_steps(const unsigned char* p, std::size_t& i, std::size_t n, OnBreak& on_break) {
    while (i + Bytes <= n) {
        std::uint64_t mask = step_mask<F, Bytes>(p + i);
        std::size_t resume = i + Bytes;
        while (mask) {
            const std::size_t at = i + static_cast<std::size_t>(std::countr_zero(mask));
            const std::size_t next = on_break(at);
            if (next >= i + Bytes) {
                resume = next;
                break;
            }
            mask &= ~std::uint64_t{0} << (next - i);
        }
        if (resume >= n) return false;
        i = resume;
    }
    return true;
}
#endif

// Calls on_break(at) for each CR or LF unit in bytes [i, n) of `p` (`i` and
// `n` whole units), in order. on_break returns where the scan goes on, past
// `at`; n or more ends it. `Long` scans 64 bytes at a time before sixteen:
// for a pass over many lines, rather than a search for one.
template <Form F, bool Long = false, class OnBreak>
inline void for_each_break(const unsigned char* p, std::size_t i, std::size_t n,
                           OnBreak&& on_break) {
    constexpr std::size_t w = unit_size(F);
#if defined(QUORVEL_SSE2)
    if constexpr (Long) {
        if (!scan_steps<F, 64>(p, i, n, on_break)) return;
    }
    if (!scan_steps<F, 16>(p, i, n, on_break)) return;
#endif
    while (i < n) {
        const std::uint32_t u = unit_at<F>(p + i);
        i = u == '\r' || u == '\n' ? on_break(i) : i + w;
    }
}

}  // namespace codec::breaks
