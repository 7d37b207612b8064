// Byte-order marks, strict UTF-8, the conversions and line splitting, on
// explicit byte arrays.
#include "base/simd.h"
#include "codec/text_codec.h"

#include <gtest/gtest.h>

#include <map>
#include <span>
#include <string>
#include <vector>

using namespace std::string_literals;
using codec::Encoding;
using codec::Form;

TEST(DetectMark, TestsMarksInOrderAndNeedsTheWholeMark) {
    struct Case {
        const char* name;
        std::string bytes;
        Encoding encoding;
        std::size_t length;
    };
    const Case cases[] = {
        {"empty", ""s, Encoding::ansi, 0},
        {"utf8 mark", "\xEF\xBB\xBF"s, Encoding::utf8, 3},
        {"utf8 mark and text", "\xEF\xBB\xBFx"s, Encoding::utf8, 3},
        {"utf8 mark cut short", "\xEF\xBB"s, Encoding::ansi, 0},
        {"utf16le mark", "\xFF\xFE"s, Encoding::utf16le, 2},
        {"utf32le mark reads as utf16le", "\xFF\xFE\0\0"s, Encoding::utf16le, 2},
        {"utf16be mark", "\xFE\xFF"s, Encoding::utf16be, 2},
        {"one byte of a mark", "\xFF"s, Encoding::ansi, 0},
        {"no mark", "\xFE\xFE"s, Encoding::ansi, 0},
        {"plain text", "<?xml"s, Encoding::ansi, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const codec::Mark mark = codec::detect_mark(c.bytes);
        EXPECT_EQ(mark.encoding, c.encoding);
        EXPECT_EQ(mark.length, c.length);
    }
}

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", ""s, true},
        {"ascii with NUL", "ab\0cd"s, true},
        {"two bytes", "\xC3\xA9"s, true},
        {"three bytes", "\xE2\x82\xAC"s, true},
        {"four bytes", "\xF0\x9F\x98\x80"s, true},
        {"last before surrogates", "\xED\x9F\xBF"s, true},
        {"first after surrogates", "\xEE\x80\x80"s, true},
        {"highest code point", "\xF4\x8F\xBF\xBF"s, true},
        {"long ascii then two bytes", "0123456789abcdef\xC3\xA9xyz"s, true},
        {"overlong two bytes C0", "\xC0\x80"s, false},
        {"overlong two bytes C1", "\xC1\xBF"s, false},
        {"overlong three bytes", "\xE0\x9F\xBF"s, false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF"s, false},
        {"surrogate", "\xED\xA0\x80"s, false},
        {"above U+10FFFF", "\xF4\x90\x80\x80"s, false},
        {"lead byte F5", "\xF5\x80\x80\x80"s, false},
        {"byte FF", "\xFF"s, false},
        {"lone continuation", "\x80"s, false},
        {"truncated at end", "ab\xE2\x82"s, false},
        {"bad continuation", "\xE2\x28\xA1"s, false},
        {"bad byte after eight ascii", "01234567\x80"s, false},
        {"bad byte inside a long ascii run",
         "0123456789\xFF"
         "0123456789"s,
         false},
        {"two-byte lead before ascii",
         "\xC3"
         "A"s,
         false},
        {"two-byte lead before a lead", "\xC3\xC3\xA9"s, false},
        {"continuation after a two-byte sequence", "\xC3\xA9\xA9"s, false},
        {"three-byte lead before ascii",
         "\xE2\x82"
         "a"s,
         false},
        {"four-byte lead one short",
         "\xF0\x9F\x98"
         "a"s,
         false},
        {"four continuations", "\xF0\x9F\x98\x80\x80"s, false},
        {"U+FFFF and U+10000", "\xEF\xBF\xBF\xF0\x90\x80\x80"s, true},
    };
    // Every check of the build that this processor can run, whichever
    // is_valid_utf8 picks.
    for (const codec::Utf8Check& check : codec::utf8_checks()) {
        if (!check.usable) continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(check.name) + ": " + c.name);
            EXPECT_EQ(check.valid(c.bytes), c.valid);
        }
        // Each case again at every place in a 32-byte block, among ASCII,
        // two-, three- and four-byte characters (which the checks take a
        // block at a time), with well-formed text after it, and at the very
        // end of the text.
        const auto repeated = [](const std::string& piece, std::size_t at_most) {
            std::string text;
            while (text.size() + piece.size() <= at_most) text += piece;
            return text;
        };
        for (const Case& c : cases) {
            for (std::size_t shift = 0; shift < 33; ++shift) {
                for (const std::string piece :
                     {"a", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80"}) {
                    const std::string around = repeated(piece, 64);
                    const std::string prefix = repeated(piece, 32) + std::string(shift, 'x');
                    SCOPED_TRACE(std::string(check.name) + ": " + c.name + ", after " +
                                 std::to_string(prefix.size()));
                    EXPECT_EQ(check.valid(prefix + c.bytes + around), c.valid);
                    EXPECT_EQ(check.valid(prefix + c.bytes), c.valid);
                }
            }
        }
    }
}

// Every check against the scalar reference on every pair of bytes and on
// every lead of three and four bytes with each second byte, at each place
// around a block boundary.
TEST(IsValidUtf8, EveryCheckAgreesWithTheScalarReference) {
    std::vector<std::string> texts;
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) texts.push_back({static_cast<char>(a), static_cast<char>(b)});
    for (int lead = 0xE0; lead <= 0xFF; ++lead)
        for (int second = 0x70; second <= 0xC0; ++second)
            for (const char* rest : {"\x80", "\xBF", "\x80\x80", "\xBF\xBF",
                                     "\x80"
                                     "a",
                                     "\xC0\x80"})
                texts.push_back(std::string{static_cast<char>(lead), static_cast<char>(second)} +
                                rest);
    std::size_t compared = 0;
    for (const codec::Utf8Check& check : codec::utf8_checks()) {
        if (!check.usable) continue;
        for (const std::string& text : texts) {
            for (const std::size_t at :
                 {std::size_t{0}, std::size_t{14}, std::size_t{30}, std::size_t{31}}) {
                const std::string placed = std::string(at, 'a') + text + std::string(40, 'b');
                const std::string ending = std::string(at, 'a') + text;
                if (check.valid(placed) != codec::is_valid_utf8_scalar(placed) ||
                    check.valid(ending) != codec::is_valid_utf8_scalar(ending)) {
                    ADD_FAILURE() << check.name << " disagrees on bytes at " << at;
                    break;
                }
                compared += 2;
            }
        }
    }
    EXPECT_GT(compared, 0u);
}

// For each set of processor features, is_valid_utf8 runs the fastest check
// of the build that the set can run, and never one that needs a feature the
// set lacks, which would crash on such a processor.
TEST(IsValidUtf8, PicksTheFastestCheckTheProcessorCanRun) {
    // What each check's instructions need, known here by its name rather
    // than taken from the list the dispatcher reads.
    const std::map<std::string, base::Features> needs = {
        {"scalar", {}}, {"SSE2", {}}, {"SSSE3", {.ssse3 = true}}, {"AVX2", {.avx2 = true}}};
    const auto runs = [](const base::Features& need, const base::Features& have) {
        return (!need.ssse3 || have.ssse3) && (!need.avx2 || have.avx2);
    };
    const std::span<const codec::Utf8Check> checks = codec::utf8_checks();
    ASSERT_FALSE(checks.empty());
    for (const codec::Utf8Check& check : checks) {
        SCOPED_TRACE(check.name);
        ASSERT_EQ(needs.count(check.name), 1u);
        EXPECT_EQ(check.needs.ssse3, needs.at(check.name).ssse3);
        EXPECT_EQ(check.needs.avx2, needs.at(check.name).avx2);
        EXPECT_EQ(check.usable, runs(needs.at(check.name), base::features()));
    }
    const base::Features processors[] = {
        {.ssse3 = false, .avx2 = false},
        {.ssse3 = true, .avx2 = false},
        {.ssse3 = false, .avx2 = true},
        {.ssse3 = true, .avx2 = true},
    };
    for (const base::Features& have : processors) {
        SCOPED_TRACE(std::string("SSSE3 ") + (have.ssse3 ? "on" : "off") + ", AVX2 " +
                     (have.avx2 ? "on" : "off"));
        const codec::Utf8Check& picked = codec::pick_utf8_check(have);
        ASSERT_EQ(needs.count(picked.name), 1u) << picked.name;
        EXPECT_TRUE(runs(needs.at(picked.name), have))
            << picked.name << " needs what the processor lacks";
        const codec::Utf8Check* fastest = nullptr;
        for (const codec::Utf8Check& check : checks)
            if (runs(needs.at(check.name), have)) fastest = &check;
        ASSERT_NE(fastest, nullptr);
        EXPECT_STREQ(picked.name, fastest->name);
    }
    EXPECT_STREQ(codec::pick_utf8_check({.ssse3 = true, .avx2 = true}).name, checks.back().name);
}

// Each form's bytes and the text they are, read both ways where nothing is
// lost, and encoding only where the form replaces what it can't hold.
TEST(DecodeAndEncode, GiveEachFormsUnitsAndReplaceWhatAFormCannotHold) {
    enum class Way { both, encoding };
    const std::u16string lone_high{u'x', char16_t{0xD83D}, u'y'};
    const std::u16string lone_low{char16_t{0xDE00}};
    const struct {
        const char* name;
        Way way;
        Form form;
        std::string bytes;
        std::u16string text;
    } cases[] = {
        {"utf8 of every length", Way::both, Form::utf8, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s,
         u"a\u00E9\u20AC\U0001F600"},
        {"utf8 at the first and last code point of each length", Way::both, Form::utf8,
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"s,
         u"\u007F\u0080\u07FF\u0800\uFFFF\U00010000\U0010FFFF"},
        {"utf8 unpaired high surrogate", Way::encoding, Form::utf8, "x\xEF\xBF\xBDy"s, lone_high},
        {"utf8 unpaired low surrogate", Way::encoding, Form::utf8, "\xEF\xBF\xBD"s, lone_low},
        // Two lows in a row are no pair: neither may take the other as its
        // partner (which would write F4 90 80 80, not UTF-8 at all).
        {"utf8 two unpaired lows", Way::encoding, Form::utf8, "\xEF\xBF\xBD\xEF\xBF\xBD"s,
         u"\xDC00\xDC00"s},
        {"latin1 maps each byte", Way::both, Form::latin1, "a\xE9\xFF\x80"s,
         u"a\u00E9\u00FF\u0080"},
        {"latin1 two unpaired lows", Way::encoding, Form::latin1, "??"s, u"\xDC00\xDC00"s},
        {"latin1 keeps U+00FF and replaces U+0100", Way::encoding, Form::latin1, "\xFF??"s,
         u"\u00FF\u0100\u20AC"},
        {"latin1 surrogate pair is one character", Way::encoding, Form::latin1, "?"s,
         u"\U0001F600"},
        {"utf16le keeps an unpaired high surrogate", Way::both, Form::utf16le, "a\0\x00\xD8"s,
         std::u16string{u'a', char16_t{0xD800}}},
        {"utf16le keeps an unpaired low surrogate", Way::both, Form::utf16le, "\x00\xDE"s,
         lone_low},
        {"utf16be", Way::both, Form::utf16be, "\0a\xD8\x3D\xDE\x00"s, u"a\U0001F600"},
        {"utf16be of two bytes", Way::both, Form::utf16be, "\0a\x20\xAC"s, u"a\u20AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.way == Way::both) {
            std::u16string text;
            codec::decode(c.form, c.bytes, text);
            EXPECT_EQ(text, c.text);
        }
        std::string bytes;
        codec::encode(c.form, c.text, bytes);
        EXPECT_EQ(bytes, c.bytes);
    }
}

// Paths cross the Windows layer as UTF-8 that keeps unpaired surrogates in
// their own three-byte forms, so that any name comes back as it went.
TEST(Encode, PathsKeepUnpairedSurrogatesAndComeBackUnitForUnit) {
    const std::u16string texts[] = {
        u"C:\\\u00E9\u20AC\U0001F600",                     // one pair, and shorter forms
        {u'x', char16_t{0xD83D}, u'y', char16_t{0xDE00}},  // a low after a high that isn't its pair
        {char16_t{0xDC00}, char16_t{0xDC00}},              // two lone lows
        {char16_t{0xDBFF}, char16_t{0xDFFF}, char16_t{0xD800}},  // the last pair, then a lone high
    };
    const std::string bytes[] = {
        "C:\\\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"s,
        "x\xED\xA0\xBDy\xED\xB8\x80"s,
        "\xED\xB0\x80\xED\xB0\x80"s,
        "\xF4\x8F\xBF\xBF\xED\xA0\x80"s,
    };
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(i);
        std::string out;
        codec::encode_utf8_keeping_surrogates(texts[i], out);
        EXPECT_EQ(out, bytes[i]);
        std::u16string back;
        codec::decode_utf8_leniently(out, back);
        EXPECT_EQ(back, texts[i]);
    }
    // A byte that starts no whole sequence stands for itself.
    std::u16string text;
    codec::decode_utf8_leniently(
        "a\xE9"
        "b\xC3\xF4\x90\x80\x80"s,
        text);
    EXPECT_EQ(text, (std::u16string{u'a', 0xE9, u'b', 0xC3, 0xF4, 0x90, 0x80, 0x80}));
}

namespace {

std::vector<std::string> lines_of(Form form, const std::string& text) {
    std::vector<std::string> lines;
    codec::split_lines(form, text, [&](std::size_t offset, std::size_t size) {
        lines.push_back(text.substr(offset, size));
    });
    return lines;
}

}  // namespace

TEST(SplitLines, EndsLinesAtCrLfLoneLfAndLoneCr) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string text;
        Lines lines;
    };
    const Case cases[] = {
        {"empty text has no lines", ""s, {}},
        {"text without a line end", "a"s, {"a"}},
        {"final CR LF adds no empty line", "a\r\n"s, {"a"}},
        {"lone LF", "a\nb"s, {"a", "b"}},
        {"lone CR", "a\rb"s, {"a", "b"}},
        {"LF CR ends two lines", "a\n\rb"s, {"a", "", "b"}},
        {"CR CR LF ends two lines", "a\r\r\nb"s, {"a", "", "b"}},
        {"a lone line end is one empty line", "\n"s, {""}},
        {"two line ends", "\r\n\r\n"s, {"", ""}},
        // An LF after a line end that is already whole starts a line of its
        // own: joining it to the line end before would drop blank lines.
        {"an empty line between LF ends", "a\n\nb"s, {"a", "", "b"}},
        {"an empty line after CR LF", "a\r\n\nb"s, {"a", "", "b"}},
        {"an empty line after a lone CR", "a\r\r\n\nb"s, {"a", "", "", "b"}},
        {"NUL is an ordinary character", "a\0b\nc\0"s, {"a\0b"s, "c\0"s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(Form::utf8, c.text), c.lines);
    }
}

TEST(SplitLines, Utf16ComparesWholeUnitsInTheirByteOrder) {
    using Lines = std::vector<std::string>;
    struct Case {
        const char* name;
        Form form;
        std::string text;
        Lines lines;
    };
    const Case cases[] = {
        {"le CR LF", Form::utf16le, "a\0\r\0\n\0b\0"s, {"a\0"s, "b\0"s}},
        {"be lone CR", Form::utf16be, "\0a\0\r\0b"s, {"\0a"s, "\0b"s}},
        // U+0A0D is the bytes 0D 0A in little-endian order: not a line end.
        {"le U+0A0D is a character", Form::utf16le, "\x0D\x0A"s, {"\x0D\x0A"s}},
        {"be U+0D00 is a character", Form::utf16be, "\x0D\x00"s, {"\x0D\x00"s}},
        {"le final line end", Form::utf16le, "a\0\n\0"s, {"a\0"s}},
        // Rows long enough for the sixteen-byte scan, with decoys in every
        // lane: 0A and 0D in the other half of a unit, and the bytes of LF
        // or CR across two units, which a scan out of step by one byte would
        // take for a line end.
        {"le decoys across lanes",
         Form::utf16le,
         "\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41\x0D\x0A"
         "\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41\x0D\x0A"
         "\x0A\x00\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41"
         "\x0D\x0A\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41"
         "\x0D\x0A\x0D\x00"s,
         {"\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41\x0D\x0A"
          "\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41\x0D\x0A"s,
          "\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41\x0D\x0A"
          "\x41\x0A\x00\x41\x41\x0D\x00\x41\x00\x0A\x00\x0D\x41\x41\x0D\x0A"s}},
        {"be decoys across lanes",
         Form::utf16be,
         "\x41\x0A\x0D\x00\x0A\x41\x41\x00\x0D\x41\x0A\x0D\x0D\x0A\x41\x41"
         "\x41\x0A\x0D\x00\x0A\x41\x41\x00\x0D\x41\x0A\x0D\x0D\x0A\x00\x0D"
         "\x00\x0A\x41\x0A\x0D\x00"s,
         {"\x41\x0A\x0D\x00\x0A\x41\x41\x00\x0D\x41\x0A\x0D\x0D\x0A\x41\x41"
          "\x41\x0A\x0D\x00\x0A\x41\x41\x00\x0D\x41\x0A\x0D\x0D\x0A"s,
          "\x41\x0A\x0D\x00"s}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lines_of(c.form, c.text), c.lines);
    }
}
