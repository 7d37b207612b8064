// The anchor comparison on a line's bytes.
#include "text/line_match.h"

#include <cassert>

#include "codec/text_codec.h"
#include "platform/code_page.h"

namespace text {

LineMatch::LineMatch(codec::Form form, std::u16string_view text)
    : form_(form),
      text_(text),
      min_size_(text.size() * codec::unit_size(form)),
      max_size_(form == codec::Form::utf8 ? 3 * text.size() : min_size_),
      byte_rule_(true) {
    for (const char16_t unit : text) {
        if (unit >= 0x80) byte_rule_ = false;
        key_.push_back(detail::ascii_fold(unit));
    }
    // A line equal to the text is then ASCII, one byte a unit in UTF-8.
    ascii_only_ = byte_rule_ && platform::beyond_ascii_never_equals_ascii();
    if (ascii_only_) max_size_ = min_size_;
}

bool LineMatch::matches(std::string_view line) {
    if (!could_match(line.size())) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    if (!codec::with_units(form_,
                           [&](auto f) { return may_equal<decltype(f)::value>(p, line.size()); }))
        return false;
    candidate_.clear();
    codec::decode(form_, line, candidate_);
    if (!platform::same_text_ignoring_case(candidate_, text_)) return false;
    // The size bounds hold only for lines that decode to as many units as
    // the text, as the comparison promises.
    assert(candidate_.size() == text_.size());
    return true;
}

}  // namespace text
