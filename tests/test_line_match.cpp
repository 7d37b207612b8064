// The anchor comparison on a line held as bytes (text/line_match.h),
// against the platform's comparison of the decoded line.
#include "codec/text_codec.h"
#include "platform/code_page.h"
#include "text/line_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::u16string_view kAnchor = u"</plist>";

std::string utf8(std::u16string_view text) {
    std::string bytes;
    codec::encode(codec::Form::utf8, text, bytes);
    return bytes;
}

}  // namespace

// The platform's comparison, which the byte rule stands for, on both
// systems: whole strings, letter case ignored; a string with one unit more
// or less, anywhere, is another.
TEST(SameTextIgnoringCase, TakesWholeStringsIgnoringLetterCase) {
    const struct {
        std::u16string_view line;
        bool same;
    } cases[] = {
        {u"</PLIST>", true},   {u"</pLiSt>", true}, {u"</plist>", true}, {u"</plist> ", false},
        {u" </plist>", false}, {u"</plis>", false}, {u"", false},        {u"<dict></plist>", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::same_text_ignoring_case(c.line, u"</plist>"), c.same)
            << std::string(c.line.begin(), c.line.end());
}

// The anchor comparison decides most lines by their bytes (ASCII lines of
// another length or of other letters are not the anchor): it must agree
// with the platform's comparison of the decoded line wherever the two could
// part, in every form. The characters walked: every ASCII unit (controls,
// which the Windows comparison ignores, among them), characters the
// comparison may ignore, letters that fold to or from ASCII letters, and
// wide and combining forms, in each place of the anchor, in place of one
// of its units and in addition to them, in either case.
TEST(LineMatch, DecidesByBytesOnlyWhereThePlatformComparisonAgrees) {
    std::u16string walked;
    for (char16_t c = 0; c < 0x80; ++c) walked += c;
    walked +=
        u"\u00A0\u00AD\u00C9\u00E9\u00FF\u0130\u0131\u017F\u0301\u1E9E\u200B\u200D"
        u"\u212A\uFEFF\uFF0F\uFF50\uFF4C";
    const std::u16string anchors[] = {u"</plist>", u"</PLIST>", u"</pLiSt>"};
    std::vector<std::u16string> lines;
    for (const std::u16string& anchor : anchors) {
        lines.push_back(anchor);
        for (const char16_t c : walked) {
            for (std::size_t i = 0; i <= anchor.size(); ++i) {
                std::u16string replaced = anchor;
                if (i < anchor.size()) replaced[i] = c;
                lines.push_back(replaced);
                lines.push_back(anchor.substr(0, i) + c + anchor.substr(i));
            }
        }
    }
    for (const codec::Form form :
         {codec::Form::utf8, codec::Form::latin1, codec::Form::utf16le, codec::Form::utf16be}) {
        text::LineMatch match(form, kAnchor);
        std::size_t disagreements = 0;
        for (const std::u16string& line : lines) {
            if (form == codec::Form::latin1 &&
                std::any_of(line.begin(), line.end(), [](char16_t c) { return c > 0xFF; }))
                continue;
            std::string bytes;
            codec::encode(form, line, bytes);
            if (match.matches(bytes) != platform::same_text_ignoring_case(line, kAnchor) &&
                ++disagreements <= 5)
                ADD_FAILURE() << "form " << static_cast<int>(form) << ", line " << utf8(line);
        }
        EXPECT_EQ(disagreements, 0u);
    }
}

// Lines that the system's own comparison finds equal to the anchor with
// other units than the anchor's: a ligature for "st", a soft hyphen it
// ignores. The walk above changes or adds one unit at a time, so it never
// meets them. The anchor comparison takes only strings of the anchor's
// length (code_page.h): on Windows a ligature and a soft hyphen make eight
// units, and the line is the anchor, in every form; with one of them alone
// it is not. Elsewhere only ASCII letters fold, and none of them is the
// anchor. Where the platform's comparison finds such a line equal, its bytes
// alone can't decide it.
TEST(LineMatch, TakesLinesOfOtherUnitsAsThePlatformComparisonDoes) {
#if defined(_WIN32)
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    const struct {
        const char* what;
        std::u16string_view line;
        bool on_windows;  // the anchor there
    } cases[] = {
        {"a ligature and a soft hyphen", u"</pli\uFB06\u00AD>", true},
        {"... in capitals", u"</PLI\uFB06\u00AD>", true},
        {"... the soft hyphen first", u"</pli\u00AD\uFB06>", true},
        {"... the soft hyphen before the line", u"\u00AD</pli\uFB06>", true},
        {"the ligature alone: a unit fewer", u"</pli\uFB06>", false},
        {"a soft hyphen inserted: a unit more", u"</pl\u00ADist>", false},
        {"a soft hyphen at the end", u"</plist\u00AD>", false},
        {"a ligature and two soft hyphens", u"</pli\uFB06\u00AD\u00AD>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const bool same = windows && c.on_windows;
        EXPECT_EQ(platform::same_text_ignoring_case(c.line, kAnchor), same);
        for (const codec::Form form :
             {codec::Form::utf8, codec::Form::latin1, codec::Form::utf16le, codec::Form::utf16be}) {
            if (form == codec::Form::latin1 &&
                std::any_of(c.line.begin(), c.line.end(), [](char16_t u) { return u > 0xFF; }))
                continue;
            text::LineMatch match(form, kAnchor);
            std::string bytes;
            codec::encode(form, c.line, bytes);
            EXPECT_EQ(match.matches(bytes), same) << "form " << static_cast<int>(form);
        }
    }
}
