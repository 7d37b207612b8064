// The fingerprint of a file's bytes (io/fingerprint.h): XXH3's values,
// whatever the pieces it is taken in, and the edits of the same size that it
// must tell.
#include "io/fingerprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace {

// The bytes (i * 7 + 3) mod 256, for i below `size`.
std::string pattern(std::size_t size) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes += static_cast<char>((i * 7 + 3) % 256);
    return bytes;
}

}  // namespace

// The fingerprint a save checks the old content by is XXH3's 64-bit hash:
// the library's own values (the same on every processor and byte order),
// at lengths that take each of its paths, whatever the pieces it is taken
// in.
TEST(Fingerprint, IsXxh3WhateverThePieces) {
    EXPECT_EQ(io::fingerprint(""), 0x2d06800538d394c2ULL);
    EXPECT_EQ(io::fingerprint("abc"), 0x78af5f94892f3950ULL);
    const struct {
        std::size_t size;
        std::uint64_t value;
    } known[] = {
        {16, 0xb8c859b0f030b585ULL},   {100, 0xb5937857f0d78c9fULL},
        {200, 0x746cd0025327bf5bULL},  {1000, 0x6c4f14bd97bd9e82ULL},
        {5000, 0x799aaddd7339581dULL}, {20000, 0xa354c180a98d3853ULL},
    };
    for (const auto& [size, value] : known) {
        const std::string bytes = pattern(size);
        EXPECT_EQ(io::fingerprint(bytes), value) << size << " bytes";
        for (const std::size_t piece : {1, 7, 63, 64, 65, 200, 256, 1024, 4096}) {
            io::Fingerprint f;
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                f.update(std::string_view(bytes).substr(at, piece));
            f.update({});
            EXPECT_EQ(f.value(), value) << size << " bytes in pieces of " << piece;
            EXPECT_EQ(f.size(), size);
        }
    }
    io::Fingerprint empty;
    EXPECT_EQ(empty.value(), 0x2d06800538d394c2ULL);
    EXPECT_EQ(empty.size(), 0u);
}

// A fingerprint moved part way carries on where it was, and so does one
// moved into; taking the value changes nothing.
TEST(Fingerprint, MovesWithWhatItHasTaken) {
    const std::string bytes = pattern(5000);
    io::Fingerprint first;
    first.update(std::string_view(bytes).substr(0, 1500));
    EXPECT_EQ(first.value(), io::fingerprint(std::string_view(bytes).substr(0, 1500)));
    io::Fingerprint second(std::move(first));
    second.update(std::string_view(bytes).substr(1500, 1500));
    io::Fingerprint third;
    third.update("other bytes");
    third = std::move(second);
    third.update(std::string_view(bytes).substr(3000));
    EXPECT_EQ(third.value(), 0x799aaddd7339581dULL);
    EXPECT_EQ(third.size(), 5000u);
}

namespace {

// A property list of about 10 KB whose first string ends at byte 539, so
// that the 'r' of its "</string>" lies 512 bytes after the 'T' of "UTF-8"
// at byte 31.
std::string ten_kb_list() {
    std::string list =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n\t<key>Description</key>\n\t<string>";
    const std::string_view words = "Settings of the program, kept as text. ";
    for (std::size_t i = 0; list.size() < 539; ++i) list += words[i % words.size()];
    list += "</string>\n";
    for (int i = 0; list.size() < 10 * 1024 - 20; ++i) {
        const std::string n = std::to_string(i);
        list += "\t<key>Item " + n + "</key>\n\t<string>Value " + n + "</string>\n";
    }
    return list + "</dict>\n</plist>\n";
}

}  // namespace

// Edits that keep the size change the fingerprint: a flipped bit, two words
// that change places, and edits that cancel out in a sum of words and a sum
// of those sums (two changes of a letter's case 512 bytes apart, in the same
// place of a 64-byte block; +1, -2 and +1 on the same byte of three
// consecutive 64-byte blocks).
TEST(Fingerprint, TellsEditsThatKeepTheSize) {
    const std::string list = ten_kb_list();
    ASSERT_EQ(list.substr(29, 7), "\"UTF-8\"");
    ASSERT_EQ(list.substr(539, 9), "</string>");
    const struct {
        const char* edit;
        void (*apply)(std::string&);
    } rows[] = {
        {"a bit flipped", [](std::string& s) { s[500] ^= 1; }},
        {"two words swapped",
         [](std::string& s) { std::swap_ranges(s.begin(), s.begin() + 8, s.begin() + 64); }},
        {"UTF to UtF and </string> to </stRing>",
         [](std::string& s) {
             s[31] = 't';
             s[543] = 'R';
         }},
        {"+1, -2, +1 a block apart",
         [](std::string& s) {
             s[1000] = static_cast<char>(s[1000] + 1);
             s[1064] = static_cast<char>(s[1064] - 2);
             s[1128] = static_cast<char>(s[1128] + 1);
         }},
    };
    const std::uint64_t before = io::fingerprint(list);
    for (const auto& row : rows) {
        std::string edited = list;
        row.apply(edited);
        ASSERT_EQ(edited.size(), list.size());
        ASSERT_NE(edited, list) << row.edit;
        EXPECT_NE(io::fingerprint(edited), before) << row.edit;
    }
}
