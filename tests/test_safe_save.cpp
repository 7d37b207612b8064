// The safe save and the existence test, branch by branch, on real files in
// a scratch folder, natively and under Wine. Each row of the table is one
// branch of the save, as the README's "Safe saving" table lists them: the
// faults that lead there, and what the branch leaves behind (old content
// whole or new content whole, a temp file or none, the error reported).
#include "fault_file_system.h"
#include "file_exists.h"
#include "io/byte_io.h"
#include "io/fingerprint.h"
#include "save/safe_save.h"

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
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::PathInfo;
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
const std::string kNew = "the new content: longer than the old one, so a rewrite that is not "
                         "truncated or put back would show\n";

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A scratch folder of the test's own, removed afterwards.
class Scratch {
public:
    Scratch() {
        std::random_device random;
        dir_ = fs::temp_directory_path() / ("quorvel-save-" + std::to_string(random()));
        fs::create_directories(dir_);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    fs::path operator/(const char* name) const { return dir_ / name; }
    // The names in the folder other than those given.
    std::set<std::string> others(std::set<std::string> known) const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = utf8(entry.path().filename());
            if (!known.count(name)) names.insert(name);
        }
        return names;
    }

private:
    fs::path dir_;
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
    SaveResult::Stage stage = SaveResult::Stage::ok;
    Left left = Left::new_content;
    Way way = Way::temp_file;
    bool temp_left = false;  // a temp file holding the whole new content stays
    bool backup_left = false;  // a backup holding the whole old content stays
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
    {.branch = "the target won't open in place", .faults = {refused(Op::open_in_place)},
     .stage = SaveResult::Stage::create, .left = Left::old_content, .way = Way::none,
     .reported = Op::open_in_place},
    {.branch = "the target can't be identified", .faults = {refused(Op::identify)},
     .stage = SaveResult::Stage::create, .left = Left::old_content, .way = Way::none,
     .reported = Op::identify},
    // Through a temp file.
    {.branch = "a temp file replaces a regular file with one link", .faults = {}},
    {.branch = "the temp file's write fails", .faults = {refused(Op::write_temp)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .reported = Op::write_temp},
    {.branch = "the temp file's write fails part-way", .faults = {refused(Op::write_temp, 2)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .reported = Op::write_temp},
    {.branch = "the writer throws while the temp file is written", .faults = {}, .writer_throws = true,
     .left = Left::old_content},
    {.branch = "a lock held elsewhere for a moment is waited for",
     .faults = {{Op::open_in_place, 1, 2, made(Made::locked)}}, .calls = {{Op::open_in_place, 3}}},
    {.branch = "a lock held elsewhere for longer: untouched",
     .faults = {{Op::open_in_place, 1, 0, made(Made::locked)}}, .stage = SaveResult::Stage::create,
     .left = Left::old_content, .way = Way::none, .reported = Op::open_in_place,
     .calls = {{Op::open_in_place, kTries}}},
    {.branch = "a first open refused otherwise is not tried again",
     .faults = {transient(Op::open_in_place, 1, 0)}, .stage = SaveResult::Stage::create,
     .left = Left::old_content, .way = Way::none, .reported = Op::open_in_place,
     .calls = {{Op::open_in_place, 1}}},
    {.branch = "the temp file can't be named: rewritten in place", .faults = {refused(Op::name_temp)},
     .way = Way::in_place},
    {.branch = "the temp file's close fails", .faults = {refused(Op::close_temp)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .reported = Op::close_temp},
    {.branch = "a replacement refused for a moment is tried again", .faults = {transient(Op::put_in_place, 1, 2)},
     .calls = {{Op::put_in_place, 3}}},
    {.branch = "a replacement that moved nothing gives way to a plain move", .faults = {put(PutStage::move_instead)},
     .calls = {{Op::move_over, 1}}},
    {.branch = "a replacement that freed the name: a move takes it", .faults = {put(PutStage::name_free)},
     .calls = {{Op::move_over, 1}}},
    {.branch = "a replacement that freed the name, and no move takes it: the temp file stays",
     .faults = {put(PutStage::name_free), refused(Op::move_over, 1, 0)},
     .stage = SaveResult::Stage::write, .left = Left::no_target, .temp_left = true,
     .reported = Op::move_over},
    {.branch = "a named temp file that won't go at once is removed on a retry",
     .faults = {refused(Op::close_temp), transient(Op::remove)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .reported = Op::close_temp,
     .calls = {{Op::remove, 2}}},
    // From a temp file to a rewrite in place.
    {.branch = "the real file behind the path can't be found", .faults = {refused(Op::real_path)},
     .way = Way::in_place},
    {.branch = "the folder takes no temp file", .faults = {refused(Op::create_temp)}, .way = Way::in_place},
    {.branch = "the temp file can't take the owner or mode", .faults = {refused(Op::take_owner)},
     .way = Way::in_place},
    {.branch = "the replacement is refused", .faults = {put(PutStage::refused)}, .way = Way::in_place},
    {.branch = "a replacement refused for longer than the retries", .faults = {transient(Op::put_in_place, 1, 0)},
     .way = Way::in_place, .calls = {{Op::put_in_place, kTries}}},
    {.branch = "neither a replacement nor a move works", .faults = {put(PutStage::move_instead), refused(Op::move_over, 1, 0)},
     .way = Way::in_place},
    {.branch = "a target closed for the replacement is opened again", .faults = {put(PutStage::refused)},
     .close_while_replacing = true, .way = Way::in_place, .calls = {{Op::open_in_place, 2}}},
    {.branch = "... after a moment", .faults = {put(PutStage::refused), transient(Op::open_in_place, 2)},
     .close_while_replacing = true, .way = Way::in_place, .calls = {{Op::open_in_place, 3}}},
    {.branch = "... or not at all: untouched",
     .faults = {put(PutStage::refused), refused(Op::open_in_place, 2, 0)},
     .close_while_replacing = true, .stage = SaveResult::Stage::create, .left = Left::old_content,
     .way = Way::none, .reported = Op::open_in_place},
    // In place.
    {.branch = "several links: rewritten in place", .faults = {}, .target = Target::hard_linked, .way = Way::in_place},
    {.branch = "a device is written as a stream", .faults = {}, .target = Target::device, .way = Way::in_place,
     .calls = {{Op::read, 0}}},
    {.branch = "in place, the old bytes can't be read: the file changed",
     .faults = {refused(Op::real_path), refused(Op::read_at)},
     .stage = SaveResult::Stage::changed, .left = Left::old_content, .way = Way::none},
    {.branch = "in place, the backup can't go beside the target: it goes to the temp folder",
     .faults = {refused(Op::real_path), refused(Op::create_backup)}, .way = Way::in_place,
     .calls = {{Op::create_backup, 2}, {Op::write_backup, 1}}},
    {.branch = "in place, no backup can be made anywhere: untouched",
     .faults = {refused(Op::real_path), refused(Op::create_backup, 1, 0)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .way = Way::none,
     .reported = Op::create_backup},
    {.branch = "in place, the backup's write fails beside and in the temp folder: untouched",
     .faults = {refused(Op::real_path), refused(Op::write_backup, 1, 0)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .way = Way::none,
     .reported = Op::write_backup, .calls = {{Op::create_backup, 2}}},
    {.branch = "in place, a write fails and the old bytes can't go back: the backup stays",
     .faults = {refused(Op::real_path), refused(Op::write_target, 2, 0)},
     .stage = SaveResult::Stage::write, .left = Left::torn_with_backup, .way = Way::in_place,
     .backup_left = true, .reported = Op::write_target},
    {.branch = "in place, a write fails part-way: the old bytes go back",
     .faults = {refused(Op::real_path), refused(Op::write_target, 2)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .way = Way::in_place,
     .reported = Op::write_target},
    {.branch = "in place, the writer throws: the old bytes go back", .faults = {refused(Op::real_path)},
     .writer_throws = true, .left = Left::old_content, .way = Way::in_place},
    {.branch = "in place, the truncation fails: the old bytes go back",
     .faults = {refused(Op::real_path), refused(Op::truncate)},
     .stage = SaveResult::Stage::write, .left = Left::old_content, .way = Way::in_place,
     .reported = Op::truncate},
    {.branch = "in place, the close fails", .faults = {refused(Op::real_path), refused(Op::close_target)},
     .stage = SaveResult::Stage::write, .left = Left::new_content, .way = Way::in_place,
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
        system.set_temp_folder(utf8(scratch / "tmp") + std::string(1, fs::path::preferred_separator));
        SaveResult result;
        if (row.writer_throws) {
            EXPECT_THROW(result = save::replace_file(path, writer(true), system), std::runtime_error);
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
        if (row.temp_left || row.backup_left) {
            ASSERT_EQ(others.size(), 1u);
            const std::string& name = *others.begin();
            EXPECT_EQ(read_file(scratch / name.c_str()), row.temp_left ? kNew : kOld);
            EXPECT_EQ(name.rfind("Info.plist.Quorvel-", 0), 0u) << name;
            EXPECT_EQ(name.substr(name.size() - 4), row.temp_left ? ".tmp" : ".bak");
        } else {
            EXPECT_TRUE(others.empty()) << *others.begin();
        }

        switch (row.way) {
        case Way::temp_file:
            EXPECT_GT(system.calls(Op::write_temp), 0);
            EXPECT_EQ(system.calls(Op::write_target), 0);
            break;
        case Way::in_place: EXPECT_GT(system.calls(Op::write_target), 0); break;
        case Way::none: EXPECT_EQ(system.calls(Op::write_target), 0); break;
        }
        for (const auto& [op, n] : row.calls) EXPECT_EQ(system.calls(op), n) << static_cast<int>(op);
    }
}

// The fingerprint a save checks the old content by: the same whatever the
// pieces it is taken in and whichever lanes the processor adds them in (the
// values are the sums' own, worked out apart from the code), and another
// for a changed byte or two words that change places.
TEST(Fingerprint, IsTheSumsOwnWhateverThePiecesAndTellsChangesAndMoves) {
    std::string bytes;
    for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 7 + 3) % 256);
    EXPECT_EQ(content::fingerprint(bytes), 0x472f9636c645d2cdULL);
    EXPECT_EQ(content::fingerprint(""), 0x232c07b49636af1dULL);
    EXPECT_EQ(content::fingerprint("abc"), 0x4c1b352f1d4de210ULL);
    for (const std::size_t piece : {1, 7, 63, 64, 65, 200}) {
        content::Fingerprint f;
        for (std::size_t at = 0; at < bytes.size(); at += piece) f.update(bytes.substr(at, piece));
        EXPECT_EQ(f.value(), 0x472f9636c645d2cdULL) << "pieces of " << piece;
    }
    std::string changed = bytes;
    changed[500] ^= 1;
    std::string moved = bytes;
    std::swap_ranges(moved.begin(), moved.begin() + 8, moved.begin() + 64);
    EXPECT_NE(content::fingerprint(changed), content::fingerprint(bytes));
    EXPECT_NE(content::fingerprint(moved), content::fingerprint(bytes));
}

// Small pieces are gathered, a large one goes straight through, and the
// sink gets every byte in the order it was put.
TEST(ByteIo, ABufferedSinkWritesALargePieceAfterWhatItGatheredBeforeIt) {
    struct Recorder final : io::ByteSink {
        std::error_code write(const char* data, std::size_t size) override {
            writes.emplace_back(data, size);
            return {};
        }
        std::vector<std::string> writes;
    } sink;
    const std::string large(io::BufferedSink::kSize, 'x');
    io::BufferedSink out(sink);
    ASSERT_FALSE(out.put("ab"));
    ASSERT_FALSE(out.put("c"));
    ASSERT_FALSE(out.put(large));
    ASSERT_FALSE(out.put("d"));
    ASSERT_FALSE(out.flush());
    EXPECT_TRUE((sink.writes == std::vector<std::string>{"abc", large, "d"}));
}

// A read lands at the place within a 64-byte line that its first byte has
// in the file, wherever the buffer was allocated, with a line of room before
// it and the whole read after it.
TEST(ByteIo, AReadBufferLandsAReadWhereItsBytesLieWithinALine) {
    constexpr std::size_t kLine = io::ReadBuffer::kLine;
    for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
        const io::ReadBuffer buffer(size);
        for (std::uint64_t offset = 0; offset < 3 * kLine; ++offset) {
            char* const at = buffer.landing(offset);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(at) % kLine, offset % kLine)
                << "offset " << offset;
            // Every byte of the room is the buffer's (the sanitizers check).
            std::memset(at - kLine, 'x', kLine + size);
        }
    }
}

TEST(SafeSave, RetriesPauseTenMillisecondsAndThenTwiceAsLongEachTime) {
    Scratch scratch;
    write_file(scratch / "Info.plist", kOld);
    seam::FaultyFileSystem system({transient(Op::put_in_place, 1, 0)});
    const SaveResult result = save::replace_file(utf8(scratch / "Info.plist"), writer(), system);
    EXPECT_EQ(result.stage, SaveResult::Stage::ok);
    EXPECT_EQ(system.pauses(), (std::vector<unsigned>{10, 20, 40, 80, 160}));
    EXPECT_EQ(read_file(scratch / "Info.plist"), kNew);
}

TEST(SafeSave, AMissingTargetIsRefusedAndNotCreated) {
    Scratch scratch;
    const SaveResult result = save::replace_file(utf8(scratch / "missing.plist"), writer());
    EXPECT_EQ(result.stage, SaveResult::Stage::create);
    EXPECT_TRUE(scratch.others({}).empty());
}

// The existence test's branches: a path's attributes, a link the system
// did not follow, and the folder search when the attributes can't be read.
TEST(FileExists, FollowsTheRuleForAttributesLinksAndTheFolderSearch) {
    Scratch scratch;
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
        {"a link held open by someone else", file,
         {says_link, {Op::probe_open, 1, 1, made(Made::sharing_violation)}}, true},
        {"a link that won't open", file, {says_link, refused(Op::probe_open)}, false},
        {"a link marked as a folder", file,
         {{Op::path_info, 1, 1, {}, PutStage::refused, true, link_to_folder}}, false},
        {"attributes absent", file, {{Op::path_info, 1, 1, made(Made::absent)}}, false},
        {"attributes refused, the search finds a file", file, {refused(Op::path_info)}, true},
        {"attributes refused, the search finds a folder", file,
         {refused(Op::path_info), {Op::find_entry, 1, 1, {}, PutStage::refused, true, folder}},
         false},
        {"attributes refused, the search finds nothing", file,
         {refused(Op::path_info), refused(Op::find_entry)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        seam::FaultyFileSystem system(c.faults);
        EXPECT_EQ(FileExists(c.path, system), c.exists);
    }
}

// Another process that changes the file between the load and the save: the
// save notices, when it opens the file, when it reads its old bytes, just
// before the new content takes its place, or in the file it replaced, and
// leaves the other writer's content as it is.
TEST(SafeSave, AFileChangedSinceItWasLoadedIsLeftWithTheOtherWritersContent) {
    const std::string theirs = "another writer's content, of another length\n";
    enum class When {
        never,
        before_the_save,
        while_writing,
        replaced_while_writing,
        other_bytes,  // the size and times the load saw, but not its bytes
        times_restored,  // rewritten at the same size, its last-write time set back
        replaced_at_the_last_moment,
        appended_at_the_last_moment,
    };
    struct Case {
        const char* what;
        When when;
        Target target;
        SaveResult::Stage stage;
    };
    const Case cases[] = {
        {"unchanged: saved", When::never, Target::single_link, SaveResult::Stage::ok},
        {"rewritten before the save", When::before_the_save, Target::single_link,
         SaveResult::Stage::changed},
        {"rewritten while the new content is written", When::while_writing, Target::single_link,
         SaveResult::Stage::changed},
        {"replaced by a new file while the new content is written", When::replaced_while_writing,
         Target::single_link, SaveResult::Stage::changed},
        {"other bytes than the load read", When::other_bytes, Target::single_link,
         SaveResult::Stage::changed},
        {"rewritten with its last-write time set back", When::times_restored, Target::single_link,
         SaveResult::Stage::changed},
        {"several links, rewritten with its last-write time set back", When::times_restored,
         Target::hard_linked, SaveResult::Stage::changed},
        {"replaced by a new file after the last check", When::replaced_at_the_last_moment,
         Target::single_link, SaveResult::Stage::changed},
        {"appended to after the last check", When::appended_at_the_last_moment,
         Target::single_link, SaveResult::Stage::changed},
        {"several links, rewritten before the save", When::before_the_save, Target::hard_linked,
         SaveResult::Stage::changed},
        {"several links, other bytes than the load read", When::other_bytes, Target::hard_linked,
         SaveResult::Stage::changed},
        {"several links, unchanged: saved", When::never, Target::hard_linked, SaveResult::Stage::ok},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Where the save lets go of the target before replacing it, it
        // reads nothing of it: its exclusive open kept out writers with a
        // mapping (Windows).
        if (c.when == When::other_bytes && c.target == Target::single_link &&
            !platform::file_system().keeps_target_open_while_replacing())
            continue;
        Scratch scratch;
        const fs::path target = scratch / "Info.plist";
        write_file(target, kOld);
        std::set<std::string> known = {"Info.plist"};
        if (c.target == Target::hard_linked) {
            fs::create_hard_link(target, scratch / "link.plist");
            known.insert("link.plist");
        }
        save::Version loaded;
        ASSERT_FALSE(platform::file_system().identify_path(utf8(target), loaded.file));
        loaded.fingerprint = content::fingerprint(c.when == When::other_bytes ? theirs : kOld);

        std::string expected = theirs;
        if (c.when == When::before_the_save) write_file(target, theirs);
        if (c.when == When::times_restored) {
            // Only the time the file's record changed tells.
            const fs::file_time_type written = fs::last_write_time(target);
            expected = std::string(kOld.size(), 'x');
            write_file(target, expected);
            fs::last_write_time(target, written);
        }
        const save::ContentWriter write = [&](io::ByteSink& sink, io::ByteSource& old) {
            if (c.when == When::while_writing) write_file(target, theirs);
            if (c.when == When::replaced_while_writing) {
                write_file(scratch / "theirs.tmp", theirs);
                fs::rename(scratch / "theirs.tmp", target);
            }
            return writer()(sink, old);
        };
        seam::FaultyFileSystem system({});
        system.before_put([&] {
            if (c.when == When::replaced_at_the_last_moment) {
                write_file(scratch / "theirs.tmp", theirs);
                fs::rename(scratch / "theirs.tmp", target);
            }
            if (c.when == When::appended_at_the_last_moment) {
                std::ofstream(target, std::ios::binary | std::ios::app) << theirs;
                expected = kOld + theirs;
            }
        });
        const SaveResult result = save::replace_file(utf8(target), write, system, &loaded);
        EXPECT_EQ(result.stage, c.stage);
        if (c.when == When::never) expected = kNew;
        if (c.when == When::other_bytes) expected = kOld;
        EXPECT_EQ(read_file(target), expected);
        EXPECT_TRUE(scratch.others(known).empty()) << *scratch.others(known).begin();
    }
}
