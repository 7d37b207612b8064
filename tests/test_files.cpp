// A file's version (platform/files.h): which records of a file tell that
// another process changed it, the same on every system.
#include "platform/files.h"

#include <gtest/gtest.h>

// Which records tell another version of a file: every field of it, and for
// a file the save itself moved from its name, every field but the change
// time, which the move set.
TEST(FileVersion, IsTheWholeRecordAndAMovedFileKeepsAllButItsChangeTime) {
    platform::FileInfo then;
    then.regular = true;
    then.links = 1;
    then.size = 100;
    then.user = 1000;
    then.group = 1000;
    then.mode = 0644;
    then.device = 7;
    then.inode = 42;
    then.modified = 1'000'000;
    then.changed = 2'000'000;
    const struct {
        const char* field;
        void (*change)(platform::FileInfo&);
    } rows[] = {
        {"regular", [](platform::FileInfo& i) { i.regular = false; }},
        {"links", [](platform::FileInfo& i) { ++i.links; }},
        {"size", [](platform::FileInfo& i) { ++i.size; }},
        {"user", [](platform::FileInfo& i) { ++i.user; }},
        {"group", [](platform::FileInfo& i) { ++i.group; }},
        {"mode", [](platform::FileInfo& i) { i.mode = 0600; }},
        {"device", [](platform::FileInfo& i) { ++i.device; }},
        {"inode", [](platform::FileInfo& i) { ++i.inode; }},
        {"last-write time", [](platform::FileInfo& i) { ++i.modified; }},
    };
    EXPECT_TRUE(platform::same_version(then, then));
    for (const auto& row : rows) {
        platform::FileInfo now = then;
        row.change(now);
        EXPECT_FALSE(platform::same_version(then, now)) << row.field;
        EXPECT_FALSE(platform::same_version_but_moved(then, now)) << row.field;
    }
    platform::FileInfo moved = then;
    ++moved.changed;
    EXPECT_FALSE(platform::same_version(then, moved));
    EXPECT_TRUE(platform::same_version_but_moved(then, moved));
}
