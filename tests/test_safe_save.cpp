// The safe save, branch by branch, on real files in a scratch folder,
// natively and under Wine. Each row of the table is one branch of the save,
// as "What each branch leaves" in docs/safe-save.md lists them: the faults
// that lead there, and what the branch leaves behind (old content whole or
// new content whole, a temp file or none, the error reported).
#include "fault_file_system.h"
#include "file_bytes.h"
#include "io/byte_io.h"
#include "io/fingerprint.h"
#include "platform/paths.h"
#include "save/own_names.h"
#include "save/repair.h"
#include "save/safe_save.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PutStage;
using save::SaveResult;
using seam::Fault;
using seam::made;
using seam::Made;
using seam::Op;

#if defined(_WIN32)
const char* const kDevice = "NUL";
#else
const char* const kDevice = "/dev/null";
#endif

const std::string kOld = "old content, long enough to be cut short by a part-way write\n";
const std::string kNew =
    "the new content: longer than the old one, so a rewrite that is not "
    "truncated or put back would show\n";

using test_support::read_file;
using test_support::utf8;
using test_support::write_file;

// A scratch folder of the test's own, removed afterwards.
class Scratch : public test_support::TempFolder {
public:
    Scratch() : TempFolder("save") {}
};

// The new content, in two writes so that a save can fail between them; or
// the first half and then a throw.
save::ContentWriter writer(bool throws = false) {
    return [throws](io::ByteSink& sink, io::ByteSource&) -> std::error_code {
        const std::size_t half = kNew.size() / 2;
        if (const std::error_code error = sink.write(kNew.data(), half)) return error;
        if (throws) throw std::runtime_error("the writer gave up");
        return sink.write(kNew.data() + half, kNew.size() - half);
    };
}

enum class Target { single_link, hard_linked, device };
enum class Left { old_content, new_content, no_target, torn_with_backup };
enum class Way { temp_file, in_place, none };

struct Row {
    const char* branch;
    std::vector<Fault> faults;
    // What the save meets.
    Target target = Target::single_link;
    bool close_while_replacing = false;
    bool writer_throws = false;
    // What it leaves.
    save::SaveStage stage = save::SaveStage::ok;
    Left left = Left::new_content;
    Way way = Way::temp_file;
    bool temp_left = false;        // a temp file holding the whole new content stays
    bool backup_left = false;      // a backup holding the whole old content stays
    bool old_left = false;         // the file a replacement moved away stays, with the old content
    std::optional<Op> reported{};  // the error reported is that fault's
    std::vector<std::pair<Op, int>> calls{};
};

constexpr int kTries = 6;  // the first call and five retries

Fault refused(Op op, int nth = 1, int times = 1) { return {op, nth, times}; }
Fault transient(Op op, int nth = 1, int times = 1) {
    return {op, nth, times, made(Made::transient)};
}
Fault put(PutStage result) { return {Op::put_in_place, 1, 1, made(Made::refused), result}; }

const Row kRows[] = {
    // The target itself.
    {.branch = "the target won't open in place",
     .faults = {refused(Op::open_in_place)},
     .stage = save::SaveStage::create,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::open_in_place},
    {.branch = "the target can't be identified",
     .faults = {refused(Op::identify)},
     .stage = save::SaveStage::create,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::identify},
    // Through a temp file.
    {.branch = "a temp file replaces a regular file with one link", .faults = {}},
    {.branch = "the temp file's write fails",
     .faults = {refused(Op::write_temp)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .reported = Op::write_temp},
    {.branch = "the temp file's write fails part-way",
     .faults = {refused(Op::write_temp, 2)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .reported = Op::write_temp},
    {.branch = "the writer throws while the temp file is written",
     .faults = {},
     .writer_throws = true,
     .left = Left::old_content},
    {.branch = "a lock held elsewhere for a moment is waited for",
     .faults = {{Op::open_in_place, 1, 2, made(Made::locked)}},
     .calls = {{Op::open_in_place, 3}}},
    {.branch = "a lock held elsewhere for longer: untouched",
     .faults = {{Op::open_in_place, 1, 0, made(Made::locked)}},
     .stage = save::SaveStage::create,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::open_in_place,
     .calls = {{Op::open_in_place, kTries}}},
    {.branch = "a first open refused otherwise is not tried again",
     .faults = {transient(Op::open_in_place, 1, 0)},
     .stage = save::SaveStage::create,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::open_in_place,
     .calls = {{Op::open_in_place, 1}}},
    {.branch = "the temp file can't be named: rewritten in place",
     .faults = {refused(Op::name_temp)},
     .way = Way::in_place},
    {.branch = "the temp file can't be flushed to the device",
     .faults = {refused(Op::flush_temp)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .reported = Op::flush_temp,
     .calls = {{Op::name_temp, 0}}},
    {.branch = "the folder can't be flushed after the replacement: the new content stays, reported",
     .faults = {refused(Op::flush_folder)},
     .stage = save::SaveStage::write,
     .reported = Op::flush_folder},
    {.branch = "the temp file's close fails",
     .faults = {refused(Op::close_temp)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .reported = Op::close_temp},
    {.branch = "a file system without an exchange: the temp file renamed over the target",
     .faults = {{Op::put_in_place, 1, 0, made(Made::unsupported)}},
     .calls = {{Op::rename_over, 1}, {Op::write_target, 0}, {Op::flush_folder, 1}}},
    {.branch = "... the rename refused: rewritten in place",
     .faults = {{Op::put_in_place, 1, 0, made(Made::unsupported)}, refused(Op::rename_over, 1, 0)},
     .way = Way::in_place},
    {.branch = "... the folder can't be flushed after the rename: the new content stays, reported",
     .faults = {{Op::put_in_place, 1, 0, made(Made::unsupported)}, refused(Op::flush_folder)},
     .stage = save::SaveStage::write,
     .reported = Op::flush_folder},
    {.branch = "a replacement refused for a moment is tried again",
     .faults = {transient(Op::put_in_place, 1, 2)},
     .calls = {{Op::put_in_place, 3}}},
    {.branch = "a replacement that freed the name: a move takes it",
     .faults = {put(PutStage::name_free)},
     .calls = {{Op::move_over, 1}}},
    {.branch = "... after a scanner let go of the new file",
     .faults = {put(PutStage::name_free), transient(Op::move_over, 1, 6)},
     .calls = {{Op::move_over, 7}}},
    {.branch =
         "a replacement that freed the name, and the new file can't take it: the old goes back",
     .faults = {put(PutStage::name_free), refused(Op::move_over, 1, 1)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .reported = Op::move_over,
     .calls = {{Op::move_over, 2}}},
    {.branch = "... nor the old one: both stay for the next run, the name free",
     .faults = {put(PutStage::name_free), refused(Op::move_over, 1, 0)},
     .stage = save::SaveStage::write,
     .left = Left::no_target,
     .temp_left = true,
     .old_left = true,
     .reported = Op::move_over},
    {.branch = "a named temp file that won't go at once is removed on a retry",
     .faults = {refused(Op::close_temp), transient(Op::remove)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .reported = Op::close_temp,
     .calls = {{Op::remove, 2}}},
    // From a temp file to a rewrite in place.
    {.branch = "the real file behind the path can't be found",
     .faults = {refused(Op::real_path)},
     .way = Way::in_place},
    {.branch = "the folder takes no temp file",
     .faults = {refused(Op::create_temp)},
     .way = Way::in_place},
    {.branch = "the temp file can't take the owner or mode",
     .faults = {refused(Op::take_owner)},
     .way = Way::in_place},
    {.branch = "the replacement is refused",
     .faults = {put(PutStage::refused)},
     .way = Way::in_place},
    {.branch = "a replacement refused for longer than the retries",
     .faults = {transient(Op::put_in_place, 1, 0)},
     .way = Way::in_place,
     .calls = {{Op::put_in_place, kTries}}},
    {.branch = "a target closed for the replacement is opened again",
     .faults = {put(PutStage::refused)},
     .close_while_replacing = true,
     .way = Way::in_place,
     .calls = {{Op::open_in_place, 2}}},
    {.branch = "... after a moment",
     .faults = {put(PutStage::refused), transient(Op::open_in_place, 2)},
     .close_while_replacing = true,
     .way = Way::in_place,
     .calls = {{Op::open_in_place, 3}}},
    {.branch = "... or not at all: untouched",
     .faults = {put(PutStage::refused), refused(Op::open_in_place, 2, 0)},
     .close_while_replacing = true,
     .stage = save::SaveStage::create,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::open_in_place},
    // In place.
    {.branch = "several links: rewritten in place",
     .faults = {},
     .target = Target::hard_linked,
     .way = Way::in_place},
    {.branch = "a device is written as a stream",
     .faults = {},
     .target = Target::device,
     .way = Way::in_place,
     .calls = {{Op::read_at, 0}}},
    {.branch = "in place, the old bytes can't be read: the file changed",
     .faults = {refused(Op::real_path), refused(Op::read_at)},
     .stage = save::SaveStage::changed,
     .left = Left::old_content,
     .way = Way::none},
    {.branch = "in place, the backup can't go beside the target: it goes to the temp folder",
     .faults = {refused(Op::real_path), refused(Op::create_backup)},
     .way = Way::in_place,
     .calls = {{Op::create_backup, 2}, {Op::write_backup, 3}}},
    {.branch = "in place, no backup can be made anywhere: untouched",
     .faults = {refused(Op::real_path), refused(Op::create_backup, 1, 0)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::create_backup},
    {.branch = "in place, the backup's write fails beside and in the temp folder: untouched",
     .faults = {refused(Op::real_path), refused(Op::write_backup, 1, 0)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::write_backup,
     .calls = {{Op::create_backup, 2}}},
    {.branch = "in place, a write fails and the old bytes can't go back: the backup stays",
     .faults = {refused(Op::real_path), refused(Op::write_target, 1, 0)},
     .stage = save::SaveStage::write,
     .left = Left::torn_with_backup,
     .way = Way::in_place,
     .backup_left = true,
     .reported = Op::write_target},
    {.branch = "in place, a write fails: the old bytes go back",
     .faults = {refused(Op::real_path), refused(Op::write_target, 1)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .way = Way::in_place,
     .reported = Op::write_target},
    {.branch = "in place, the writer throws while the backup's record is made: untouched",
     .faults = {refused(Op::real_path)},
     .writer_throws = true,
     .left = Left::old_content,
     .way = Way::none},
    {.branch = "in place, the truncation fails: the old bytes go back",
     .faults = {refused(Op::real_path), refused(Op::truncate)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .way = Way::in_place,
     .reported = Op::truncate},
    {.branch =
         "in place, the backup can't be flushed beside the target: it goes to the temp folder",
     .faults = {refused(Op::real_path), refused(Op::flush_backup)},
     .way = Way::in_place,
     .calls = {{Op::create_backup, 2}, {Op::flush_backup, 2}}},
    {.branch = "in place, the backup's name can't be flushed beside the target: the temp folder",
     .faults = {refused(Op::real_path), refused(Op::flush_folder)},
     .way = Way::in_place,
     .calls = {{Op::create_backup, 2}}},
    {.branch = "in place, no backup can be flushed anywhere: untouched",
     .faults = {refused(Op::real_path), refused(Op::flush_backup, 1, 0)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .way = Way::none,
     .reported = Op::flush_backup},
    {.branch = "in place, the target can't be flushed: the old bytes go back",
     .faults = {refused(Op::real_path), refused(Op::flush_target)},
     .stage = save::SaveStage::write,
     .left = Left::old_content,
     .way = Way::in_place,
     .reported = Op::flush_target,
     .calls = {{Op::flush_target, 2}}},
    {.branch = "in place, the target can't be flushed, nor the old bytes: the backup stays",
     .faults = {refused(Op::real_path), refused(Op::flush_target, 1, 0)},
     .stage = save::SaveStage::write,
     .left = Left::torn_with_backup,
     .way = Way::in_place,
     .backup_left = true,
     .reported = Op::flush_target},
    {.branch = "in place, the close fails",
     .faults = {refused(Op::real_path), refused(Op::close_target)},
     .stage = save::SaveStage::write,
     .left = Left::new_content,
     .way = Way::in_place,
     .reported = Op::close_target},
};

}  // namespace

TEST(SafeSave, EachBranchLeavesTheOldOrTheNewContentWholeAndNoStrayTempFile) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.branch);
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        const fs::path link = scratch / "link.plist";
        std::string path = utf8(target);
        std::set<std::string> known = {"Info.plist"};
        switch (row.target) {
        case Target::single_link: write_file(target, kOld); break;
        case Target::hard_linked:
            write_file(target, kOld);
            fs::create_hard_link(target, link);
            known.insert("link.plist");
            break;
        case Target::device: path = kDevice; break;
        }

        seam::FaultyFileSystem system(row.faults);
        if (row.close_while_replacing) system.close_target_while_replacing();
        // Backups that can't go beside the target go here.
        fs::create_directory(scratch / "tmp");
        known.insert("tmp");
        system.set_temp_folder(utf8(scratch / "tmp") +
                               std::string(1, fs::path::preferred_separator));
        SaveResult result;
        if (row.writer_throws) {
            EXPECT_THROW(result = save::replace_file(path, writer(true), system),
                         std::runtime_error);
        } else {
            result = save::replace_file(path, writer(), system);
        }

        EXPECT_EQ(result.stage, row.stage);
        if (row.reported) {
            const auto f = std::find_if(row.faults.begin(), row.faults.end(),
                                        [&](const Fault& f) { return f.op == *row.reported; });
            ASSERT_NE(f, row.faults.end());
            EXPECT_EQ(result.code, f->error);
        } else if (!row.writer_throws) {
            EXPECT_FALSE(result.code) << result.code.message();
        }

        if (row.target != Target::device) {
            switch (row.left) {
            case Left::old_content: EXPECT_EQ(read_file(target), kOld); break;
            case Left::new_content: EXPECT_EQ(read_file(target), kNew); break;
            case Left::no_target: EXPECT_FALSE(fs::exists(target)); break;
            case Left::torn_with_backup: break;
            }
            if (row.target == Target::hard_linked) {
                EXPECT_EQ(read_file(link), read_file(target));
            }
        }

        const std::set<std::string> others = scratch.others(known);
        EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
        // What stays, by suffix: the new content in a temp file, the old
        // in a kept replaced file, and at the start of a backup.
        std::set<std::string> suffixes;
        for (const std::string& name : others) {
            EXPECT_EQ(name.rfind("Info.plist.Quorvel-", 0), 0u) << name;
            const std::string suffix = name.substr(name.size() - 4);
            suffixes.insert(suffix);
            const std::string bytes = read_file(scratch / name.c_str());
            if (suffix == ".bak")
                EXPECT_EQ(bytes.substr(0, kOld.size()), kOld) << name;
            else
                EXPECT_EQ(bytes, suffix == ".tmp" ? kNew : kOld) << name;
        }
        std::set<std::string> expected;
        if (row.temp_left) expected.insert(".tmp");
        if (row.old_left) expected.insert(".old");
        if (row.backup_left) expected.insert(".bak");
        EXPECT_EQ(suffixes, expected);

        switch (row.way) {
        case Way::temp_file:
            EXPECT_GT(system.calls(Op::write_temp), 0);
            EXPECT_EQ(system.calls(Op::write_target), 0);
            break;
        case Way::in_place: EXPECT_GT(system.calls(Op::write_target), 0); break;
        case Way::none: EXPECT_EQ(system.calls(Op::write_target), 0); break;
        }
        for (const auto& [op, n] : row.calls)
            EXPECT_EQ(system.calls(op), n) << static_cast<int>(op);
    }
}

TEST(SafeSave, RetriesPauseTenMillisecondsAndThenTwiceAsLongEachTime) {
    Scratch scratch;
    write_file(scratch / "Info.plist", kOld);
    seam::FaultyFileSystem system({transient(Op::put_in_place, 1, 0)});
    const SaveResult result = save::replace_file(utf8(scratch / "Info.plist"), writer(), system);
    EXPECT_EQ(result.stage, save::SaveStage::ok);
    EXPECT_EQ(system.pauses(), (std::vector<unsigned>{10, 20, 40, 80, 160}));
    EXPECT_EQ(read_file(scratch / "Info.plist"), kNew);
}

TEST(SafeSave, AMissingTargetIsRefusedAndNotCreated) {
    Scratch scratch;
    const SaveResult result = save::replace_file(utf8(scratch / "missing.plist"), writer());
    EXPECT_EQ(result.stage, save::SaveStage::create);
    EXPECT_TRUE(scratch.others({}).empty());
}

// A run's repair finds the target's folder and its save works there,
// without resolving the path or opening the folder again, also where the
// file was replaced meanwhile; where the name came to lie in another
// folder (the folder moved, and a new one with a new file took its name),
// the save finds that file's folder afresh, and the moved folder's file is
// left as it is. (Windows holds a folder by its path: the new one.)
TEST(SafeSave, ARunsSaveTakesOverTheFolderItsRepairFound) {
#if defined(_WIN32)
    const int afresh = 1;
#else
    const int afresh = 2;
#endif
    struct Case {
        const char* meanwhile;
        void (*act)(const fs::path& folder);
        int resolutions;  // real_path and open_folder calls of the whole run
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, 1},
        {"the file replaced",
         [](const fs::path& folder) {
             write_file(folder / "theirs.tmp", kOld);
             fs::rename(folder / "theirs.tmp", folder / "Info.plist");
         },
         1},
        {"the folder moved, another in its place",
         [](const fs::path& folder) {
             fs::rename(folder, folder.parent_path() / "moved");
             fs::create_directory(folder);
             write_file(folder / "Info.plist", kOld);
         },
         afresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meanwhile);
        Scratch scratch;
        const fs::path folder_path = scratch / "a";
        fs::create_directory(folder_path);
        const fs::path target = folder_path / "Info.plist";
        write_file(target, kOld);
        seam::FaultyFileSystem system({});
        save::TargetFolder folder(system);
        ASSERT_FALSE(save::recover(utf8(target), folder).code);
        c.act(folder_path);
        const SaveResult result = save::replace_file(utf8(target), writer(), folder);
        EXPECT_EQ(result.stage, save::SaveStage::ok);
        EXPECT_EQ(read_file(target), kNew);
        EXPECT_EQ(system.calls(Op::real_path), c.resolutions);
        // And the repair's look into the temp folder.
        EXPECT_EQ(system.calls(Op::open_folder), c.resolutions + 1);
        std::set<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(scratch.dir()))
            names.insert(utf8(entry.path().lexically_relative(scratch.dir())));
        const fs::path moved = scratch / "moved" / "Info.plist";
        if (fs::exists(moved)) {
            EXPECT_EQ(read_file(moved), kOld);
            names.erase(utf8(fs::path("moved") / "Info.plist"));
            names.erase("moved");
        }
        EXPECT_EQ(names, (std::set<std::string>{"a", utf8(fs::path("a") / "Info.plist")}));
    }
}

namespace {

// What another writer puts in the file: of another length, or of the old
// content's.
const std::string kTheirs = "another writer's content, of another length\n";
const std::string kTheirsSameSize(kOld.size(), 'x');

// What another writer does to the target.
void rewrite(const fs::path& target) { write_file(target, kTheirs); }
void replace(const fs::path& target) {
    const fs::path theirs = target.parent_path() / "theirs.tmp";
    write_file(theirs, kTheirs);
    fs::rename(theirs, target);
}
// The same size, and the last-write time set back: only the time the
// file's record changed, or its bytes, tell.
void rewrite_and_restore_time(const fs::path& target) {
    const fs::file_time_type written = fs::last_write_time(target);
    write_file(target, kTheirsSameSize);
    fs::last_write_time(target, written);
}
void append(const fs::path& target) {
    std::ofstream(target, std::ios::binary | std::ios::app) << kTheirs;
}
void make_owner_only(const fs::path& target) {
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
}
void link(const fs::path& target) {
    fs::create_hard_link(target, target.parent_path() / "theirs.plist");
}
// The file moved, a link to it put at its name.
void move_and_symlink(const fs::path& target) {
    fs::rename(target, target.parent_path() / "moved.plist");
    fs::create_symlink("moved.plist", target);
}

// When the other writer acts.
enum class Moment {
    never,
    before_the_save,
    while_writing,  // while the new content is written
    // After the last check of the path, before the replacement: only the
    // file replaced, checked by its record and its bytes, can tell.
    at_the_last_moment,
    // In place, once the backup is on the device, before the first write.
    after_the_backup,
};

}  // namespace

// Another process that changes the file between the load and the save: the
// save notices, when it opens the file, when it reads its old bytes, just
// before the new content takes its place, or in the file it replaced, and
// leaves the other writer's content as it is.
TEST(SafeSave, AFileChangedSinceItWasLoadedIsLeftWithTheOtherWritersContent) {
    struct Case {
        const char* what;
        Target target = Target::single_link;
        std::string loaded = kOld;  // the bytes the load read
        // What another writer does to the file, when, and a name it puts
        // beside the file.
        Moment when = Moment::never;
        void (*change)(const fs::path& target) = nullptr;
        const char* beside = nullptr;
        // Not tried where the save lets go of the target before replacing
        // it (Windows): the rows say why.
        bool not_on_windows = false;
        // What is left: the save's verdict, the file's bytes, and what else
        // of the other writer's change stays.
        save::SaveStage stage = save::SaveStage::changed;
        std::string left = kTheirs;
        void (*check)(const fs::path& target) = nullptr;
        // A change the last check of the path sees names no temp file.
        bool no_temp_named = false;
        // The file system has no exchange: the temp file is renamed over
        // the target once the path is checked again, and the last moment
        // is just before that check.
        bool no_exchange = false;
    };
    const Case cases[] = {
        {.what = "unchanged: saved", .stage = save::SaveStage::ok, .left = kNew},
        {.what = "rewritten before the save", .when = Moment::before_the_save, .change = rewrite},
        {.what = "rewritten while the new content is written",
         .when = Moment::while_writing,
         .change = rewrite,
         .no_temp_named = true},
        {.what = "replaced by a new file while the new content is written",
         .when = Moment::while_writing,
         .change = replace,
         .no_temp_named = true},
        // Where the save lets go of the target before replacing it, it
        // reads nothing of it: its exclusive open kept out writers with a
        // mapping.
        {.what = "other bytes than the load read",
         .loaded = kTheirs,
         .not_on_windows = true,
         .left = kOld},
        {.what = "rewritten with its last-write time set back",
         .when = Moment::before_the_save,
         .change = rewrite_and_restore_time,
         .left = kTheirsSameSize,
         .no_temp_named = true},
        {.what = "several links, rewritten with its last-write time set back",
         .target = Target::hard_linked,
         .when = Moment::before_the_save,
         .change = rewrite_and_restore_time,
         .left = kTheirsSameSize,
         .no_temp_named = true},
        {.what = "replaced by a new file after the last check",
         .when = Moment::at_the_last_moment,
         .change = replace},
        {.what = "appended to after the last check",
         .when = Moment::at_the_last_moment,
         .change = append,
         .left = kOld + kTheirs},
        {.what = "several links, rewritten before the save",
         .target = Target::hard_linked,
         .when = Moment::before_the_save,
         .change = rewrite},
        {.what = "several links, other bytes than the load read",
         .target = Target::hard_linked,
         .loaded = kTheirs,
         .left = kOld},
        {.what = "several links, unchanged: saved",
         .target = Target::hard_linked,
         .stage = save::SaveStage::ok,
         .left = kNew},
        {.what = "rewritten after the last check, its last-write time set back",
         .when = Moment::at_the_last_moment,
         .change = rewrite_and_restore_time,
         .left = kTheirsSameSize},
        // Modes, and links made by anyone, are POSIX's; and on Windows no
        // other process can write a file that the rewrite in place holds.
        {.what = "its mode changed after the last check",
         .when = Moment::at_the_last_moment,
         .change = make_owner_only,
         .not_on_windows = true,
         .left = kOld,
         .check =
             [](const fs::path& target) {
                 EXPECT_EQ(fs::status(target).permissions(),
                           fs::perms::owner_read | fs::perms::owner_write);
             }},
        {.what = "a second link made after the last check",
         .when = Moment::at_the_last_moment,
         .change = link,
         .beside = "theirs.plist",
         .not_on_windows = true,
         .left = kOld,
         .check =
             [](const fs::path& target) {
                 EXPECT_TRUE(fs::equivalent(target, target.parent_path() / "theirs.plist"));
             }},
        {.what = "a symbolic link put in its place after the last check",
         .when = Moment::at_the_last_moment,
         .change = move_and_symlink,
         .beside = "moved.plist",
         .not_on_windows = true,
         .left = kOld,
         .check = [](const fs::path& target) { EXPECT_TRUE(fs::is_symlink(target)); }},
        {.what = "no exchange, unchanged: saved",
         .stage = save::SaveStage::ok,
         .left = kNew,
         .no_exchange = true},
        {.what = "no exchange, rewritten while the new content is written",
         .when = Moment::while_writing,
         .change = rewrite,
         .no_temp_named = true,
         .no_exchange = true},
        {.what = "no exchange, replaced by a new file before the rename",
         .when = Moment::at_the_last_moment,
         .change = replace,
         .no_exchange = true},
        {.what = "no exchange, rewritten before the rename, its last-write time set back",
         .when = Moment::at_the_last_moment,
         .change = rewrite_and_restore_time,
         .left = kTheirsSameSize,
         .no_exchange = true},
        {.what = "several links, rewritten after the backup, its last-write time set back",
         .target = Target::hard_linked,
         .when = Moment::after_the_backup,
         .change = rewrite_and_restore_time,
         .not_on_windows = true,
         .left = kTheirsSameSize},
    };
    const bool windows = !platform::file_system().keeps_target_open_while_replacing();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.not_on_windows && windows) continue;
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        std::set<std::string> known = {"Info.plist"};
        if (c.beside) known.insert(c.beside);
        if (c.target == Target::hard_linked) {
            fs::create_hard_link(target, scratch / "link.plist");
            known.insert("link.plist");
        }
        io::Version loaded;
        ASSERT_TRUE(seam::identify_file(utf8(target), loaded.file));
        loaded.fingerprint = io::fingerprint(c.loaded);

        const auto act = [&](Moment now) {
            if (c.when == now) c.change(target);
        };
        act(Moment::before_the_save);
        const save::ContentWriter write = [&](io::ByteSink& sink, io::ByteSource& old) {
            act(Moment::while_writing);
            return writer()(sink, old);
        };
        std::vector<Fault> faults;
        if (c.no_exchange) faults.push_back({Op::put_in_place, 1, 0, made(Made::unsupported)});
        seam::FaultyFileSystem system(faults);
        if (c.no_exchange)
            system.before_first(Op::put_in_place, [&] { act(Moment::at_the_last_moment); });
        else
            system.before_put([&] { act(Moment::at_the_last_moment); });
        system.before_first(Op::flush_folder, [&] { act(Moment::after_the_backup); });
        const SaveResult result = save::replace_file(utf8(target), write, system, &loaded);

        EXPECT_EQ(result.stage, c.stage);
        EXPECT_EQ(read_file(target), c.left);
        if (c.no_temp_named) {
            EXPECT_EQ(system.calls(Op::name_temp), 0);
        }
        if (c.check) c.check(target);
        EXPECT_TRUE(scratch.others(known).empty()) << *scratch.others(known).begin();
    }
}

namespace {

// A save of `target` through primitives with `faults` that stop at call
// `stop` (no call from there on reaches the files, as after a kill), then
// the next run's repair, which must succeed; a backup that can't go beside
// the target goes to `temp_folder` (the system's, where empty). The
// target's content after the repair, which must be the old or the new
// one; none where the whole save ran.
std::optional<std::string> cut_off_then_repaired(const fs::path& target, int stop,
                                                 const std::string& temp_folder,
                                                 std::vector<Fault> faults = {}) {
    seam::FaultyFileSystem cut(std::move(faults));
    cut.set_temp_folder(temp_folder);
    cut.stop_at(stop);
    (void)save::replace_file(utf8(target), writer(), cut);
    if (!cut.stopped()) return std::nullopt;
    seam::FaultyFileSystem next({});
    next.set_temp_folder(temp_folder);
    const save::RepairResult repair = save::recover(utf8(target), next);
    EXPECT_FALSE(repair.code) << repair.code.message() << " " << repair.kept;
    const std::string now = read_file(target);
    EXPECT_TRUE(now == kOld || now == kNew) << now;
    return now;
}

}  // namespace

// A replacement that moved the old file away and could not move the new
// one in at once (Windows' error 1177, a scanner holding the new file for a
// moment), stopped at each of its steps in turn (no call from there on
// reaches the files, as after a kill): the next run's repair leaves the old
// or the new content at the name, and nothing beside it.
TEST(SafeSave, AReplacementCutOffBetweenItsMovesLeavesWhatTheNextRunRepairs) {
    int stops = 0;
    for (int stop = 1;; ++stop) {
        SCOPED_TRACE("stopped before call " + std::to_string(stop));
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        if (!cut_off_then_repaired(target, stop, {},
                                   {put(PutStage::name_free), transient(Op::move_over, 1, 2)}))
            break;  // the whole save ran
        ++stops;
        EXPECT_TRUE(scratch.others({"Info.plist"}).empty())
            << *scratch.others({"Info.plist"}).begin();
    }
    EXPECT_GT(stops, 5);
}

// A rewrite in place reads its target back, once flushed, before its
// backup goes: another writer's bytes there, or the old bytes again, end
// the save as overwritten, naming the backup that keeps the old content,
// which stays.
TEST(SafeSave, ARewriteInPlaceThatReadsBackAnythingButTheNewContentKeepsItsBackup) {
    if (!platform::file_system().keeps_target_open_while_replacing())
        GTEST_SKIP() << "no other process can write a file that a rewrite in place holds here";
    struct Case {
        const char* what;
        std::string written;
    };
    const Case cases[] = {{"another writer's bytes", kTheirs}, {"the old bytes again", kOld}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        fs::create_hard_link(target, scratch / "link.plist");
        seam::FaultyFileSystem system({});
        // Once the rewrite has ended the file, before its flush and the
        // read-back (the first flush is of the file made as long as the new
        // content).
        system.before_call(Op::flush_target, 2, [&] { write_file(target, c.written); });
        const SaveResult result = save::replace_file(utf8(target), writer(), system);
        EXPECT_EQ(result.stage, save::SaveStage::overwritten);
        EXPECT_EQ(read_file(target), c.written);
        ASSERT_FALSE(result.kept.empty());
        EXPECT_EQ(read_file(fs::path(result.kept)).substr(0, kOld.size()), kOld);
        EXPECT_EQ(scratch.others({"Info.plist", "link.plist"}),
                  std::set<std::string>{utf8(fs::path(result.kept).filename())});
    }
}

// A file that comes to one of the save's own names just before the save
// names its temp file or backup there is never written over: the save
// takes the next name, and the file stays.
TEST(SafeSave, AFileThatComesToATempFilesNameJustBeforeItIsNamedStays) {
    struct Case {
        const char* what;
        bool hard_linked;
        std::string_view suffix;
    };
    const Case cases[] = {{"the new content's", false, save::kContentSuffix},
                          {"a rewrite's backup", true, save::kBackupSuffix}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        std::set<std::string> known = {"Info.plist"};
        if (c.hard_linked) {
            fs::create_hard_link(target, scratch / "link.plist");
            known.insert("link.plist");
        }
        const std::string taken = save::OwnNames::beside("Info.plist").nth(0, c.suffix);
        seam::FaultyFileSystem system({});
        system.before_first(Op::name_temp, [&] { write_file(scratch / taken, kTheirs); });
        const SaveResult result = save::replace_file(utf8(target), writer(), system);
        EXPECT_EQ(result.stage, save::SaveStage::ok);
        EXPECT_EQ(read_file(target), kNew);
        EXPECT_EQ(read_file(scratch / taken), kTheirs);
        EXPECT_EQ(scratch.others(known), std::set<std::string>{taken});
    }
}

// A rewrite in place stopped at each of its calls in turn (no call from
// there on reaches the files, as after a kill), in a folder whose path is
// longer than the 260 characters of a short Windows path: the next run's
// repair finds its backup there, as the save put it beside the path, and
// leaves the old or the new content, on both links, with nothing beside it.
TEST(SafeSave, ARewriteInPlaceCutOffInALongPathLeavesWhatTheNextRunRepairs) {
    int stops = 0;
    for (int stop = 1;; ++stop) {
        SCOPED_TRACE("stopped before call " + std::to_string(stop));
        Scratch scratch;
        const fs::path folder = scratch / std::string(120, 'a') / std::string(120, 'b');
        fs::create_directories(folder);
        const fs::path target = folder / "Info.plist";
        ASSERT_GT(utf8(target).size(), 260u);
        write_file(target, kOld);
        fs::create_hard_link(target, folder / "link.plist");
        fs::create_directory(scratch / "tmp");
        const std::string temp_folder =
            utf8(scratch / "tmp") + std::string(1, fs::path::preferred_separator);
        const std::optional<std::string> now = cut_off_then_repaired(target, stop, temp_folder);
        if (!now) break;  // the whole save ran
        ++stops;
        EXPECT_EQ(read_file(folder / "link.plist"), *now);
        // Nothing at any of the save's own names (looked up one by one: the
        // run-time's folder listing takes no path this long).
        const save::OwnNames own = save::OwnNames::beside("Info.plist");
        for (const std::string_view suffix :
             {save::kPartSuffix, save::kContentSuffix, save::kBackupSuffix, save::kReplacedSuffix})
            for (int nth = 0; nth < save::kOwnNames; ++nth) {
                const std::ifstream at(folder / own.nth(nth, suffix));
                EXPECT_FALSE(at.is_open()) << own.nth(nth, suffix);
            }
        EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
    }
    EXPECT_GT(stops, 10);
}

// Where a file stands at the first of the save's own names of a kind, the
// save takes the next: the kept name of a replacement (Windows keeps the
// replaced file there), so that the file is still replaced through its temp
// file; and a backup's, where each of them is taken beside the target, the
// system's temp folder, where the next run's repair looks too, so that a
// rewrite cut off at any call is put right by it. The files at the names
// stay as they were.
TEST(SafeSave, NamesTakenByOtherFilesSendTheSaveOnlyWhereTheNextRunLooks) {
    const save::OwnNames own = save::OwnNames::beside("Info.plist");
    {
        SCOPED_TRACE("the first kept name taken");
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        const std::string taken = own.nth(0, save::kReplacedSuffix);
        write_file(scratch / taken, kTheirs);
        seam::FaultyFileSystem system({});
        const SaveResult result = save::replace_file(utf8(target), writer(), system);
        EXPECT_EQ(result.stage, save::SaveStage::ok);
        EXPECT_EQ(read_file(target), kNew);
        EXPECT_EQ(system.calls(Op::write_target), 0);
        EXPECT_EQ(read_file(scratch / taken), kTheirs);
        EXPECT_EQ(scratch.others({"Info.plist"}), std::set<std::string>{taken});
    }
    int stops = 0;
    for (int stop = 1;; ++stop) {
        SCOPED_TRACE("every backup name taken beside, stopped before call " + std::to_string(stop));
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        fs::create_hard_link(target, scratch / "link.plist");
        std::set<std::string> known = {"Info.plist", "link.plist"};
        for (int nth = 0; nth < save::kOwnNames; ++nth) {
            write_file(scratch / own.nth(nth, save::kBackupSuffix), kTheirs);
            known.insert(own.nth(nth, save::kBackupSuffix));
        }
        fs::create_directory(scratch / "tmp");
        known.insert("tmp");
        const std::string temp_folder =
            utf8(scratch / "tmp") + std::string(1, fs::path::preferred_separator);
        const std::optional<std::string> now = cut_off_then_repaired(target, stop, temp_folder);
        if (!now) break;  // the whole save ran
        ++stops;
        EXPECT_EQ(read_file(scratch / "link.plist"), *now);
        EXPECT_EQ(scratch.others(known), std::set<std::string>{});
        EXPECT_TRUE(fs::is_empty(scratch / "tmp"));
        for (int nth = 0; nth < save::kOwnNames; ++nth)
            EXPECT_EQ(read_file(scratch / own.nth(nth, save::kBackupSuffix)), kTheirs);
    }
    EXPECT_GT(stops, 10);
}
