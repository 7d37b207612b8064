// The POSIX code page: the C library's locale stands in for Windows' ANSI
// code page. A UTF-8 codeset is UTF-8, the C/POSIX locale maps each byte to
// one character and back, and any other codeset goes through iconv
// (transliteration for best fit, "?" as the default character); standard
// output uses the same codeset. The anchor comparison folds ASCII letters
// only.
#include "platform/code_page.h"

#include "codec/line_breaks.h"
#include "platform/per_system.h"
#include "platform/posix/posix.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {

AnsiKind g_ansi_kind = AnsiKind::bytes;
std::string g_codeset;

std::string normalized_codeset(const char* name) {
    std::string result;
    for (const char* p = name; *p; ++p) {
        if (*p == '-' || *p == '_') continue;
        result.push_back(static_cast<char>(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p));
    }
    return result;
}

AnsiKind kind_of_codeset(const std::string& codeset) {
    const std::string name = normalized_codeset(codeset.c_str());
    if (name == "UTF8") return AnsiKind::utf8;
    if (name == "ANSIX3.41968" || name == "ASCII" || name == "USASCII" || name == "646")
        return AnsiKind::bytes;
    return AnsiKind::converter;
}

// The two converters of the locale's codeset, opened on first use.
iconv_t converter(bool to_unicode) {
    static iconv_t decoder = reinterpret_cast<iconv_t>(-1);
    static iconv_t encoder = reinterpret_cast<iconv_t>(-1);
    iconv_t& cd = to_unicode ? decoder : encoder;
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        cd = to_unicode ? iconv_open("UTF-16LE", g_codeset.c_str())
                        : iconv_open((g_codeset + "//TRANSLIT").c_str(), "UTF-16LE");
    } else {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    return cd;
}

// The bytes of the character that iconv could not convert at `in` (with
// `left` bytes of UTF-16LE left): one unit, or a whole surrogate pair.
std::size_t unconvertible_size(const char* in, std::size_t left) {
    if (left < 2) return left;
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    const auto unit = [p](std::size_t at) {
        return codec::breaks::unit_at<codec::Form::utf16le>(p + at);
    };
    if (unit(0) < 0xD800 || unit(0) > 0xDBFF || left < 4) return 2;
    return unit(2) >= 0xDC00 && unit(2) <= 0xDFFF ? 4 : 2;
}

// Appends what iconv makes of the `left` bytes at `in` (or, with none, its
// closing shift sequence), a buffer at a time; stops at a character without
// a mapping, which is left at `in`.
bool convert_through(iconv_t cd, char*& in, std::size_t& left, std::string& bytes) {
    char buffer[1024];
    for (;;) {
        char* out = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t r = iconv(cd, left ? &in : nullptr, &left, &out, &out_left);
        const int error = errno;
        bytes.append(buffer, sizeof buffer - out_left);
        if (r != static_cast<std::size_t>(-1)) return true;
        if (error != E2BIG) return false;
    }
}

}  // namespace

void posix::take_codeset() {
    g_codeset = nl_langinfo(CODESET);
    g_ansi_kind = kind_of_codeset(g_codeset);
}

AnsiKind ansi_kind() { return g_ansi_kind; }

bool ansi_decode(std::string_view bytes, std::u16string& text) {
    iconv_t cd = converter(true);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    std::string out(2 * bytes.size() + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    std::size_t used = 0;
    for (;;) {
        char* out_ptr = out.data() + used;
        std::size_t out_left = out.size() - used;
        const std::size_t r = iconv(cd, &in, &in_left, &out_ptr, &out_left);
        used = out.size() - out_left;
        if (r != static_cast<std::size_t>(-1)) {
            out_ptr = out.data() + used;
            if (iconv(cd, nullptr, nullptr, &out_ptr, &out_left) == static_cast<std::size_t>(-1))
                return false;
            used = out.size() - out_left;
            break;
        }
        if (errno != E2BIG) return false;  // EILSEQ or EINVAL: no mapping
        out.resize(out.size() * 2);
    }
    text.reserve(text.size() + used / 2);
    for (std::size_t i = 0; i + 1 < used; i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                             (static_cast<unsigned char>(out[i + 1]) << 8)));
    return true;
}

void ansi_encode(std::u16string_view text, std::string& bytes) {
    iconv_t cd = converter(false);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (const char16_t u : text) bytes.push_back(u < 0x80 ? static_cast<char>(u) : '?');
        return;
    }
    std::string units;
    units.reserve(2 * text.size());
    for (const char16_t u : text) {
        units.push_back(static_cast<char>(u & 0xFF));
        units.push_back(static_cast<char>(u >> 8));
    }
    char* in = units.data();
    std::size_t left = units.size();
    while (!convert_through(cd, in, left, bytes)) {
        // A character without even a best fit, or an unpaired surrogate:
        // the default character stands for it.
        bytes.push_back('?');
        const std::size_t skip = unconvertible_size(in, left);
        in += skip;
        left -= skip;
    }
}

bool per_system::same_length_text_ignoring_case(std::u16string_view a, std::u16string_view b) {
    const auto fold = [](char16_t c) -> char16_t { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

bool beyond_ascii_never_equals_ascii() { return true; }

}  // namespace platform
