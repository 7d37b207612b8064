// The passes over a text in chunks, against a line-by-line reading of the
// same text: what the load's pass reports, and where skipping lines lands,
// whatever the chunk. (What the save's pass writes is held against the
// text held whole in test_line_list.cpp.)
#include "text/text_stream.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "answer.h"
#include "codec/text_codec.h"
#include "io/byte_io.h"

namespace {

constexpr std::u16string_view kAnchor = u"</plist>";
const std::size_t kChunks[] = {8, 9, 10, 11, 13, 16, 17, 31, 64, 1000};

// A line of a text as the codec splits it: where it starts, where its next
// starts, and whether it ends with CR LF.
struct RefLine {
    std::uint64_t start;
    std::uint64_t next;
    bool crlf;
    std::string content;
};

std::vector<RefLine> reference_lines(const std::string& text) {
    std::vector<RefLine> lines;
    for (std::size_t start = 0; start < text.size();) {
        const codec::LineEnd end = codec::find_line_end(codec::Form::latin1, text, start);
        lines.push_back({start, end.next,
                         text.compare(end.content, 2, "\r\n") == 0 && end.next == end.content + 2,
                         text.substr(start, end.content - start)});
        start = end.next;
    }
    return lines;
}

// The start of the first line from `from` on that doesn't end with CR LF.
std::uint64_t reference_clean_to(const std::vector<RefLine>& lines, std::size_t from,
                                 std::uint64_t end) {
    for (std::size_t i = from; i < lines.size(); ++i)
        if (!lines[i].crlf) return lines[i].start;
    return end;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The load's pass reports what a line-by-line reading finds, whatever the
// chunk: the count, the first line, the hint's line and the one before
// it, each with where its run of CR LF lines ends.
TEST(Survey, ReportsWhatALineByLineReadingFindsInChunksOfEverySize) {
    const std::string cases[] = {
        "a\r\nb\r\n</plist>\r\n",
        "a\r\nb\n</plist>\r\nc\r\n",
        "a\nb\r\n</PLIST>\r\nc\n",
        "</plist>\r\nb\r\n",
        "</plist>\nb\r\n",
        "a\r\n</plist>",
        "a\r\nb\r\nc",
        "x\r</plist>\r\n\r\n</plist>\n",
        "",
        "\r\n\r\n",
    };
    for (const std::string& text : cases) {
        const std::vector<RefLine> lines = reference_lines(text);
        std::optional<std::size_t> hint;
        for (std::size_t i = 0; i < lines.size() && !hint; ++i)
            if (lower(lines[i].content) == "</plist>") hint = i;
        for (const std::size_t chunk : kChunks) {
            io::MemorySource source(text);
            const text::Survey s =
                text::survey(source, {0, text.size(), codec::Form::latin1, chunk}, kAnchor);
            const std::string what = "\"" + text + "\", chunks of " + std::to_string(chunk);
            ASSERT_TRUE(s.ended.ok()) << what;
            EXPECT_EQ(s.lines, lines.size()) << what;
            EXPECT_EQ(s.first.clean_to, reference_clean_to(lines, 0, text.size())) << what;
            ASSERT_EQ(s.found, hint.has_value()) << what;
            if (!hint) continue;
            const std::size_t h = *hint, b = h > 0 ? h - 1 : 0;
            EXPECT_EQ(s.hint.index, h) << what;
            EXPECT_EQ(s.hint.start, lines[h].start) << what;
            EXPECT_EQ(s.hint.clean_to, reference_clean_to(lines, h, text.size())) << what;
            EXPECT_EQ(s.before_hint.index, b) << what;
            EXPECT_EQ(s.before_hint.start, lines[b].start) << what;
            EXPECT_EQ(s.before_hint.clean_to, reference_clean_to(lines, b, text.size())) << what;
        }
    }
}

// Skipping lines lands where a line-by-line reading puts each line's start
// (the text's end past the last), from any line, in chunks of every size.
TEST(SkipLines, LandsOnEachLinesStartFromAnyLine) {
    const std::string text = "a\r\nbb\n\r\n\rccc\r\r\ndddd";
    const std::vector<RefLine> lines = reference_lines(text);
    for (const std::size_t chunk : kChunks) {
        io::MemorySource source(text);
        for (std::size_t from = 0; from < lines.size(); ++from) {
            for (std::size_t count = 0; from + count <= lines.size() + 1; ++count) {
                std::uint64_t start = 0;
                ASSERT_VALUE(
                    start, text::skip_lines(
                               source, {lines[from].start, text.size(), codec::Form::latin1, chunk},
                               count));
                const std::size_t to = from + count;
                EXPECT_EQ(start, to < lines.size() ? lines[to].start : text.size())
                    << "from line " << from << ", " << count << " on, chunks of " << chunk;
            }
        }
    }
}

}  // namespace
