// Byte-order marks, strict UTF-8 validation and the conversions between a
// line list's forms and UTF-16.
#include "codec/text_codec.h"

#include <bit>
#include <cassert>
#include <cstring>

#include "codec/line_breaks.h"

namespace codec {

Mark detect_mark(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return {Encoding::utf8, 3};
    if (bytes.starts_with("\xFF\xFE")) return {Encoding::utf16le, 2};
    if (bytes.starts_with("\xFE\xFF")) return {Encoding::utf16be, 2};
    return {Encoding::ansi, 0};
}

std::string_view preamble(Encoding encoding) {
    switch (encoding) {
    case Encoding::utf8: return "\xEF\xBB\xBF";
    case Encoding::utf16le: return "\xFF\xFE";
    case Encoding::utf16be: return "\xFE\xFF";
    case Encoding::ansi: break;
    }
    return {};
}

std::size_t utf8_whole_prefix(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const unsigned char b = p[n - back];
        if (b < 0x80) return n;  // ASCII: no sequence is open
        if (b < 0xC0) continue;  // a continuation byte: its lead is further back
        const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        return length > back ? n - back : n;
    }
    return n;
}

namespace {

// True when text[i] and text[i + 1] form a surrogate pair: one character.
bool starts_surrogate_pair(std::u16string_view text, std::size_t i) {
    return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
           text[i + 1] <= 0xDFFF;
}

bool is_continuation(const unsigned char* p, const unsigned char* end) {
    return p < end && (*p & 0xC0) == 0x80;
}

// The length a lead byte announces; 1 for ASCII and for a byte that starts
// no sequence (a continuation byte, F5..FF).
std::size_t announced_length(unsigned char b) {
    if (b >= 0xF0) return b <= 0xF4 ? 4 : 1;
    if (b >= 0xE0) return 3;
    if (b >= 0xC0) return 2;
    return 1;
}

// The code point of the `length` bytes at `p`, which announce that length.
std::uint32_t code_point(const unsigned char* p, std::size_t length) {
    switch (length) {
    case 2: return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3: return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    case 4:
        return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) |
               (p[3] & 0x3Fu);
    default: return p[0];
    }
}

void append_code_point(std::uint32_t c, std::u16string& text) {
    if (c < 0x10000) {
        text.push_back(static_cast<char16_t>(c));
        return;
    }
    c -= 0x10000;
    text.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    text.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// Decodes UTF-8 into UTF-16 code units. Strict text has been validated, so
// a lead byte's continuation bytes are there; lenient text may hold a byte
// that starts no whole sequence, and such a byte stands for the character of
// its own value.
template <bool Lenient>
void decode_utf8(std::string_view bytes, std::u16string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        std::size_t length = announced_length(*p);
        bool whole = true;
        for (std::size_t k = 1; k < length; ++k) whole = whole && is_continuation(p + k, end);
        if constexpr (Lenient) {
            if (!whole) length = 1;
        } else {
            assert(whole && *p != 0xC0 && *p != 0xC1 && (*p < 0x80 || length > 1));
        }
        std::uint32_t c = code_point(p, length);
        if (Lenient && c > 0x10FFFF) {  // an F4 lead past the last plane
            c = *p;
            length = 1;
        }
        p += length;
        append_code_point(c, text);
    }
}

// Encodes UTF-16 code units as UTF-8. An unpaired surrogate has no UTF-8
// form: it becomes U+FFFD, or, when kept, its own three-byte form.
void encode_utf8(std::u16string_view text, std::string& bytes, bool keep_unpaired) {
    // At most three bytes per unit (a pair of units takes four); written
    // through a pointer, then cut to what was used.
    const std::size_t n = text.size();
    const std::size_t used = bytes.size();
    bytes.resize(used + 3 * n);
    char* out = bytes.data() + used;
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t c = text[i];
        if (c < 0x80) {
            *out++ = static_cast<char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (starts_surrogate_pair(text, i)) {
                c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                ++i;
            } else if (!keep_unpaired) {
                c = 0xFFFD;
            }
        }
        if (c < 0x800) {
            *out++ = static_cast<char>(0xC0 | (c >> 6));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out++ = static_cast<char>(0xE0 | (c >> 12));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out++ = static_cast<char>(0xF0 | (c >> 18));
            *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    bytes.resize(static_cast<std::size_t>(out - bytes.data()));
}

template <bool BigEndian>
void decode_utf16(std::string_view bytes, std::u16string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t units = bytes.size() / 2;
    text.reserve(text.size() + units);
    for (std::size_t i = 0; i < units; ++i, p += 2)
        text.push_back(static_cast<char16_t>(BigEndian ? (p[0] << 8) | p[1] : p[0] | (p[1] << 8)));
}

template <bool BigEndian>
void encode_utf16(std::u16string_view text, std::string& bytes) {
    const std::size_t used = bytes.size();
    bytes.resize(used + 2 * text.size());
    char* out = bytes.data() + used;
    for (const char16_t u : text) {
        const char high = static_cast<char>(u >> 8);
        const char low = static_cast<char>(u & 0xFF);
        *out++ = BigEndian ? high : low;
        *out++ = BigEndian ? low : high;
    }
}

}  // namespace

void decode(Form form, std::string_view bytes, std::u16string& text) {
    switch (form) {
    case Form::utf8: decode_utf8<false>(bytes, text); break;
    case Form::latin1:
        text.reserve(text.size() + bytes.size());
        for (const char b : bytes) text.push_back(static_cast<unsigned char>(b));
        break;
    case Form::utf16le: decode_utf16<false>(bytes, text); break;
    case Form::utf16be: decode_utf16<true>(bytes, text); break;
    }
}

void encode(Form form, std::u16string_view text, std::string& bytes) {
    switch (form) {
    case Form::utf8: encode_utf8(text, bytes, false); break;
    case Form::latin1: {
        const std::size_t used = bytes.size();
        bytes.resize(used + text.size());
        char* out = bytes.data() + used;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char16_t u = text[i];
            // A surrogate pair is one character: one default character.
            if (starts_surrogate_pair(text, i)) ++i;
            *out++ = u <= 0xFF ? static_cast<char>(u) : '?';
        }
        bytes.resize(static_cast<std::size_t>(out - bytes.data()));
        break;
    }
    case Form::utf16le: encode_utf16<false>(text, bytes); break;
    case Form::utf16be: encode_utf16<true>(text, bytes); break;
    }
}

void encode_utf8_keeping_surrogates(std::u16string_view text, std::string& bytes) {
    encode_utf8(text, bytes, true);
}

void decode_utf8_leniently(std::string_view bytes, std::u16string& text) {
    decode_utf8<true>(bytes, text);
}

std::string_view line_break(Form form) {
    using namespace std::string_view_literals;
    switch (form) {
    case Form::utf16le: return "\r\0\n\0"sv;
    case Form::utf16be: return "\0\r\0\n"sv;
    case Form::utf8:
    case Form::latin1: break;
    }
    return "\r\n"sv;
}

namespace {

// The first CR or LF unit at or after byte `i`, or `n`.
template <Form F>
std::size_t find_break(const unsigned char* p, std::size_t i, std::size_t n) {
    std::size_t found = n;
    breaks::for_each_break<F>(p, i, n, [&](std::size_t at) {
        found = at;
        return n;
    });
    return found;
}

template <Form F>
LineEnd find_line_end_in(std::string_view text, std::size_t start) {
    const auto* const p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    assert(start < n && start % unit_size(F) == 0 && n % unit_size(F) == 0);
    const std::size_t at = find_break<F>(p, start, n);
    if (at == n) return {n, n};
    return {at, breaks::break_at<F>(p, at, n).next};
}

}  // namespace

LineEnd find_line_end(Form form, std::string_view text, std::size_t start) {
    return with_units(form,
                      [&](auto f) { return find_line_end_in<decltype(f)::value>(text, start); });
}

}  // namespace codec
