// The rules the platform layer shares between the systems: the names of the
// save's own files beside a target, and the trim of a system's error text.
#include "platform/error_text_trim.h"
#include "platform/temp_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

using platform::NameCase;

// A name the save makes is one it knows again as its own, by the same
// suffix, under the rule of either kind of folder.
TEST(TempNames, AreKnownAgainByTheirSuffix) {
    EXPECT_EQ(platform::final_suffix(platform::TempKind::content), ".tmp");
    EXPECT_EQ(platform::final_suffix(platform::TempKind::backup), ".bak");
    EXPECT_EQ(platform::temp_name("Info.plist", "a1B2c3", ".tmp"), "Info.plist.Quorvel-a1B2c3.tmp");
    for (const NameCase names : {NameCase::exact, NameCase::ignored}) {
        for (const std::string_view suffix :
             {platform::kContentSuffix, platform::kBackupSuffix, platform::kPartSuffix,
              platform::kReplacedSuffix}) {
            for (const std::uint64_t bits : {std::uint64_t{0}, std::uint64_t{0x9E3779B97F4A7C15},
                                             ~std::uint64_t{0}}) {
                const std::string name =
                    platform::temp_name("Info.plist", platform::temp_tag(bits, names), suffix);
                SCOPED_TRACE(name);
                EXPECT_EQ(platform::own_suffix(name, "Info.plist", names), suffix);
                EXPECT_EQ(platform::own_suffix(name, "Info.plist", NameCase::ignored), suffix);
            }
        }
    }
}

// Six letters and digits, the same for the same bits; small letters only
// where names ignore case, so no two tags name one file there.
TEST(TempNames, TagsAreSixLettersAndDigitsInTheFoldersCase) {
    struct Case {
        std::uint64_t bits;
        NameCase names;
        const char* tag;
    };
    const Case cases[] = {
        {0, NameCase::exact, "000000"},
        {0, NameCase::ignored, "000000"},
        {9, NameCase::exact, "900000"},
        {10, NameCase::exact, "a00000"},
        {35, NameCase::ignored, "z00000"},
        {36, NameCase::ignored, "010000"},
        {36, NameCase::exact, "A00000"},
        {61, NameCase::exact, "Z00000"},
        {62, NameCase::exact, "010000"},
        {62 * 62 * 62 * 62 * 62 * 61ull, NameCase::exact, "00000Z"},
        // Only the low digits make the tag; the rest of the bits are dropped.
        {36ull * 36 * 36 * 36 * 36 * 36, NameCase::ignored, "000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(platform::temp_tag(c.bits, c.names), c.tag);
    }
    std::uint64_t bits = 1;
    for (int i = 0; i < 64; ++i, bits = bits * 0x9E3779B97F4A7C15ull + 1) {
        const std::string tag = platform::temp_tag(bits, NameCase::ignored);
        ASSERT_EQ(tag.size(), platform::kTagLength);
        for (const char c : tag)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << tag;
    }
}

// What is the save's own for the target "Info.plist", and what is not.
TEST(TempNames, OwnFilesAreTheTargetsNameTheInfixATagAndAKnownSuffix) {
    struct Case {
        const char* entry;
        std::string_view exact;    // the suffix where names keep case
        std::string_view ignored;  // where they don't
    };
    const Case cases[] = {
        {"Info.plist.Quorvel-a1B2c3.tmp", ".tmp", ".tmp"},
        {"Info.plist.Quorvel-d4E5f6.part", ".part", ".part"},
        {"Info.plist.Quorvel-g7H8i9.old", ".old", ".old"},
        {"Info.plist.Quorvel-j0K1l2.bak", ".bak", ".bak"},
        {"Info.plist.Quorvel-ZZZZZZ.tmp", ".tmp", ".tmp"},
        // Case: another spelling of the target, the infix or the suffix is
        // the same name only where the folder ignores case.
        {"INFO.PLIST.Quorvel-a1B2c3.tmp", "", ".tmp"},
        {"Info.plist.QUORVEL-a1B2c3.tmp", "", ".tmp"},
        {"Info.plist.Quorvel-a1B2c3.BAK", "", ".bak"},
        // Not the save's own.
        {"Info.plist", "", ""},
        {"Info.plist.bak", "", ""},
        {"Info.plist.Quorvel-", "", ""},
        {"Info.plist.Quorvel-a1B2c3", "", ""},
        {"Info.plist.Quorvel-a1B2.tmp", "", ""},
        {"Info.plist.Quorvel-a1B2c3d.tmp", "", ""},
        {"Info.plist.Quorvel-a1_2c3.tmp", "", ""},
        {"Info.plist.Quorvel-a1B2c\xC3\xA9.tmp", "", ""},
        {"Info.plist.Quorvel-a1B2c3.tmp.txt", "", ""},
        {"Info.plist.Quorvel-a1B2c3.txt", "", ""},
        {"Info.plist.Quorvel-a1B2c3.tm", "", ""},
        {"Info.plist.Other-a1B2c3.tmp", "", ""},
        {"Other.plist.Quorvel-a1B2c3.tmp", "", ""},
        {"XInfo.plist.Quorvel-a1B2c3.tmp", "", ""},
        {"Info.plistX.Quorvel-a1B2c3.tmp", "", ""},
        {"Info.Quorvel-a1B2c3.tmp", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(platform::own_suffix(c.entry, "Info.plist", NameCase::exact), c.exact);
        EXPECT_EQ(platform::own_suffix(c.entry, "Info.plist", NameCase::ignored), c.ignored);
        // What follows the name is judged the same way on its own.
        const std::string_view entry(c.entry);
        if (entry.size() >= 10 && (entry.substr(0, 10) == "Info.plist" ||
                                   entry.substr(0, 10) == "INFO.PLIST")) {
            EXPECT_EQ(platform::own_suffix_after_name(entry.substr(10), NameCase::ignored),
                      c.ignored);
        }
    }
}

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
