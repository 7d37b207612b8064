// The existence test for the insertion file (run/file_exists.h), branch by
// branch, on real files in a scratch folder with faults injected into the
// primitives it asks, natively and under Wine.
#include "fault_file_system.h"
#include "file_bytes.h"
#include "run/file_exists.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PathInfo;
using platform::PutStage;
using seam::Fault;
using seam::made;
using seam::Made;
using seam::Op;
using test_support::utf8;
using test_support::write_file;

Fault refused(Op op) { return {op}; }

}  // namespace

// The existence test's branches: a path's attributes, a link the system
// did not follow, and the folder search when the attributes can't be read.
TEST(FileExists, FollowsTheRuleForAttributesLinksAndTheFolderSearch) {
    test_support::TempFolder scratch("exists");
    write_file(scratch / "file.txt", "x");
    fs::create_directory(scratch / "sub");
    const std::string file = utf8(scratch / "file.txt");
    const PathInfo link{.directory = false, .reparse_point = true};
    const PathInfo link_to_folder{.directory = true, .reparse_point = true};
    const PathInfo folder{.directory = true};
    const Fault says_link{Op::path_info, 1, 1, {}, PutStage::refused, true, link};
    struct Case {
        const char* branch;
        std::string path;
        std::vector<Fault> faults;
        bool exists;
    };
    const Case cases[] = {
        {"a file", file, {}, true},
        {"a folder", utf8(scratch / "sub"), {}, false},
        {"nothing there", utf8(scratch / "missing.txt"), {}, false},
        {"a missing folder on the way", utf8(scratch / "no" / "file.txt"), {}, false},
        {"an empty path", "", {}, false},
        {"a link that opens", file, {says_link}, true},
        {"a link held open by someone else",
         file,
         {says_link, {Op::probe_open, 1, 1, made(Made::sharing_violation)}},
         true},
        {"a link that won't open", file, {says_link, refused(Op::probe_open)}, false},
        {"a link marked as a folder",
         file,
         {{Op::path_info, 1, 1, {}, PutStage::refused, true, link_to_folder}},
         false},
        {"attributes absent", file, {{Op::path_info, 1, 1, made(Made::absent)}}, false},
        {"attributes refused, the search finds a file", file, {refused(Op::path_info)}, true},
        {"attributes refused, the search finds a folder",
         file,
         {refused(Op::path_info), {Op::find_entry, 1, 1, {}, PutStage::refused, true, folder}},
         false},
        {"attributes refused, the search finds nothing",
         file,
         {refused(Op::path_info), refused(Op::find_entry)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        seam::FaultyFileSystem system(c.faults);
        EXPECT_EQ(FileExists(c.path, system), c.exists);
    }
}
