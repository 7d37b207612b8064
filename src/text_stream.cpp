// The load's and the save's passes over a text read in chunks.
#include "text_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>

#include "line_breaks.h"
#include "platform.h"

namespace stream {

namespace {

// At most this many bytes are cut off a chunk's end and carried to the
// next: an incomplete UTF-8 sequence (three) and a CR (one), or half a
// UTF-16 unit (one) and a CR unit (two).
constexpr std::size_t kMaxCarry = 4;

// A read that stops the pass at once.
constexpr std::size_t kStop = static_cast<std::size_t>(-1);

// Reads bytes [begin, end) of `source` through one buffer and hands them to
// step(region, offset, last): `region` is what the buffer holds, starting
// at file offset `offset`, and `last` tells that it reaches `end`. The step
// returns how many bytes of the region it used (all of them when `last`);
// the rest go in front of the next chunk. kStop ends the pass.
template <class Step>
std::error_code read_in_chunks(save::ByteSource& source, std::uint64_t begin, std::uint64_t end,
                               std::size_t chunk, Step&& step) {
    const std::unique_ptr<char[]> buffer(new char[chunk + kMaxCarry]);
    std::size_t carried = 0;
    for (std::uint64_t offset = begin;;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, end - offset));
        if (n > 0) {
            if (const std::error_code error = source.read_at(offset, buffer.get() + carried, n))
                return error;
        }
        offset += n;
        const bool last = offset == end;
        const std::size_t have = carried + n;
        const std::size_t used = step(std::string_view(buffer.get(), have), offset - have, last);
        if (used == kStop || last) return {};
        carried = have - used;
        assert(carried <= kMaxCarry);
        std::memmove(buffer.get(), buffer.get() + used, carried);
    }
}

// The unit of `form` at byte `at`.
std::uint32_t unit_at(codec::Form form, std::string_view text, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data() + at);
    switch (form) {
    case codec::Form::utf16le: return codec::breaks::unit_at<codec::Form::utf16le>(p);
    case codec::Form::utf16be: return codec::breaks::unit_at<codec::Form::utf16be>(p);
    case codec::Form::utf8:
    case codec::Form::latin1: break;
    }
    return *p;
}

// How much of a region that is not the text's last can be taken now: whole
// units, no open UTF-8 sequence when `whole_characters`, and no CR at the
// end, whose LF may be the next chunk's first unit.
std::size_t usable_part(codec::Form form, std::string_view region, bool last,
                        bool whole_characters) {
    const std::size_t width = codec::unit_size(form);
    std::size_t usable = region.size() - region.size() % width;
    if (last) return usable;
    if (whole_characters && form == codec::Form::utf8)
        usable = codec::utf8_whole_prefix(region.substr(0, usable));
    if (usable >= width && unit_at(form, region, usable - width) == '\r') usable -= width;
    return usable;
}

// The load's pass: the state it carries from one chunk to the next.
class Surveyor {
public:
    Surveyor(codec::Form form, std::u16string_view hint, std::uint64_t begin, Survey& survey)
        : form_(form),
          width_(codec::unit_size(form)),
          hint_(hint),
          // Only a line that can decode to as many units as the hint is
          // compared; a UTF-8 unit takes one to three bytes.
          min_size_(hint.size() * width_),
          max_size_(form == codec::Form::utf8 ? 3 * hint.size() : hint.size() * width_),
          survey_(survey),
          searching_(!hint.empty()),
          line_start_(begin) {}

    std::size_t step(std::string_view region, std::uint64_t offset, bool last) {
        const std::size_t usable = usable_part(form_, region, last, true);
        const std::string_view text = region.substr(0, usable);
        if (form_ == codec::Form::utf8 && !codec::is_valid_utf8(text)) {
            survey_.outcome = Survey::Outcome::ill_formed;
            return kStop;
        }
        switch (form_) {
        case codec::Form::utf16le: lines<codec::Form::utf16le>(text, offset); break;
        case codec::Form::utf16be: lines<codec::Form::utf16be>(text, offset); break;
        case codec::Form::utf8:
        case codec::Form::latin1: lines<codec::Form::latin1>(text, offset); break;
        }
        if (last && partial_size_ > 0) complete_last();
        return usable;
    }

    void finish(std::uint64_t end) {
        survey_.lines = lines_;
        if (survey_.found) {
            survey_.tail_clean_to = tail_dirty_ ? tail_dirty_at_ : end;
        } else {
            survey_.split_offset = end;
            survey_.head_clean_to = first_dirty_ ? first_dirty_at_ : end;
            survey_.tail_clean_to = end;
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
        constexpr std::size_t w = codec::unit_size(F);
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
            std::size_t next = at + w;
            const bool clean = codec::breaks::unit_at<F>(p + at) == '\r' && next < n &&
                               codec::breaks::unit_at<F>(p + next) == '\n';
            if (clean) next += w;
            const std::uint64_t size = partial_size_ + (at - pos);
            if (could_match(size) || (!clean && watching_) || partial_size_ > 0) [[unlikely]] {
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
        if (could_match(size)) compare(tail, clean);
        if (!clean && watching_) note_dirty();
        partial_size_ = 0;
        partial_.clear();
    }

    // A line of `size` bytes may be the hint, which is still looked for.
    bool could_match(std::uint64_t size) const {
        return searching_ && size - min_size_ <= max_size_ - min_size_;
    }

    void keep_partial(std::string_view bytes) {
        partial_size_ += bytes.size();
        if (partial_size_ <= max_size_) partial_.append(bytes);
    }

    // The last line of the text, without a line end.
    void complete_last() {
        if (could_match(partial_size_)) compare({}, false);
        if (watching_) note_dirty();
        ++lines_;
        partial_size_ = 0;
        partial_.clear();
    }

    // Compares the line that starts at line_start_, whose bytes are
    // partial_ and then `tail`, with the hint.
    void compare(std::string_view tail, bool clean) {
        std::string_view line = tail;
        if (partial_size_ > 0) {
            partial_.append(tail);
            line = partial_;
        }
        candidate_.clear();
        codec::decode(form_, line, candidate_);
        if (platform::same_text_ignoring_case(candidate_, hint_)) found(clean);
    }

    // The line at line_start_ needs a new line end.
    void note_dirty() {
        if (!survey_.found) {
            first_dirty_ = true;
            first_dirty_at_ = line_start_;
        } else {
            tail_dirty_ = true;
            tail_dirty_at_ = line_start_;
        }
        watching_ = false;
    }

    // The line lines_, which starts at line_start_, is the first equal to
    // the hint.
    void found(bool clean) {
        const std::uint64_t index = lines_;
        searching_ = false;
        survey_.found = true;
        survey_.found_index = index;
        survey_.split_index = index > 0 ? index - 1 : 0;
        survey_.split_offset = index > 0 ? previous_start_ : line_start_;
        survey_.head_clean_to = first_dirty_ && first_dirty_at_ < survey_.split_offset
                                    ? first_dirty_at_
                                    : survey_.split_offset;
        if (index > 0 && !previous_clean_) {
            tail_dirty_ = true;
            tail_dirty_at_ = previous_start_;
        } else if (!clean) {
            tail_dirty_ = true;
            tail_dirty_at_ = line_start_;
        }
        // Line ends from here on are looked at for the tail.
        watching_ = !tail_dirty_;
    }

    const codec::Form form_;
    const std::size_t width_;
    const std::u16string_view hint_;
    const std::size_t min_size_;
    const std::size_t max_size_;
    Survey& survey_;

    bool searching_;        // the hint is not found yet
    bool watching_ = true;  // a line end that is not CR LF is still looked for
    std::uint64_t lines_ = 0;
    std::uint64_t line_start_;         // where the line being read starts
    std::uint64_t partial_size_ = 0;   // its bytes in earlier chunks
    std::string partial_;              // those bytes, while it could still match
    std::uint64_t previous_start_ = 0;
    bool previous_clean_ = true;
    bool first_dirty_ = false;  // a line before the found one needs a new end
    std::uint64_t first_dirty_at_ = 0;
    bool tail_dirty_ = false;   // a line from the split on needs a new end
    std::uint64_t tail_dirty_at_ = 0;
    std::u16string candidate_;
};

}  // namespace

Survey survey(save::ByteSource& source, std::uint64_t begin, std::uint64_t end, codec::Form form,
              std::u16string_view hint, std::size_t chunk) {
    Survey result;
    Surveyor surveyor(form, hint, begin, result);
    const std::error_code error = read_in_chunks(
        source, begin, end, std::max(chunk, kMinChunk),
        [&](std::string_view region, std::uint64_t offset, bool last) {
            return surveyor.step(region, offset, last);
        });
    if (error) {
        result.outcome = Survey::Outcome::read_failed;
        result.code = error;
    }
    if (result.outcome == Survey::Outcome::ok) surveyor.finish(end);
    return result;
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
        const std::size_t next = at + w;
        after_break = next;
        if (codec::breaks::unit_at<F>(p + at) == '\r' && next < n &&
            codec::breaks::unit_at<F>(p + next) == '\n')
            return after_break = next + w;
        std::memcpy(out + o, text.data() + run, at - run);
        o += at - run;
        std::memcpy(out + o, line_break.data(), 2 * w);
        o += 2 * w;
        run = next;
        return next;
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

std::error_code write_lines(save::ByteSource& source, std::uint64_t begin, std::uint64_t clean_to,
                            std::uint64_t end, codec::Form form, std::size_t chunk,
                            save::ByteSink& sink) {
    if (clean_to > begin) {
        if (const std::error_code error = sink.copy_from(source, begin, clean_to - begin))
            return error;
    }
    if (clean_to >= end) return {};

    chunk = std::max(chunk, kMinChunk);
    const std::unique_ptr<char[]> out(new char[2 * (chunk + kMaxCarry) + 4]);
    std::error_code failed;
    const std::error_code error = read_in_chunks(
        source, clean_to, end, chunk,
        [&](std::string_view region, std::uint64_t, bool last) -> std::size_t {
            const std::size_t usable = usable_part(form, region, last, false);
            const std::string_view text = region.substr(0, usable);
            std::size_t size = 0;
            switch (form) {
            case codec::Form::utf16le:
                size = convert_lines<codec::Form::utf16le>(text, last, out.get());
                break;
            case codec::Form::utf16be:
                size = convert_lines<codec::Form::utf16be>(text, last, out.get());
                break;
            case codec::Form::utf8:
            case codec::Form::latin1:
                size = convert_lines<codec::Form::latin1>(text, last, out.get());
                break;
            }
            if ((failed = sink.write(out.get(), size))) return kStop;
            return usable;
        });
    return error ? error : failed;
}

}  // namespace stream
