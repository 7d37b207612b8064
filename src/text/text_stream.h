// The passes over a line list's text, in chunks: the load's pass, which
// validates the text, counts its lines and finds the line the run will ask
// for; the pass that finds where a later line starts; and the save's pass,
// which writes the lines with CR LF ends. Every list takes them, whether it
// holds its text or stands for a file it only surveyed.
//
// Lines, line ends and forms are those of codec/text_codec.h. A source whose
// bytes are in memory, as a held text's are, is passed over in place, chunk
// by chunk, without copies; any other is read through one reused buffer. A
// chunk boundary may fall anywhere: inside a UTF-16 unit, inside a UTF-8
// sequence, between the CR and the LF of one line end, or inside a line of
// any length; the bytes cut off at a chunk's end (a few at most) go in front
// of the next chunk, and of a line longer than a chunk only its length is
// kept, beyond the lengths that could match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "base/error_or.h"
#include "base/result.h"
#include "codec/text_form.h"
#include "io/byte_io.h"

namespace text {

// The smallest chunk: a chunk must hold more than the bytes one can carry.
constexpr std::size_t kMinChunk = 8;

// How the load's pass ended: the text is ill-formed UTF-8, or a read of
// it failed (with the error).
enum class SurveyStage { ok, ill_formed, read_failed };

// A line the pass found: its index, where it starts, and the start of the
// first line from it on that does not end with CR LF (the text's end when
// every one does), so that the lines before that go to a new file as they
// stand.
struct LineFact {
    std::uint64_t index = 0;
    std::uint64_t start = 0;
    std::uint64_t clean_to = 0;
};

// What the load's pass finds in a text: its line count; its first line
// and, when the hint is in it, the first line equal to the hint and the
// line before that one (the first line again when the hint's is the first).
struct Survey {
    base::Result<SurveyStage> ended;

    std::uint64_t lines = 0;
    LineFact first;
    bool found = false;
    LineFact hint;
    LineFact before_hint;
};

// What a pass goes over: the text in bytes [begin, end) of its source, a
// whole number of units of `form`, read `chunk` bytes at a time (at least
// kMinChunk).
struct Span {
    std::uint64_t begin;
    std::uint64_t end;
    codec::Form form;
    std::size_t chunk;
};

// One pass over `span` of `source`; UTF-8 is validated as it comes, and the
// pass ends at the first ill-formed sequence or failed read. `hint` may be
// empty (nothing is then found).
Survey survey(io::ByteSource& source, const Span& span, std::u16string_view hint);

// Where the line `count` lines after the one that starts at span.begin
// starts, in the text of `span` (its end when the text has fewer lines);
// the one pass that finds a line no earlier pass kept.
[[nodiscard]] base::ErrorOr<std::uint64_t> skip_lines(io::ByteSource& source, const Span& span,
                                                      std::uint64_t count);

// Writes the lines of `span`, each with CR LF, into `sink`; the lines
// before `clean_to` already end so and are copied as they stand. Returns
// the first error of the source or the sink.
[[nodiscard]] std::error_code write_lines(io::ByteSource& source, const Span& span,
                                          std::uint64_t clean_to, io::ByteSink& sink);

}  // namespace text
