// The load's and the save's passes over a text read in chunks.
#include "text/text_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "codec/line_breaks.h"
#include "codec/text_codec.h"
#include "text/line_match.h"

namespace text {

namespace {

// At most this many bytes are cut off a chunk's end and carried to the
// next: an incomplete UTF-8 sequence (three) and a CR (one), or half a
// UTF-16 unit (one) and a CR unit (two).
constexpr std::size_t kMaxCarry = 4;

// A read that stops the pass at once.
constexpr std::size_t kStop = static_cast<std::size_t>(-1);

// Hands bytes [begin, end) of `source` to step(region, offset, last) a
// chunk at a time: `region` starts at file offset `offset`, and `last`
// tells that it reaches `end`. The step returns how many bytes of the region
// it used (all of them when `last`); the rest go in front of the next chunk.
// kStop ends the pass. Bytes in memory are handed over where they lie;
// others are read through one buffer.
template <class Step>
std::error_code read_in_chunks(io::ByteSource& source, std::uint64_t begin, std::uint64_t end,
                               std::size_t chunk, Step&& step) {
    if (const char* const memory = source.memory()) {
        for (std::uint64_t offset = begin;;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - offset));
            const bool last = offset + n == end;
            const std::size_t used = step(std::string_view(memory + offset, n), offset, last);
            if (used == kStop || last) return {};
            assert(n - used <= kMaxCarry);
            offset += used;
        }
    }
    static_assert(kMaxCarry <= io::ReadBuffer::kLine);
    const io::ReadBuffer buffer(chunk);
    const char* carry = nullptr;  // the bytes cut off the last region's end
    std::size_t carried = 0;
    for (std::uint64_t offset = begin;;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - offset));
        // The carried bytes go just before where this chunk's bytes land.
        char* const region = buffer.landing(offset) - carried;
        if (carried > 0) std::memmove(region, carry, carried);
        if (n > 0) {
            if (const std::error_code error = source.read_at(offset, region + carried, n))
                return error;
        }
        offset += n;
        const bool last = offset == end;
        const std::size_t have = carried + n;
        const std::size_t used = step(std::string_view(region, have), offset - have, last);
        if (used == kStop || last) return {};
        carried = have - used;
        assert(carried <= kMaxCarry);
        carry = region + used;
    }
}

// How much of a region that is not the text's last can be taken now: whole
// units, no open UTF-8 sequence when `whole_characters`, and no CR at the
// end, whose LF may be the next chunk's first unit.
template <codec::Form F>
std::size_t usable_part(std::string_view region, bool last, bool whole_characters) {
    constexpr std::size_t width = codec::unit_size(F);
    std::size_t usable = region.size() - region.size() % width;
    if (last) return usable;
    if (whole_characters) usable = codec::utf8_whole_prefix(region.substr(0, usable));
    if (codec::breaks::ends_in_cr<F>(reinterpret_cast<const unsigned char*>(region.data()), usable))
        usable -= width;
    return usable;
}

// The load's pass: the state it carries from one chunk to the next.
class Surveyor {
public:
    Surveyor(codec::Form form, std::u16string_view hint, std::uint64_t begin, Survey& survey)
        : utf8_(form == codec::Form::utf8),
          match_(form, hint),
          survey_(survey),
          searching_(!hint.empty()),
          begin_(begin),
          line_start_(begin) {}

    template <codec::Form F>
    std::size_t step(std::string_view region, std::uint64_t offset, bool last) {
        const std::size_t usable = usable_part<F>(region, last, utf8_);
        const std::string_view text = region.substr(0, usable);
        if (utf8_ && !codec::is_valid_utf8(text)) {
            survey_.ended = {SurveyStage::ill_formed, {}};
            return kStop;
        }
        lines<F>(text, offset);
        if (last && partial_size_ > 0) complete_last();
        return usable;
    }

    void finish(std::uint64_t end) {
        survey_.lines = lines_;
        survey_.first = {0, begin_, first_dirty_.value_or(end)};
        if (!survey_.found) return;
        LineFact& hint = survey_.hint;
        hint.clean_to = hint_dirty_.value_or(end);
        if (hint.index == 0) {
            survey_.before_hint = hint;
        } else {
            survey_.before_hint.clean_to =
                before_clean_ ? hint.clean_to : survey_.before_hint.start;
        }
    }

private:
    // The lines that end in `text`, which starts at file offset `offset`;
    // what follows the last line end is kept for the next chunk. Per line
    // only the count and the positions move; a line of a length that could
    // match, and a line end that is not CR LF while one is still looked
    // for, take the slower way.
    template <codec::Form F>
    void lines(std::string_view text, std::uint64_t offset) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        // The state a line changes, in locals: written back before the
        // slower way is taken.
        std::uint64_t lines = lines_, line_start = line_start_;
        std::uint64_t previous_start = previous_start_;
        bool previous_clean = previous_clean_;
        const auto store = [&] {
            lines_ = lines;
            line_start_ = line_start;
            previous_start_ = previous_start;
            previous_clean_ = previous_clean;
        };
        std::size_t pos = 0;
        codec::breaks::for_each_break<F, true>(p, 0, n, [&](std::size_t at) {
            const auto [next, clean] = codec::breaks::break_at<F>(p, at, n);
            const std::uint64_t size = partial_size_ + (at - pos);
            const bool candidate = could_match(size) && match_.may_equal<F>(p + pos, at - pos);
            if (candidate || (!clean && watching_) || partial_size_ > 0) [[unlikely]] {
                store();
                line_ends(text.substr(pos, at - pos), size, clean);
            }
            ++lines;
            previous_start = line_start;
            previous_clean = clean;
            line_start = offset + next;
            pos = next;
            return next;
        });
        store();
        if (pos < n) keep_partial(text.substr(pos));
    }

    // The slower way for a line that ends with `tail`: one that could
    // match, one whose end is not CR LF while one is looked for, one that
    // began in an earlier chunk. Out of line, so that the loop stays small.
    void line_ends(std::string_view tail, std::uint64_t size, bool clean) {
        if (could_match(size)) compare(tail);
        if (!clean && watching_) note_dirty();
        partial_size_ = 0;
        partial_.clear();
    }

    // A line of `size` bytes may be the hint, which is still looked for.
    bool could_match(std::uint64_t size) const { return searching_ && match_.could_match(size); }

    void keep_partial(std::string_view bytes) {
        partial_size_ += bytes.size();
        if (partial_size_ <= match_.max_size()) partial_.append(bytes);
    }

    // The last line of the text, without a line end.
    void complete_last() {
        if (could_match(partial_size_)) compare({});
        if (watching_) note_dirty();
        ++lines_;
        partial_size_ = 0;
        partial_.clear();
    }

    // Compares the line that starts at line_start_, whose bytes are
    // partial_ and then `tail`, with the hint.
    void compare(std::string_view tail) {
        std::string_view line = tail;
        if (partial_size_ > 0) {
            partial_.append(tail);
            line = partial_;
        }
        if (match_.matches(line)) found();
    }

    // The line at line_start_ needs a new line end: the first that does,
    // and the first from the hint's line on.
    void note_dirty() {
        if (!first_dirty_) first_dirty_ = line_start_;
        if (survey_.found && !hint_dirty_) hint_dirty_ = line_start_;
        watching_ = false;
    }

    // The line lines_, which starts at line_start_, is the first equal to
    // the hint; line ends are looked at again from it on.
    void found() {
        const std::uint64_t index = lines_;
        searching_ = false;
        survey_.found = true;
        survey_.hint = {index, line_start_, 0};
        if (index > 0) survey_.before_hint = {index - 1, previous_start_, 0};
        before_clean_ = previous_clean_;
        watching_ = true;
    }

    const bool utf8_;  // the text is UTF-8, validated as it comes
    text::LineMatch match_;
    Survey& survey_;

    bool searching_;        // the hint is not found yet
    bool watching_ = true;  // a line end that is not CR LF is still looked for
    const std::uint64_t begin_;
    std::uint64_t lines_ = 0;
    std::uint64_t line_start_;        // where the line being read starts
    std::uint64_t partial_size_ = 0;  // its bytes in earlier chunks
    std::string partial_;             // those bytes, while it could still match
    std::uint64_t previous_start_ = 0;
    bool previous_clean_ = true;
    bool before_clean_ = true;                  // the line before the hint's ends with CR LF
    std::optional<std::uint64_t> first_dirty_;  // the first line that needs a new end
    std::optional<std::uint64_t> hint_dirty_;   // the same, from the hint's line on
};

}  // namespace

Survey survey(io::ByteSource& source, const Span& span, std::u16string_view hint) {
    Survey result;
    Surveyor surveyor(span.form, hint, span.begin, result);
    const std::error_code error = codec::with_units(span.form, [&](auto f) {
        return read_in_chunks(source, span.begin, span.end, std::max(span.chunk, kMinChunk),
                              [&](std::string_view region, std::uint64_t offset, bool last) {
                                  return surveyor.step<decltype(f)::value>(region, offset, last);
                              });
    });
    if (error) result.ended = {SurveyStage::read_failed, error};
    if (result.ended.ok()) surveyor.finish(span.end);
    return result;
}

base::ErrorOr<std::uint64_t> skip_lines(io::ByteSource& source, const Span& span,
                                        std::uint64_t count) {
    if (count == 0) return span.begin;
    std::uint64_t start = span.end;
    if (span.begin == span.end) return start;
    std::uint64_t left = count;
    const std::error_code error = codec::with_units(span.form, [&](auto f) {
        constexpr codec::Form F = decltype(f)::value;
        return read_in_chunks(
            source, span.begin, span.end, std::max(span.chunk, kMinChunk),
            [&](std::string_view region, std::uint64_t offset, bool last) {
                const std::size_t usable = usable_part<F>(region, last, false);
                const auto* p = reinterpret_cast<const unsigned char*>(region.data());
                codec::breaks::for_each_break<F, true>(p, 0, usable, [&](std::size_t at) {
                    const std::size_t next = codec::breaks::break_at<F>(p, at, usable).next;
                    if (--left > 0) return next;
                    start = offset + next;
                    return usable;
                });
                return left == 0 ? kStop : usable;
            });
    });
    if (error) return error;
    return start;
}

namespace {

// The lines of `text` with CR LF ends, into `out` (room for twice the
// text): lines that already end so go out as they stand, in one run; a line
// that goes on in the next chunk goes out as far as it is here, and the
// text's last line gets its line end when `last`. Returns the bytes written.
template <codec::Form F>
std::size_t convert_lines(std::string_view text, bool last, char* out) {
    constexpr std::size_t w = codec::unit_size(F);
    const std::string_view line_break = codec::line_break(F);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t o = 0;
    std::size_t run = 0;
    std::size_t after_break = 0;
    codec::breaks::for_each_break<F, true>(p, 0, n, [&](std::size_t at) {
        const codec::breaks::Break end = codec::breaks::break_at<F>(p, at, n);
        after_break = end.next;
        if (end.crlf) return end.next;
        std::memcpy(out + o, text.data() + run, at - run);
        o += at - run;
        std::memcpy(out + o, line_break.data(), 2 * w);
        o += 2 * w;
        run = end.next;
        return end.next;
    });
    std::memcpy(out + o, text.data() + run, n - run);
    o += n - run;
    if (last && after_break < n) {
        std::memcpy(out + o, line_break.data(), 2 * w);
        o += 2 * w;
    }
    return o;
}

}  // namespace

std::error_code write_lines(io::ByteSource& source, const Span& span, std::uint64_t clean_to,
                            io::ByteSink& sink) {
    if (clean_to > span.begin) {
        if (const std::error_code error = sink.copy_from(source, span.begin, clean_to - span.begin))
            return error;
    }
    if (clean_to >= span.end) return {};

    // No larger than the text, for a short one.
    const std::size_t chunk = static_cast<std::size_t>(std::max<std::uint64_t>(
        std::min<std::uint64_t>(span.chunk, span.end - clean_to), kMinChunk));
    const std::unique_ptr<char[]> out(new char[2 * (chunk + kMaxCarry) + 4]);
    std::error_code failed;
    const std::error_code error = codec::with_units(span.form, [&](auto f) {
        constexpr codec::Form F = decltype(f)::value;
        return read_in_chunks(source, clean_to, span.end, chunk,
                              [&](std::string_view region, std::uint64_t, bool last) {
                                  const std::size_t usable = usable_part<F>(region, last, false);
                                  const std::size_t size =
                                      convert_lines<F>(region.substr(0, usable), last, out.get());
                                  if ((failed = sink.write(out.get(), size))) return kStop;
                                  return usable;
                              });
    });
    return error ? error : failed;
}

}  // namespace text
