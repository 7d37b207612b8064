// The next run's repair (see repair.h).
#include "save/repair.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "io/byte_io.h"
#include "save/backup_record.h"
#include "save/open_folder.h"
#include "save/own_names.h"
#include "save/retries.h"

namespace save {

namespace {

using io::OpenFile;
using platform::File;
using platform::FileInfo;
using platform::FileSystem;
using platform::Folder;

// The suffixes of the files that are only to be removed; in the temp
// folder, where only backups go, the one of a backup not yet whole.
constexpr std::string_view kLeftOver[] = {kPartSuffix, kContentSuffix, kReplacedSuffix};
constexpr std::string_view kLeftOverAway[] = {kPartSuffix};

// A file at one of the save's own names, claimed (its lock taken) and
// described; `held` is closed when it goes.
struct Claimed {
    explicit Claimed(FileSystem& fs) : held(fs, File{}) {}
    OpenFile held;
    FileInfo info;
};

// Who made the file `info` describes, at one of the save's names beside
// the target `target` (where there is one), as far as the repair can tell:
// no run of the save, where it is no regular file with one link; a run of
// the target's owner or of the running user; or another user's.
enum class Maker { no_save, ours, another_user };
Maker maker_of(FileSystem& fs, const FileInfo& info, const FileInfo* target) {
    if (!info.regular || info.links != 1) return Maker::no_save;
    const bool ours = !target || info.user == target->user || info.user == fs.running_user();
    return ours ? Maker::ours : Maker::another_user;
}

// Claims `entry` in `folder` and tells whether it is a file that a run of
// the save, the target's owner's or the running user's, can have made.
bool claim_own(FileSystem& fs, const Folder& folder, const std::string& entry,
               const FileInfo* target, Claimed& claimed) {
    const base::ErrorOr<File> file = fs.claim(folder, entry);
    if (!file.ok()) return false;
    claimed.held.reset(file.value());
    const base::ErrorOr<FileInfo> info = fs.identify(file.value());
    if (!info.ok()) return false;
    claimed.info = info.value();
    return maker_of(fs, claimed.info, target) == Maker::ours;
}

// Removes the temp files and kept replaced files that runs of the save
// left under `names` in `folder`; true where any went.
bool remove_left_over(FileSystem& fs, const Folder& folder, const OwnNames& names,
                      const FileInfo* target,
                      std::span<const std::string_view> suffixes = kLeftOver) {
    bool removed = false;
    for (const std::string_view suffix : suffixes)
        for (const std::string& entry : names.all(suffix)) {
            Claimed claimed(fs);
            if (!claim_own(fs, folder, entry, target, claimed)) continue;
            removed |= !with_retries(fs, [&] { return fs.remove(folder, entry); });
        }
    return removed;
}

// One place the target's backups may be: its own folder, or the system's
// temp folder, with the names they take there and the suffixes of the
// files that are only to be removed there.
struct Place {
    const Folder& folder;
    const OwnNames& names;
    std::span<const std::string_view> left_over;
};

// What stands at one of the target's backup names, as far as the repair
// can tell:
//  - nothing: no file, or one that is no backup of a target of this name
//    (no regular file with one link, no record's marks, a record for
//    another name): left alone;
//  - a backup: claimed, with a whole record for a target of this name;
//  - unsettled: what may be the target's backup, but can't be claimed (a
//    run holds it, longer than the save waits; the file system has no
//    locks; it can't be opened) or read, or its record's marks are there
//    and its record fails its checks: the repair can't settle it, and the
//    run must not go on past it.
class AtBackupName {
public:
    enum class Found { nothing, backup, unsettled };

    AtBackupName(FileSystem& fs, const Place& place, const std::string& entry)
        : fs_(fs), entry_(entry), claimed_(fs) {
        const Folder& folder = place.folder;
        const base::ErrorOr<File> file = with_retries(
            fs, [&] { return fs.claim(folder, entry_); },
            [&](std::error_code e) { return fs.is_lock_conflict(e); });
        if (file.ok()) {
            claimed_.held.reset(file.value());
            look_at(claimed_.held.get(), place.names.target(), {});
        } else if (!fs.is_absent(file.error())) {
            look_unclaimed(folder, place.names.target(), file.error());
        }
        path_ = folder.path + entry_;
    }

    Found found() const { return found_; }
    // Why an unsettled one can't be settled.
    std::error_code why() const { return why_; }
    const std::string& entry() const { return entry_; }
    // Its path, as a report names it.
    const std::string& path() const { return path_; }
    // For a backup: the claimed file, what it is and the record it carries.
    const Claimed& claimed() const { return claimed_; }
    const BackupRecord& record() const { return record_; }

private:
    // What the open `file` is: `refused`, where it could not be claimed,
    // is why it is unsettled if it is the target's backup.
    void look_at(File file, const std::string& name, std::error_code refused) {
        const base::ErrorOr<FileInfo> identified = fs_.identify(file);
        if (!identified.ok()) return unsettled(refused ? refused : io_error());
        const FileInfo& info = claimed_.info = identified.value();
        if (maker_of(fs_, info, nullptr) == Maker::no_save) return;
        ReadRecord read = read_record(fs_, file, info.size);
        if (read.found == RecordFound::none) return;
        if (read.found == RecordFound::damaged) return unsettled(refused ? refused : io_error());
        if (read.record.name != name) return;
        if (refused) return unsettled(refused);
        record_ = std::move(read.record);
        found_ = Found::backup;
    }

    // A file that the claim `refused`: read without its lock where it can
    // be (a file system without locks, a run that holds it), else taken for
    // the target's backup where it is a regular file.
    void look_unclaimed(const Folder& folder, const std::string& name, std::error_code refused) {
        if (const base::ErrorOr<File> file = fs_.open_to_check(folder, entry_); file.ok()) {
            const OpenFile checked(fs_, file.value());
            return look_at(checked.get(), name, refused);
        }
        const base::ErrorOr<FileInfo> info = fs_.identify_entry(folder, entry_);
        if (info.ok() && info.value().regular) unsettled(refused);
    }

    void unsettled(std::error_code why) {
        found_ = Found::unsettled;
        why_ = why;
    }
    static std::error_code io_error() { return std::make_error_code(std::errc::io_error); }

    FileSystem& fs_;
    std::string entry_;
    std::string path_;
    Claimed claimed_;
    BackupRecord record_;
    Found found_ = Found::nothing;
    std::error_code why_;
};

// Settles the backup `at` found of the target (open as `target`, described
// by `info`): where the target holds the new content, the rewrite had
// finished and the backup goes, whoever made it and whatever file its
// record names; where each block holds the old or the new bytes, and the
// backup is the target's own (its owner's or the running user's, its
// record naming this very file, its old bytes whole), the old bytes go
// back, flushed, before the backup goes. Another user's backup is never
// put back, since it may have been planted, and one whose record names
// another file stays, without an error; anything else fails, naming the
// backup, which stays.
RepairResult settle(FileSystem& fs, const Place& place, const AtBackupName& at, File target,
                    const FileInfo& info) {
    const BackupRecord& record = at.record();
    const File backup = at.claimed().held.get();
    const RepairResult failed{std::make_error_code(std::errc::file_exists), at.path()};
    const base::ErrorOr<Rewrite> judged =
        judge(fs, RewriteFiles{target, info.size, backup}, record);
    if (!judged.ok()) return {judged.error(), at.path()};
    const Rewrite verdict = judged.value();
    if (verdict != Rewrite::finished) {
        const bool foreign = maker_of(fs, at.claimed().info, &info) == Maker::another_user;
        if (!record.names(info, place.names.target())) return foreign ? RepairResult{} : failed;
        if (foreign || verdict == Rewrite::overwritten) return failed;
        io::FileSource bytes(fs, backup);
        io::FingerprintSource checked(bytes);
        const base::ErrorOr<std::uint64_t> hash = checked.finish(record.old_size);
        if (!hash.ok() || hash.value() != record.old_hash)
            return {std::make_error_code(std::errc::io_error), at.path()};
        if (const std::error_code error = copy_back(fs, backup, record, target))
            return {error, at.path()};
    }
    if (const std::error_code error =
            with_retries(fs, [&] { return fs.remove(place.folder, at.entry()); }))
        return {error, at.path()};
    (void)fs.flush_folder(place.folder);
    return {};
}

// Puts back, or lets go of, each backup that a rewrite in place of the
// target (open as `target`) left in `place`.
RepairResult settle_backups(FileSystem& fs, const Place& place, File target) {
    for (const std::string& entry : place.names.all(kBackupSuffix)) {
        const AtBackupName at(fs, place, entry);
        switch (at.found()) {
        case AtBackupName::Found::nothing: continue;
        case AtBackupName::Found::unsettled: return {at.why(), at.path()};
        case AtBackupName::Found::backup:
            // The target as it is now: an earlier backup may have gone back.
            const base::ErrorOr<FileInfo> info = fs.identify(target);
            if (!info.ok()) return {info.error(), at.path()};
            if (RepairResult failed = settle(fs, place, at, target, info.value()); failed.code)
                return failed;
        }
    }
    return {};
}

// The target can't be opened for writing (`error`): a backup that may be
// its own in `place` can't be settled, and the repair fails, naming it;
// where another process holds both, a save in progress, the target is what
// is held, and the report names it.
RepairResult refuse_backup(FileSystem& fs, const Place& place, std::error_code error) {
    for (const std::string& entry : place.names.all(kBackupSuffix)) {
        const AtBackupName at(fs, place, entry);
        if (at.found() == AtBackupName::Found::unsettled) {
            if (fs.is_lock_conflict(error) && fs.is_lock_conflict(at.why())) return {error, {}};
            return {at.why(), at.path()};
        }
        if (at.found() == AtBackupName::Found::backup) return {error, at.path()};
    }
    return {};
}

// The target `name` in `folder` is missing: where a replacement was cut
// off between its two moves, the old file is under the save's kept name,
// and takes the target's name again; the new content beside it goes.
RepairResult recover_missing(FileSystem& fs, const Folder& folder, const OwnNames& names) {
    for (const std::string& entry : names.all(kReplacedSuffix)) {
        {
            Claimed claimed(fs);
            if (!claim_own(fs, folder, entry, nullptr, claimed)) continue;
        }
        if (const std::error_code error =
                with_retries(fs, [&] { return fs.move_over(folder, entry, names.target()); })) {
            // A file came to the name meanwhile: a save in progress has
            // just put its new content there, and settles its kept file
            // itself.
            if (fs.is_name_taken(error)) return {};
            return {error, folder.path + entry};
        }
        (void)remove_left_over(fs, folder, names, nullptr);
        (void)fs.flush_folder(folder);
        return {};
    }
    return {};
}

// The places a target's backups may be: beside it, where its folder could
// be opened, and in the system's temp folder, where it can be.
class Places {
public:
    explicit Places(const TargetFolder& target)
        : beside_(target.beside()), away_(target.away()), temp_(target.fs()) {
        if (target.folder().is_open())
            places_.push_back({target.folder().get(), beside_, kLeftOver});
        if (!temp_.open(target.fs().temp_folder()))
            places_.push_back({temp_.get(), away_, kLeftOverAway});
    }
    // Takes `step` to each place in turn, up to the first that fails.
    template <class Step>
    RepairResult each(Step step) const {
        for (const Place& place : places_)
            if (RepairResult failed = step(place); failed.code) return failed;
        return {};
    }

private:
    const OwnNames beside_;
    const OwnNames away_;
    OpenFolder temp_;
    std::vector<Place> places_;
};

}  // namespace

RepairResult recover(const std::string& path, TargetFolder& target_folder) {
    FileSystem& fs = target_folder.fs();
    // The target held as a save holds it, waiting a moment for another
    // process that holds it (a save in progress, whose files are not
    // strays, or a reader); nothing is repaired under another holder.
    const base::ErrorOr<File> opened = open_target(fs, path, false);
    if (const std::error_code error = opened.error()) {
        // The path's own folder, where the target can't be resolved.
        target_folder.hold_beside(path);
        if (fs.is_absent(error)) {
            if (!target_folder.folder().is_open()) return {};
            return recover_missing(fs, target_folder.folder().get(), target_folder.beside());
        }
        const Places places(target_folder);
        return places.each([&](const Place& place) { return refuse_backup(fs, place, error); });
    }
    OpenFile target(fs, opened.value());
    const base::ErrorOr<FileInfo> identified = fs.identify(target.get());
    if (!identified.ok() || !identified.value().regular) return {};
    const FileInfo& info = identified.value();
    if (!target_folder.hold(path, target.get(), info)) target_folder.hold_beside(path);
    const Places places(target_folder);
    if (RepairResult failed = places.each(
            [&](const Place& place) { return settle_backups(fs, place, target.get()); });
        failed.code)
        return failed;
    (void)places.each([&](const Place& place) {
        if (remove_left_over(fs, place.folder, place.names, &info, place.left_over))
            (void)fs.flush_folder(place.folder);
        return RepairResult{};
    });
    return {};
}

}  // namespace save
