// Text codecs for the line list: byte-order marks, strict UTF-8, UTF-16 in
// either byte order, single-byte text, and line splitting.
//
// The line list keeps a document's text in one buffer in a "form" that is
// the file's own bytes wherever no conversion is needed, so most of these
// functions work on bytes in a form and never on the whole text as UTF-16.
// None of them allocate per line or throw anything but std::bad_alloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/simd.h"
#include "codec/text_form.h"

namespace codec {

// The encodings a line list tells apart. `ansi` is the system's default code
// page, used when a file has no byte-order mark.
enum class Encoding { utf8, utf16le, utf16be, ansi };

// A byte-order mark found at the start of a file. Detection order is
// EF BB BF, FF FE, FE FF; a mark counts only when the file holds all of its
// bytes. With no mark: `ansi` and length 0.
struct Mark {
    Encoding encoding;
    std::size_t length;
};
Mark detect_mark(std::string_view bytes);

// The mark written before the text of an encoding (empty for ansi; the line
// list adds EF BB BF itself when the default code page is UTF-8).
std::string_view preamble(Encoding encoding);

// True when `bytes` is well-formed UTF-8 as the Unicode Standard defines it:
// no overlong forms, no surrogates, nothing above U+10FFFF, no truncated
// sequence. This function is not mark-aware.
bool is_valid_utf8(std::string_view bytes);

// The same, one sequence at a time: the reference the faster checks are
// held against.
bool is_valid_utf8_scalar(std::string_view bytes);

// The UTF-8 checks this build has, each giving what is_valid_utf8_scalar
// gives, slowest first: the scalar reference; SSE2, sixteen bytes at a time
// through ASCII and two-byte characters; the lookup checks of SSSE3 and
// AVX2, for text of any script. `needs` is what a processor must have to run
// it, and `usable` tells that this processor has it.
struct Utf8Check {
    const char* name;
    bool (*valid)(std::string_view bytes);
    base::Features needs;
    bool usable;

    bool runs_with(const base::Features& features) const {
        return (!needs.ssse3 || features.ssse3) && (!needs.avx2 || features.avx2);
    }
};
std::span<const Utf8Check> utf8_checks();

// The check is_valid_utf8 runs on a processor with `features` (it asks
// with base::features()): the last of utf8_checks() that runs with them,
// the fastest.
const Utf8Check& pick_utf8_check(const base::Features& features);

// The length of the longest prefix of `bytes` that does not end inside a
// UTF-8 sequence: `bytes` less an incomplete sequence at its end (at most
// three bytes). Validating the prefix and then the rest in front of what
// follows it is validating the whole.
std::size_t utf8_whole_prefix(std::string_view bytes);

// Appends the UTF-16 code units of `bytes`, which must be well-formed in
// `form` (valid UTF-8, or a whole number of UTF-16 units).
void decode(Form form, std::string_view bytes, std::u16string& text);

// Appends `text` in `form`. Unpaired surrogates become U+FFFD in UTF-8;
// characters above U+00FF become one "?" each in latin1; UTF-16 keeps every unit.
void encode(Form form, std::u16string_view text, std::string& bytes);

// UTF-8 as the Windows layer carries paths and system texts across the
// platform headers: an unpaired surrogate keeps its own three-byte form, so that a
// name that is not valid UTF-16 survives the trip, and in decoding a byte
// that starts no whole sequence stands for the character of its own value.
// Well-formed text goes both ways as encode and decode take it.
void encode_utf8_keeping_surrogates(std::u16string_view text, std::string& bytes);
void decode_utf8_leniently(std::string_view bytes, std::u16string& text);

// The line end CR LF in `form`.
std::string_view line_break(Form form);

// The line that starts at byte `start` of `text` (in `form`, a whole number
// of units; `start` < text.size()): `content` is where its text ends, and
// `next` where the line after it starts, past its line end (text.size() for
// a last line without one). A line ends at CR or LF; after CR, one LF more
// belongs to the same line end.
struct LineEnd {
    std::size_t content;
    std::size_t next;
};
LineEnd find_line_end(Form form, std::string_view text, std::size_t start);

// Splits `text` (in `form`) into lines and calls line(offset, size) for each,
// in bytes, without the line end. CR LF, a lone LF and a lone CR each end one
// line; a line end at the very end adds no empty line; empty text has no
// lines. NUL is an ordinary character.
template <class OnLine>
void split_lines(Form form, std::string_view text, OnLine&& line) {
    text.remove_suffix(text.size() % unit_size(form));
    for (std::size_t start = 0; start < text.size();) {
        const LineEnd end = find_line_end(form, text, start);
        line(start, end.content - start);
        start = end.next;
    }
}

}  // namespace codec
