// The anchor comparison on a line held as bytes in a form: the whole line,
// letter case ignored, as the platform compares text. The one place it is
// made, for the load's pass and for a search of the line list alike.
//
// Most lines are decided by their bytes, without decoding them: a line all
// of whose units are ASCII (below 80) can equal a text of ASCII only if it
// has as many units and the two are equal under ASCII case folding. That
// holds for the platform's comparison on both systems: it never finds
// strings of two lengths equal; a unit of ASCII never equals two units
// (no ASCII letter expands); an ignorable unit (a control character, under
// the Windows comparison) in a line of the text's length would leave fewer
// units to match the text's, none of which is ignorable; and two different
// ASCII letters never compare equal but as the upper and lower case of one
// letter. The rule only ever says "not equal": a line it lets through (of
// the text's letters, or with a unit beyond ASCII) is decoded and compared,
// so a locale that folds case otherwise (Turkish I) still decides. Where
// the platform's comparison folds ASCII letters only (see
// platform/code_page.h), a line with a unit beyond ASCII is not the text
// either, and only lines of the text's length in ASCII are compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/line_breaks.h"
#include "codec/text_form.h"

namespace text {

class LineMatch {
public:
    LineMatch(codec::Form form, std::u16string_view text);

    // A line of `size` bytes may equal the text: only such a line is
    // decoded and compared. The comparison never finds strings of two
    // lengths equal, so the size must allow as many units as the text has:
    // a UTF-8 unit takes one to three bytes, any other form's a fixed width.
    bool could_match(std::uint64_t size) const { return size - min_size_ <= max_size_ - min_size_; }

    // False when the `size` bytes of a line at `p`, in form F, show that it
    // is not the text; true when it must be decoded and compared.
    template <codec::Form F>
    bool may_equal(const unsigned char* p, std::size_t size) const;

    // True when `line` (its bytes, without the line end) equals the text.
    bool matches(std::string_view line);

    // The most bytes a line that equals the text can have.
    std::size_t max_size() const { return max_size_; }

private:
    codec::Form form_;
    std::u16string_view text_;
    std::size_t min_size_;
    std::size_t max_size_;
    // The text in ASCII lower case, for the rule above, when all of it is
    // ASCII; otherwise every line that could match is decoded.
    std::u16string key_;
    bool byte_rule_;
    // The text is ASCII and only ASCII equals it: the byte rule decides
    // every line.
    bool ascii_only_ = false;
    std::u16string candidate_;
};

namespace detail {

inline char16_t ascii_fold(std::uint32_t unit) {
    return static_cast<char16_t>(unit >= 'A' && unit <= 'Z' ? unit + ('a' - 'A') : unit);
}

inline std::uint64_t eight_bytes(const unsigned char* p) {
    std::uint64_t block;
    std::memcpy(&block, p, 8);
    return block;
}

// True when one of the `n` bytes at `p` is above 7F. A line of 8 to 24
// bytes, the most a UTF-8 line that can be the anchor has, takes three
// loads of eight bytes that overlap, whatever its length.
inline bool has_high_byte(const unsigned char* p, std::size_t n) {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    if (n >= 8 && n <= 24) {
        const std::uint64_t middle = eight_bytes(p + (n > 16 ? 8 : 0));
        return ((eight_bytes(p) | middle | eight_bytes(p + n - 8)) & kHigh) != 0;
    }
    std::uint64_t any = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) any |= eight_bytes(p + i);
    for (; i < n; ++i) any |= p[i];
    return (any & kHigh) != 0;
}

}  // namespace detail

template <codec::Form F>
[[gnu::always_inline]] inline bool LineMatch::may_equal(const unsigned char* p,
                                                        std::size_t size) const {
    if (!byte_rule_) return true;
    constexpr std::size_t w = codec::unit_size(F);
    const std::size_t units = size / w;
    // A unit beyond ASCII: to be decoded, unless it cannot match.
    if (!ascii_only_) {
        if constexpr (w == 1) {
            if (detail::has_high_byte(p, size)) return true;
        } else {
            for (std::size_t i = 0; i < units; ++i)
                if (codec::breaks::unit_at<F>(p + i * w) >= 0x80) return true;
        }
    }
    // ASCII: the text only if it folds to it (a unit beyond ASCII never
    // folds to one of the key's).
    if (units != key_.size()) return false;
    for (std::size_t i = 0; i < units; ++i)
        if (detail::ascii_fold(codec::breaks::unit_at<F>(p + i * w)) != key_[i]) return false;
    return true;
}

}  // namespace text
