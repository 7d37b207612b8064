// The ANSI code page, for text without a byte-order mark, and the anchor
// comparison.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// How text without a byte-order mark is read and written.
enum class AnsiKind {
    utf8,       // UTF-8: decoded strictly, written back with the EF BB BF mark
    bytes,      // one byte is one character, U+0000 to U+00FF, and back
    converter,  // any other code page, through ansi_decode and ansi_encode
};
AnsiKind ansi_kind();

// Decodes bytes of a converter code page into UTF-16. Returns false when a
// byte sequence has no mapping in the code page (`text` is then unspecified).
[[nodiscard]] bool ansi_decode(std::string_view bytes, std::u16string& text);

// Appends `text` in a converter code page: a character the code page lacks
// becomes its best-fit equivalent, or the default character "?". Never fails.
void ansi_encode(std::u16string_view text, std::string& bytes);

// The anchor comparison: whole strings, letter case ignored. Strings of
// different lengths are never equal, even where the system's own comparison
// would ignore a character: the anchor search passes over lines of another
// length without comparing them.
bool same_text_ignoring_case(std::u16string_view a, std::u16string_view b);

// True when that comparison folds ASCII letters and nothing else, so that a
// string with a unit beyond ASCII (80 and up) never equals one of ASCII
// only; false where the system's comparison may fold or ignore such units.
bool beyond_ascii_never_equals_ascii();

}  // namespace platform
