// The command-line rule of the Windows program: separators, quoted
// stretches, no escape character, empty pairs at the start of an argument.
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Arguments = std::vector<std::u16string>;

TEST(CommandLine, SplitsByQuorvelsOwnRule) {
    struct Case {
        std::u16string line;
        Arguments arguments;
    };
    const Case cases[] = {
        {u"", {}},
        {u"Quorvel.exe", {u"Quorvel.exe"}},
        {u"Quorvel.exe Info.plist", {u"Quorvel.exe", u"Info.plist"}},
        // Any run of characters 1 to 32 separates, tabs and controls too.
        {u"  Quorvel.exe \t\x01\x1F a  b ", {u"Quorvel.exe", u"a", u"b"}},
        {u"\"C:\\Program Files\\Quorvel.exe\" \"My App\\Info.plist\"",
         {u"C:\\Program Files\\Quorvel.exe", u"My App\\Info.plist"}},
        // Touching stretches join and their quotes go.
        {u"q a\"b c\"d", {u"q", u"ab cd"}},
        // No escape character: a backslash before a quote is an ordinary one.
        {u"q \"a\\\" b", {u"q", u"a\\", u"b"}},
        {u"q C:\\dir\\ x", {u"q", u"C:\\dir\\", u"x"}},
        // An unclosed stretch runs to the end of the line.
        {u"q \"a b", {u"q", u"a b"}},
        // Empty pairs at the start of an argument are skipped.
        {u"q \"\" Info.plist", {u"q", u"Info.plist"}},
        {u"q \"\"\"\" \"\" x", {u"q", u"x"}},
        {u"q \"\"x", {u"q", u"x"}},
        {u"q \"\"", {u"q"}},
        // Inside an argument an empty pair is just an empty stretch.
        {u"q a\"\"b", {u"q", u"ab"}},
        // An empty pair that isn't at an argument's start still makes one.
        {u"q \" \"", {u"q", u" "}},
        // Characters above 32, and beyond ASCII, are ordinary.
        {u"q \u00e9\u4e2d\U0001F600", {u"q", u"\u00e9\u4e2d\U0001F600"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.line.begin(), c.line.end()));
        EXPECT_EQ(command_line::split(c.line), c.arguments);
    }
}
