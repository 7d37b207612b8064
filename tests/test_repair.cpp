// The next run's repair, case by case, on real files in a scratch folder,
// natively and under Wine: what a save that is gone left beside its target
// is put right, and only that; the backup's record and the judgement of a
// rewrite that was cut off.
#include "answer.h"
#include "fault_file_system.h"
#include "file_bytes.h"
#include "io/fingerprint.h"
#include "platform/paths.h"
#include "save/backup_record.h"
#include "save/own_names.h"
#include "save/repair.h"
#include "string_sink.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using save::BackupRecord;
using save::kBlock;
using save::Rewrite;
using seam::Fault;
using seam::made;
using seam::Made;
using seam::Op;

// Old and new content of a few blocks: the new one differs from the third
// block on and is longer, as a patch near the end makes it.
const std::string kOld = std::string(2 * kBlock, 'a') + std::string(kBlock / 2, 'o') + "</plist>\n";
const std::string kNew = std::string(2 * kBlock, 'a') + std::string(kBlock / 2, 'o') +
                         std::string(kBlock, 'n') + "</plist>\n";
// A rewrite cut off after its first three blocks: new bytes, then old ones.
const std::string kTorn =
    kNew.substr(0, 3 * kBlock) + kOld.substr(std::min(kOld.size(), 3 * kBlock));

using test_support::read_file;
using test_support::utf8;
using test_support::write_file;

Fault refused(Op op, int nth = 1, int times = 1) { return {op, nth, times, made(Made::refused)}; }

// A backup of a rewrite of the target `info` describes, called `name`,
// from `old` to `fresh`, as a save makes it: the old bytes, the new
// content's block hashes and the record; `record` is that record.
std::string backup_of(const platform::FileInfo& info, const std::string& name,
                      const std::string& old, const std::string& fresh, BackupRecord& record) {
    record.device = info.device;
    record.inode = info.inode;
    record.user = info.user;
    record.group = info.group;
    record.name = name;
    record.old_size = old.size();
    record.old_hash = io::fingerprint(old);
    test_support::StringSink hashes;
    save::BlockHashes blocks(hashes);
    EXPECT_FALSE(blocks.write(fresh.data(), fresh.size()));
    const save::NewContent made = test_support::expect_value(blocks.finish());
    record.new_size = made.size;
    record.blocks_hash = made.blocks_hash;
    return old + hashes.out + save::encode_record(record);
}

std::string backup_of(const platform::FileInfo& info, const std::string& name,
                      const std::string& old, const std::string& fresh) {
    BackupRecord record;
    return backup_of(info, name, old, fresh, record);
}

// A scratch folder with a target, held open as the repair's folder is, so
// that the names of the save's own files in it can be made.
class Scratch : public test_support::TempFolder {
public:
    Scratch() : TempFolder("repair"), temp_("repair-temp") {
        folder_ = test_support::expect_value(platform::file_system().open_folder(utf8(dir() / "")));
    }
    ~Scratch() { platform::file_system().close_folder(folder_); }
    const platform::Folder& folder() const { return folder_; }
    fs::path target() const { return dir() / "Info.plist"; }
    // The `nth` of the save's own names with `suffix` for the target.
    std::string own(std::string_view suffix, int nth = 0) const {
        return save::OwnNames::beside("Info.plist").nth(nth, suffix);
    }
    // The system's temp folder, as the cases' primitives give it, and the
    // names of the target's own files there.
    const test_support::TempFolder& temp() const { return temp_; }
    std::string away(std::string_view suffix, int nth = 0) const {
        return save::OwnNames::away(utf8(dir() / ""), "Info.plist").nth(nth, suffix);
    }
    // What the load sees of the target now.
    platform::FileInfo info() const {
        platform::FileInfo info;
        EXPECT_TRUE(seam::identify_file(utf8(target()), info));
        return info;
    }
    // A backup of the target's rewrite from `old` to `fresh`, as a save
    // makes it, at the own name `entry`.
    void backup(const std::string& entry, const std::string& old = kOld,
                const std::string& fresh = kNew, const std::string& name = "Info.plist") const {
        write_file(dir() / entry, backup_of(info(), name, old, fresh));
    }
    // The same, changed by `change` after it was made.
    void backup(const std::string& entry, const std::function<void(std::string&)>& change) const {
        std::string bytes = backup_of(info(), "Info.plist", kOld, kNew);
        change(bytes);
        write_file(dir() / entry, bytes);
    }

private:
    test_support::TempFolder temp_;
    platform::Folder folder_;
};

// What of a file changes hands.
enum class Hands { both, owner, group };

// Gives the file at `path` to user and group 65534, as a file another user
// made, or only its owner or its group.
void give_away(const fs::path& path, Hands hands = Hands::both) {
#if !defined(_WIN32)
    const uid_t user = hands == Hands::group ? static_cast<uid_t>(-1) : 65534;
    const gid_t group = hands == Hands::owner ? static_cast<gid_t>(-1) : 65534;
    EXPECT_EQ(::chown(utf8(path).c_str(), user, group), 0);
#else
    (void)path;
    (void)hands;
#endif
}

// What another file than the one `info` describes would be, by its inode.
platform::FileInfo another_file(platform::FileInfo info) {
    info.inode += 1;
    return info;
}

#if !defined(_WIN32)
// Makes a socket at `entry` in the scratch's folder, as a server that is
// gone leaves it: bound, and closed. Bound through the folder's descriptor,
// so that the address is short whatever the folder's path.
void make_socket(const Scratch& scratch, const std::string& entry) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path =
        "/proc/self/fd/" + std::to_string(scratch.folder().native) + "/" + entry;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}
#endif

bool running_as_root() {
#if defined(_WIN32)
    return false;
#else
    return ::geteuid() == 0;
#endif
}

}  // namespace

// A record is read back as written, and nothing else is taken for one: a
// file that carries none of a record's marks is none, and one that carries
// them but fails a check (cut short, a byte changed) is a damaged one,
// which may still be a target's backup.
TEST(BackupRecord, IsReadBackWholeAndNothingElseIsTakenForOne) {
    test_support::TempFolder scratch("record");
    platform::FileSystem& real = platform::file_system();
    platform::FileInfo info;
    info.device = 7;
    info.inode = 42;
    info.user = 1000;
    info.group = 100;
    BackupRecord record;
    const std::string whole = backup_of(info, "Info.plist", kOld, kNew, record);
    using save::RecordFound;
    struct Case {
        const char* what;
        std::string bytes;
        RecordFound found = RecordFound::none;
    };
    const auto changed = [&](std::size_t at) {
        return whole.substr(0, at) + char(whole[at] ^ 1) + whole.substr(at + 1);
    };
    const std::size_t hashes = (kNew.size() + kBlock - 1) / kBlock * 8;
    std::vector<Case> files = {
        {"whole", whole, RecordFound::whole},
        // The old content's hash is the repair's to check.
        {"an old byte changed", changed(3), RecordFound::whole},
        {"empty", ""},
        {"the old bytes alone", kOld},
        {"the old bytes and the block hashes, the record cut off",
         whole.substr(0, kOld.size() + hashes)},
        {"zeros", std::string(whole.size(), '\0')},
        {"cut short by a byte", whole.substr(0, whole.size() - 1), RecordFound::damaged},
        {"a byte more", whole + "x", RecordFound::damaged},
        {"the old bytes and an end mark", kOld + "QRVLEND1", RecordFound::damaged},
    };
    // A block hash, the record, its tail.
    for (std::size_t at :
         {kOld.size(), kOld.size() + 9, whole.size() - 70, whole.size() - 20, whole.size() - 1})
        files.push_back({"a byte of the record changed", changed(at), RecordFound::damaged});
    for (const auto& [what, bytes, expected] : files) {
        SCOPED_TRACE(std::string(what));
        const fs::path path = scratch.dir() / "backup";
        write_file(path, bytes);
        platform::ReadResult read = real.open_to_read(utf8(path), UINT64_MAX);
        ASSERT_EQ(read.stage, platform::ReadStage::ok);
        const save::ReadRecord found = save::read_record(real, read.file, read.read.size);
        (void)real.close(read.file);
        EXPECT_EQ(found.found, expected);
        if (found.found == RecordFound::whole) {
            const BackupRecord& back = found.record;
            EXPECT_TRUE(back.names(info, "Info.plist"));
            EXPECT_EQ(back.old_size, kOld.size());
            EXPECT_EQ(back.old_hash, io::fingerprint(kOld));
            EXPECT_EQ(back.new_size, kNew.size());
            EXPECT_EQ(back.blocks_hash, record.blocks_hash);
        }
    }
}

// What a rewrite in place left in its target: each block old or new (cut
// off, at a block's end, before or after the end was set), exactly the new
// content (finished), or anything else (another writer's).
TEST(BackupRecord, JudgesWhatARewriteLeftBlockByBlock) {
    test_support::TempFolder scratch("judge");
    platform::FileSystem& real = platform::file_system();
    const std::string shorter = std::string(2 * kBlock, 'a') + "short\n";
    // Made by appending: GCC's -Wrestrict warns, wrongly, of the operator+
    // of these strings in the table below when MinGW builds it.
    std::string byte_changed = kOld;
    byte_changed[0] = 'A';
    std::string old_then_new = kOld;
    old_then_new.append(kNew, kOld.size());
    std::string past_end_changed = shorter + kNew.substr(shorter.size());
    past_end_changed[shorter.size() + 1] ^= 1;
    std::string put_back_not_ended = kOld;
    put_back_not_ended.resize(3 * kBlock, '\0');
    put_back_not_ended += kNew.substr(3 * kBlock);
    struct Case {
        const char* what;
        std::string old, fresh, target;
        Rewrite verdict;
    };
    const Case cases[] = {
        {"not begun", kOld, kNew, kOld, Rewrite::interrupted},
        {"cut off after a block", kOld, kNew, kNew.substr(0, kBlock) + kOld.substr(kBlock),
         Rewrite::interrupted},
        {"cut off in the last old block", kOld, kNew, kTorn, Rewrite::interrupted},
        {"all written, not yet ended", kNew, shorter, shorter + kNew.substr(shorter.size()),
         Rewrite::interrupted},
        {"... a byte past the new content's end changed", kNew, shorter, past_end_changed,
         Rewrite::overwritten},
        {"finished", kOld, kNew, kNew, Rewrite::finished},
        {"finished, shorter", kNew, shorter, shorter, Rewrite::finished},
        {"a byte another writer changed", kOld, kNew, byte_changed, Rewrite::overwritten},
        {"a key added by hand", kOld, kNew, kNew.substr(0, kNew.size() - 9) + "<key/>\n</plist>\n",
         Rewrite::overwritten},
        {"cut off within a block", kOld, kNew,
         kNew.substr(0, 2 * kBlock + kBlock / 2 + 3) + kOld.substr(2 * kBlock + kBlock / 2 + 3),
         Rewrite::overwritten},
        {"emptied", kOld, kNew, "", Rewrite::overwritten},
        {"longer than both", kOld, kNew, kNew + "x", Rewrite::overwritten},
        // A copy back pads the block the old content ends in with zeros, in
        // the same write: cut off before it ended the file, it leaves that.
        {"put back, not yet ended", kOld, kNew, put_back_not_ended, Rewrite::interrupted},
        {"old bytes, then new ones, in the block the old content ends in", kOld, kNew, old_then_new,
         Rewrite::overwritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(scratch.dir() / "target", c.target);
        BackupRecord record;
        platform::FileInfo described;
        described.size = c.target.size();
        write_file(scratch.dir() / "backup", backup_of(described, "t", c.old, c.fresh, record));
        const platform::ReadResult opened_target =
            real.open_to_read(utf8(scratch.dir() / "target"), UINT64_MAX);
        ASSERT_EQ(opened_target.stage, platform::ReadStage::ok);
        platform::File target = opened_target.file;
        const platform::FileInfo& info = opened_target.read;
        const platform::ReadResult opened_backup =
            real.open_to_read(utf8(scratch.dir() / "backup"), UINT64_MAX);
        ASSERT_EQ(opened_backup.stage, platform::ReadStage::ok);
        platform::File backup = opened_backup.file;
        const base::ErrorOr<Rewrite> verdict =
            save::judge(real, {target, info.size, backup}, record);
        ASSERT_TRUE(verdict.ok()) << verdict.error().message();
        EXPECT_EQ(verdict.value(), c.verdict);
        (void)real.close(target);
        (void)real.close(backup);
    }
}

// What the next run finds beside its target, left by a save that was
// killed or cut off by a power loss, or put there by someone else. Only a
// file at one of the save's own names for this target in this folder, of
// the kind a run makes (a regular file with one link, of the target's
// owner or the running user, whose lock is free), is touched: a temp file
// or a kept replaced file goes; a backup whose record names this target
// goes back over what its rewrite left, or goes where the rewrite had
// finished, and fails the repair, naming itself, where the target holds
// anything else. Everything else stays.
TEST(Repair, PutsRightOnlyWhatARunOfTheSaveLeftForThisTarget) {
    struct Case {
        const char* what;
        // What the repair meets: the target (or, `missing`, none), what the
        // case puts beside it, the faults injected; some cases need root.
        std::string target_before = {};
        bool missing = false;
        std::function<void(Scratch&)> plant = {};
        std::vector<Fault> faults = {};
        // What another process does just before the repair's first move.
        std::function<void(Scratch&)> before_move = {};
        bool needs_root = false;
        // What is left: the error (which names the first backup), the
        // target ("" with `missing`: none), and the names beside it (".bak"
        // and the like stand for the first of the save's own names with that
        // suffix).
        bool error = false;
        std::string target_after = {};
        std::set<std::string> left = {};
        // The backup the error names is the first in the temp folder, and
        // what is left there.
        bool names_away = false;
        std::set<std::string> left_away = {};
        // The error names no file of the save's: the target is what is held.
        bool names_target = false;
    };
    using S = Scratch;
    // Files held open by a case, as a save in progress holds them.
    std::vector<platform::File> held;
    const std::string bak(save::kBackupSuffix), tmp(save::kContentSuffix), part(save::kPartSuffix),
        old(save::kReplacedSuffix);
    const std::string keyed = kNew.substr(0, kNew.size() - 9) + "<key/>\n</plist>\n";
    // A rewrite from kNew to the shorter kOld, all written but the file not
    // ended yet, and a byte past the new end, in the block the new end lies
    // in, changed since by another writer.
    std::string unended_changed = kOld;
    unended_changed.append(kNew, kOld.size());
    unended_changed[kOld.size() + 1] ^= 1;
    // A backup's name in the temp folder for a target of the same name in
    // another folder.
    const std::string elsewhere = save::OwnNames::away("/elsewhere/", "Info.plist").nth(0, bak);
    const Case cases[] = {
        {.what = "a temp file goes",
         .target_before = kOld,
         .plant = [&](S& s) { write_file(s.dir() / s.own(tmp), kNew); },
         .target_after = kOld},
        {.what = "... not whole yet",
         .target_before = kOld,
         .plant = [&](S& s) { write_file(s.dir() / s.own(part), kTorn); },
         .target_after = kOld},
        {.what = "... at the next of its names",
         .target_before = kOld,
         .plant = [&](S& s) { write_file(s.dir() / s.own(tmp, 2), kNew); },
         .target_after = kOld},
        {.what = "a kept replaced file goes",
         .target_before = kNew,
         .plant = [&](S& s) { write_file(s.dir() / s.own(old), kOld); },
         .target_after = kNew},
        {.what = "a backup goes back over a rewrite cut off",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .target_after = kOld},
        {.what = "... over one not begun",
         .target_before = kOld,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .target_after = kOld},
        {.what = "... over both of a target's links",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 fs::create_hard_link(s.target(), s.dir() / "link.plist");
                 s.backup(s.own(bak));
             },
         .target_after = kOld,
         .left = {"link.plist"}},
        {.what = "a backup of a rewrite that had finished goes, the new content stays",
         .target_before = kNew,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .target_after = kNew},
        {.what = "a target written since the backup: an error, both stay",
         .target_before = kOld + "mine\n",
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .error = true,
         .target_after = kOld + "mine\n",
         .left = {bak}},
        {.what = "... a key added after the rewrite had finished",
         .target_before = keyed,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .error = true,
         .target_after = keyed,
         .left = {bak}},
        {.what = "... saved by rename, as editors do",
         .target_before = kOld,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 write_file(s.dir() / "edited", kOld + "mine\n");
                 fs::rename(s.dir() / "edited", s.target());
             },
         .error = true,
         .target_after = kOld + "mine\n",
         .left = {bak}},
        {.what = "... a byte past the new end, in its block, before the rewrite ended the file",
         .target_before = unended_changed,
         .plant = [&](S& s) { s.backup(s.own(bak), kNew, kOld); },
         .error = true,
         .target_after = unended_changed,
         .left = {bak}},
        {.what = "a backup whose old bytes are not its record's: an error, both stay",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 std::fstream f(s.dir() / s.own(bak),
                                std::ios::in | std::ios::out | std::ios::binary);
                 f.seekp(5);
                 f.put('X');
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "a backup's name without a record stays",
         .target_before = kTorn,
         .plant = [&](S& s) { write_file(s.dir() / s.own(bak), kOld); },
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... an empty file",
         .target_before = kTorn,
         .plant = [&](S& s) { write_file(s.dir() / s.own(bak), ""); },
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... a record that names another target",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak), kOld, kNew, "Other.plist"); },
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... a folder",
         .target_before = kTorn,
         .plant = [&](S& s) { fs::create_directory(s.dir() / s.own(bak)); },
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... a temp file's name that is a hard link to another file",
         .target_before = kOld,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / "other", kNew);
                 fs::create_hard_link(s.dir() / "other", s.dir() / s.own(tmp));
             },
         .target_after = kOld,
         .left = {tmp, "other"}},
        {.what = "names of the same form with other tags stay",
         .target_before = kOld,
         .plant =
             [&](S& s) {
                 for (const char* name :
                      {"Info.plist.Quorvel-backup.tmp", "Info.plist.Quorvel-mycopy.old",
                       "Info.plist.Quorvel-draft1.part", "Info.plist.Quorvel-before.bak"})
                     write_file(s.dir() / name, kNew);
             },
         .target_after = kOld,
         .left = {"Info.plist.Quorvel-backup.tmp", "Info.plist.Quorvel-mycopy.old",
                  "Info.plist.Quorvel-draft1.part", "Info.plist.Quorvel-before.bak"}},
        {.what = "a backup that a save in progress holds: an error, once it waited, it stays",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 held.push_back(test_support::expect_value(
                     platform::file_system().claim(s.folder(), s.own(bak))));
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... a target that a save holds, and its backup: an error naming the target, "
                 "nothing touched",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 write_file(s.dir() / s.own(tmp), kNew);
                 held.push_back(test_support::expect_value(
                     platform::file_system().open_in_place(utf8(s.target()))));
                 held.push_back(test_support::expect_value(
                     platform::file_system().claim(s.folder(), s.own(bak))));
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak, tmp},
         .names_target = true},
        {.what = "... a target that another process holds beside a backup nobody holds: an "
                 "error naming the backup",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 held.push_back(test_support::expect_value(
                     platform::file_system().open_in_place(utf8(s.target()))));
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... beside no backup: nothing, for the load to meet",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / s.own(tmp), kNew);
                 held.push_back(test_support::expect_value(
                     platform::file_system().open_in_place(utf8(s.target()))));
             },
         .target_after = kTorn,
         .left = {tmp}},
        {.what = "a target held for a moment is waited for, and repaired",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {{Op::open_in_place, 1, 2, made(Made::locked)}},
         .target_after = kOld},
        {.what = "a backup held for a moment is waited for, and put back",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {{Op::claim, 1, 2, made(Made::locked)}},
         .target_after = kOld},
        {.what = "a backup that can't be claimed (no locks, no permission): an error, it stays",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {refused(Op::claim, 1, 0)},
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... nor opened at all",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {refused(Op::claim, 1, 0), refused(Op::open_to_check, 1, 0)},
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... a file without a record's marks there stays, and is no error",
         .target_before = kTorn,
         .plant = [&](S& s) { write_file(s.dir() / s.own(bak), kOld); },
         .faults = {refused(Op::claim, 1, 0)},
         .target_after = kTorn,
         .left = {bak}},
        {.what = "a backup that can't go back: an error, it stays",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {refused(Op::write_target, 1, 0)},
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "a backup put back that can't be removed: an error, it stays",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {refused(Op::remove, 1, 0)},
         .error = true,
         .target_after = kOld,
         .left = {bak}},
        {.what = "a target that can't be opened for writing beside its backup: an error",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak)); },
         .faults = {refused(Op::open_in_place)},
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... and beside none, nothing to do",
         .target_before = kTorn,
         .plant = [&](S&) {},
         .faults = {refused(Op::open_in_place)},
         .target_after = kTorn},
        {.what = "a name that can't be claimed: nothing done",
         .target_before = kOld,
         .plant = [&](S& s) { write_file(s.dir() / s.own(tmp), kNew); },
         .faults = {refused(Op::claim, 1, 0)},
         .target_after = kOld,
         .left = {tmp}},
        {.what = "a missing target whose replacement was cut off between its moves: "
                 "the old file goes back",
         .missing = true,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / s.own(old), kOld);
                 write_file(s.dir() / s.own(tmp), kNew);
             },
         .target_after = kOld},
        {.what = "... a file that comes to the name before the move (a save in progress "
                 "put its new content there): nothing, the save's files stay for it",
         .missing = true,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / s.own(old), kOld);
                 write_file(s.dir() / s.own(tmp), kNew);
             },
         .before_move = [&](S& s) { write_file(s.target(), kNew); },
         .target_after = kNew,
         .left = {old, tmp}},
        {.what = "a missing target beside nothing of the save's: nothing",
         .missing = true,
         .plant = [&](S& s) { write_file(s.dir() / "Info.plist.Quorvel-mycopy.old", kOld); },
         .left = {"Info.plist.Quorvel-mycopy.old"}},
        {.what = "another user's files at the save's names stay; a backup among them that "
                 "names this target, beside a torn one, is an error and never put back",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 write_file(s.dir() / s.own(tmp), kNew);
                 for (const std::string& name : {s.own(bak), s.own(tmp)}) give_away(s.dir() / name);
             },
         .needs_root = true,
         .error = true,
         .target_after = kTorn,
         .left = {bak, tmp}},
        {.what = "... beside the new content, whole, it goes",
         .target_before = kNew,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 give_away(s.dir() / s.own(bak));
             },
         .needs_root = true,
         .target_after = kNew},
        {.what = "... naming another file of this name, it stays, and is no error",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / s.own(bak),
                            backup_of(another_file(s.info()), "Info.plist", kOld, kNew));
                 give_away(s.dir() / s.own(bak));
             },
         .needs_root = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "a backup of the target's owner, another user than the one who runs, goes back",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 give_away(s.target());
                 s.backup(s.own(bak));
                 give_away(s.dir() / s.own(bak));
             },
         .needs_root = true,
         .target_after = kOld},
        {.what = "a target that changed hands since its backup: an error, both stay",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 give_away(s.target());
             },
         .needs_root = true,
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... its owner alone",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 give_away(s.target(), Hands::owner);
             },
         .needs_root = true,
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... its group alone",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 give_away(s.target(), Hands::group);
             },
         .needs_root = true,
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
#if !defined(_WIN32)
        {.what = "a read-only backup is claimed as any other, and put back",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak));
                 fs::permissions(s.dir() / s.own(bak), fs::perms::owner_write,
                                 fs::perm_options::remove);
             },
         .target_after = kOld},
        {.what = "FIFOs at the save's names stay",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 for (const std::string& name : {s.own(bak), s.own(tmp)})
                     EXPECT_EQ(::mkfifo(utf8(s.dir() / name).c_str(), 0600), 0);
             },
         .target_after = kTorn,
         .left = {bak, tmp}},
        {.what = "... and sockets",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 for (const std::string& name : {s.own(bak), s.own(tmp)}) make_socket(s, name);
             },
         .target_after = kTorn,
         .left = {bak, tmp}},
#endif
        {.what = "a backup whose record is damaged: an error, both stay",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak), [](std::string& bytes) { bytes[bytes.size() - 40] ^= 1; });
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... a block hash",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 s.backup(s.own(bak), [](std::string& bytes) { bytes[kOld.size()] ^= 1; });
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... cut short by a byte",
         .target_before = kTorn,
         .plant = [&](S& s) { s.backup(s.own(bak), [](std::string& bytes) { bytes.pop_back(); }); },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "a backup made for the file that had the name before (a folder copied "
                 "back): an error beside a torn target, both stay",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / s.own(bak),
                            backup_of(another_file(s.info()), "Info.plist", kOld, kNew));
             },
         .error = true,
         .target_after = kTorn,
         .left = {bak}},
        {.what = "... beside the new content, whole, it goes",
         .target_before = kNew,
         .plant =
             [&](S& s) {
                 write_file(s.dir() / s.own(bak),
                            backup_of(another_file(s.info()), "Info.plist", kOld, kNew));
             },
         .target_after = kNew},
        {.what = "a backup in the system's temp folder goes back, and its part file goes",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 write_file(s.temp().dir() / s.away(bak),
                            backup_of(s.info(), "Info.plist", kOld, kNew));
                 write_file(s.temp().dir() / s.away(part), kOld);
             },
         .target_after = kOld},
        {.what = "... and beside a target written since, is an error naming it",
         .target_before = kOld + "mine\n",
         .plant =
             [&](S& s) {
                 write_file(s.temp().dir() / s.away(bak),
                            backup_of(s.info(), "Info.plist", kOld, kNew));
             },
         .error = true,
         .target_after = kOld + "mine\n",
         .names_away = true,
         .left_away = {bak}},
        {.what = "... a backup there for a target of this name in another folder stays",
         .target_before = kTorn,
         .plant =
             [&](S& s) {
                 write_file(s.temp().dir() / elsewhere,
                            backup_of(s.info(), "Info.plist", kOld, kNew));
             },
         .target_after = kTorn,
         .left_away = {elsewhere}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && !running_as_root()) continue;
        Scratch scratch;
        if (!c.missing) write_file(scratch.target(), c.target_before);
        c.plant(scratch);
        seam::FaultyFileSystem system(c.faults);
        system.set_temp_folder(scratch.temp().with_separator());
        if (c.before_move) system.before_first(Op::move_over, [&] { c.before_move(scratch); });
        const save::RepairResult repair = save::recover(utf8(scratch.target()), system);
        for (platform::File& file : held) (void)platform::file_system().close(file);
        held.clear();
        EXPECT_EQ(static_cast<bool>(repair.code), c.error) << repair.code.message();
        if (c.error && c.names_target) {
            EXPECT_EQ(repair.kept, "");
        } else if (c.error) {
            // As the failure report gives it.
            EXPECT_EQ(
                platform::full_path(repair.kept),
                platform::full_path(c.names_away ? utf8(scratch.temp().dir() / scratch.away(bak))
                                                 : utf8(scratch.dir() / scratch.own(bak))));
        }
        if (c.missing && c.target_after.empty()) {
            EXPECT_FALSE(fs::exists(scratch.target()));
        } else {
            EXPECT_EQ(read_file(scratch.target()), c.target_after);
        }
        if (fs::exists(scratch.dir() / "link.plist")) {
            EXPECT_EQ(read_file(scratch.dir() / "link.plist"), c.target_after);
        }
        std::set<std::string> left;
        for (const std::string& name : c.left)
            left.insert(name[0] == '.' ? scratch.own(name) : name);
        EXPECT_EQ(scratch.others({"Info.plist"}), left);
        std::set<std::string> left_away;
        for (const std::string& name : c.left_away)
            left_away.insert(name[0] == '.' ? scratch.away(name) : name);
        EXPECT_EQ(scratch.temp().others({}), left_away);
    }
}

// A repair stopped at each of its calls in turn (no call from there on
// reaches the files, as after a kill) leaves what the next run's repair
// finishes: the old content, and nothing beside it, never a state that
// fails every later run.
TEST(Repair, ARepairCutOffAtAnyOfItsCallsIsFinishedByTheNext) {
    int stops = 0;
    for (int stop = 1;; ++stop) {
        SCOPED_TRACE("stopped before call " + std::to_string(stop));
        Scratch scratch;
        write_file(scratch.target(), kTorn);
        scratch.backup(scratch.own(save::kBackupSuffix));
        seam::FaultyFileSystem cut({});
        cut.set_temp_folder(scratch.temp().with_separator());
        cut.stop_at(stop);
        (void)save::recover(utf8(scratch.target()), cut);
        if (!cut.stopped()) break;  // the whole repair ran
        ++stops;
        seam::FaultyFileSystem next({});
        next.set_temp_folder(scratch.temp().with_separator());
        const save::RepairResult repair = save::recover(utf8(scratch.target()), next);
        EXPECT_FALSE(repair.code) << repair.code.message() << " " << repair.kept;
        EXPECT_EQ(read_file(scratch.target()), kOld);
        EXPECT_EQ(scratch.others({"Info.plist"}), std::set<std::string>{});
    }
    EXPECT_GT(stops, 5);
}
