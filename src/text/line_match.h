// The anchor comparison on a line held as bytes in a form: the whole line,
// letter case ignored, as the platform compares text. The one place it is
// made, for the load's pass and for a search of the line list alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

    // True when `line` (its bytes, without the line end) equals the text.
    bool matches(std::string_view line);

    // The most bytes a line that equals the text can have.
    std::size_t max_size() const { return max_size_; }

private:
    codec::Form form_;
    std::u16string_view text_;
    std::size_t min_size_;
    std::size_t max_size_;
    std::u16string candidate_;
};

}  // namespace text
