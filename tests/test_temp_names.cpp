// The rules shared between the systems: the names of the save's own files
// beside a target.
#include "save/own_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

// How a name of the save's own is spelled: the target's name (its first
// 200 bytes), the infix, the tag and the suffix.
TEST(TempNames, AreTheNameTheInfixATagAndASuffix) {
    EXPECT_EQ(save::final_suffix(platform::TempKind::content), ".tmp");
    EXPECT_EQ(save::final_suffix(platform::TempKind::backup), ".bak");
    EXPECT_EQ(save::temp_name("Info.plist", "a1b2c3", ".tmp"), "Info.plist.Quorvel-a1b2c3.tmp");
    const std::string long_name(300, 'n');
    EXPECT_EQ(save::temp_name(long_name, "a1b2c3", ".bak"),
              std::string(200, 'n') + ".Quorvel-a1b2c3.bak");
}

// Six digits and small letters, the same for the same bits on every
// system: no two tags differ in case alone, so none name one file where
// names ignore case.
TEST(TempNames, TagsAreSixDigitsAndSmallLetters) {
    struct Case {
        std::uint64_t bits;
        const char* tag;
    };
    const Case cases[] = {
        {0, "000000"},
        {9, "900000"},
        {10, "a00000"},
        {35, "z00000"},
        {36, "010000"},
        {36ull * 36 * 36 * 36 * 36 * 35, "00000z"},
        // Only the low digits make the tag; the rest of the bits are dropped.
        {36ull * 36 * 36 * 36 * 36 * 36, "000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        EXPECT_EQ(save::temp_tag(c.bits), c.tag);
    }
    std::uint64_t bits = 1;
    for (int i = 0; i < 64; ++i, bits = bits * 0x9E3779B97F4A7C15ull + 1) {
        const std::string tag = save::temp_tag(bits);
        ASSERT_EQ(tag.size(), save::kTagLength);
        for (const char c : tag)
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << tag;
    }
}

// The names a target's own files take beside it are made from the whole
// name alone: the same on every system, in any folder that holds the
// target, also mounted again or copied; another for another target (also
// one whose name shares its first 200 bytes) or the next of a kind. In the
// system's temp folder they are made from the target's whole path, so that
// targets of one name in two folders take two names there.
TEST(OwnNames, AreTheWholeNamesBesideATargetAndTheWholePathsAway) {
    const save::OwnNames beside = save::OwnNames::beside("Info.plist");
    const std::string name = beside.nth(0, save::kBackupSuffix);
    // Pinned, so that every system and byte order makes the same name.
    EXPECT_EQ(name, "Info.plist.Quorvel-8lnb5d.bak");
    EXPECT_EQ(beside.target(), "Info.plist");
    EXPECT_EQ(save::OwnNames::beside("Info.plist").nth(0, save::kBackupSuffix), name);
    const std::string a(250, 'a');
    const std::string b = std::string(200, 'a') + "b";
    const std::string others[] = {
        beside.nth(1, save::kBackupSuffix),
        save::OwnNames::beside("info.plist").nth(0, save::kBackupSuffix),
        save::OwnNames::away("/work/app/", "Info.plist").nth(0, save::kBackupSuffix),
    };
    for (const std::string& other : others) EXPECT_NE(other, name);
    EXPECT_NE(save::OwnNames::beside(a).nth(0, save::kContentSuffix),
              save::OwnNames::beside(b).nth(0, save::kContentSuffix));
    // The suffix is spelled out; the tag is the same for each kind.
    EXPECT_EQ(beside.nth(0, save::kContentSuffix), name.substr(0, name.size() - 4) + ".tmp");
    // Away, the path decides, as its full form gives it.
    const save::OwnNames away = save::OwnNames::away("/work/app/", "Info.plist");
    EXPECT_EQ(away.target(), "Info.plist");
    EXPECT_EQ(away.nth(0, save::kBackupSuffix),
              save::OwnNames::away("/work/app/../app/", "Info.plist").nth(0, save::kBackupSuffix));
    EXPECT_NE(away.nth(0, save::kBackupSuffix),
              save::OwnNames::away("/work/other/", "Info.plist").nth(0, save::kBackupSuffix));
}
