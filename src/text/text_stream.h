// A text read in chunks through one reused buffer, for a line list that
// stands for a large file without holding it: the load's pass, which
// validates the text, counts its lines and finds the line the run will ask
// for, and the save's pass, which writes the lines with CR LF ends.
//
// Lines, line ends and forms are those of codec/text_codec.h. A source whose
// bytes are in memory is passed over in place, chunk by chunk, without
// copies: a text held whole takes the same passes. A chunk boundary may
// fall anywhere: inside a UTF-16 unit, inside a UTF-8 sequence, between the
// CR and the LF of one line end, or inside a line of any length; the bytes
// cut off at a chunk's end (a few at most) go in front of the next chunk, and
// of a line longer than a chunk only its length is kept, beyond the lengths
// that could match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/result.h"
#include "codec/text_form.h"
#include "io/byte_io.h"

namespace stream {

// The smallest chunk: a chunk must hold more than the bytes one can carry.
constexpr std::size_t kMinChunk = 8;

// How the load's pass ended: the text is ill-formed UTF-8, or a read of
// it failed (with the error).
enum class SurveyStage { ok, ill_formed, read_failed };

// What the load's pass finds in a text.
struct Survey {
    base::Result<SurveyStage> ended;

    std::uint64_t lines = 0;
    // The first line equal to the hint under the anchor comparison, and
    // where a block inserted just before the line before it goes: the
    // index and offset of that line (of the found line itself when it is
    // the first).
    bool found = false;
    std::uint64_t found_index = 0;
    std::uint64_t split_index = 0;
    std::uint64_t split_offset = 0;
    // Every line from the start of the text up to `head_clean_to` (a line
    // start, at most the split, or the end when nothing was found), and
    // every line from the split up to `tail_clean_to`, already ends with
    // CR LF: those stretches go to the new file as they stand.
    std::uint64_t head_clean_to = 0;
    std::uint64_t tail_clean_to = 0;
};

// One pass over the text in bytes [begin, end) of `source` (a whole number
// of units of `form`), `chunk` bytes at a time; UTF-8 is validated as it
// comes, and the pass ends at the first ill-formed sequence or failed read.
// `hint` may be empty (nothing is then found).
Survey survey(io::ByteSource& source, std::uint64_t begin, std::uint64_t end, codec::Form form,
              std::u16string_view hint, std::size_t chunk);

// Writes the lines of the text in bytes [begin, end) of `source`, each with
// CR LF, into `sink`; the lines before `clean_to` already end so and are
// copied as they stand. Returns the first error of the source or the sink.
[[nodiscard]] std::error_code write_lines(io::ByteSource& source, std::uint64_t begin,
                                          std::uint64_t clean_to, std::uint64_t end,
                                          codec::Form form, std::size_t chunk,
                                          io::ByteSink& sink);

}  // namespace stream
