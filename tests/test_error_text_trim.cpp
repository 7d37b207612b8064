// The trim of a system's error text (platform/error_text_trim.h), which
// both systems share.
#include "platform/error_text_trim.h"

#include <gtest/gtest.h>

TEST(ErrorTextTrim, DropsTrailingSpacesLineBreaksAndFullStopsOnly) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {"Access is denied.\r\n", "Access is denied"},
        {"No such file or directory", "No such file or directory"},
        {"Ends in dots...  \t", "Ends in dots"},
        {" \r\n. ", ""},
        {"Inner. Full stops stay.", "Inner. Full stops stay"},
        {"  Leading spaces stay", "  Leading spaces stay"},
        // The last bytes of a character beyond ASCII are not spaces.
        {"Zugriff verweigert: \xC3\xA4\xC2\xA0", "Zugriff verweigert: \xC3\xA4\xC2\xA0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(platform::trimmed_error_text(c.text), c.trimmed);
    }
}
