// A load and a save of arbitrary bytes change nothing but the line ends:
// with the CR and LF units taken out, the written text is the loaded text
// (after its mark; a UTF-16 text without its odd last byte), unit for unit
// for UTF-16 and byte for byte for UTF-8 and a single-byte page; and every
// line of the output ends with CR LF.
#include "fuzz_support.h"

namespace {

// The units of `text` (`width` bytes each) other than CR and LF.
std::string without_line_ends(std::string_view text, std::size_t width, bool big_endian) {
    std::string kept;
    for (std::size_t i = 0; i + width <= text.size(); i += width) {
        const unsigned u = width == 1   ? static_cast<unsigned char>(text[i])
                           : big_endian ? (static_cast<unsigned char>(text[i]) << 8) |
                                              static_cast<unsigned char>(text[i + 1])
                                        : static_cast<unsigned char>(text[i]) |
                                              (static_cast<unsigned char>(text[i + 1]) << 8);
        if (u != '\r' && u != '\n') kept.append(text.substr(i, width));
    }
    return kept;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TStringList list;
    if (!fuzz::load(list, data, size)) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string out = fuzz::saved(list);

    const codec::Mark mark = codec::detect_mark(in);
    const std::string_view mark_bytes = codec::preamble(mark.encoding);
    FUZZ_CHECK(std::string_view(out).substr(0, mark_bytes.size()) == mark_bytes);
    const std::size_t width =
        mark.encoding == codec::Encoding::utf16le || mark.encoding == codec::Encoding::utf16be ? 2
                                                                                               : 1;
    const bool big_endian = mark.encoding == codec::Encoding::utf16be;
    const std::string_view in_text = in.substr(mark.length);
    const std::string_view out_text = std::string_view(out).substr(mark_bytes.size());
    FUZZ_CHECK(without_line_ends(in_text, width, big_endian) ==
               without_line_ends(out_text, width, big_endian));

    // Line ends: CR LF only, one per line, the last line included.
    const std::string_view crlf = codec::line_break(width == 1   ? codec::Form::latin1
                                                    : big_endian ? codec::Form::utf16be
                                                                 : codec::Form::utf16le);
    std::size_t breaks = 0;
    for (std::size_t i = 0; i + width <= out_text.size(); i += width) {
        if (out_text.substr(i, crlf.size()) == crlf) {
            ++breaks;
            i += width;
            continue;
        }
        const std::string_view unit = out_text.substr(i, width);
        FUZZ_CHECK(unit != crlf.substr(0, width) && unit != crlf.substr(width, width));
    }
    FUZZ_CHECK(breaks == static_cast<std::size_t>(list.GetCount()));
    FUZZ_CHECK(out_text.size() % width == 0);
    FUZZ_CHECK(out_text.empty() || out_text.ends_with(crlf));
    return 0;
}
