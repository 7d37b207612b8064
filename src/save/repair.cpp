// The next run's repair (see repair.h).
#include "save/repair.h"

#include <cstdint>
#include <string_view>

#include "io/byte_io.h"
#include "platform/temp_names.h"
#include "save/backup_record.h"
#include "save/own_names.h"
#include "save/retries.h"

namespace save {

namespace {

using io::OpenFile;
using platform::File;
using platform::FileInfo;
using platform::FileSystem;
using platform::Folder;

// The suffixes of the files that are only to be removed.
constexpr std::string_view kLeftOver[] = {platform::kPartSuffix, platform::kContentSuffix,
                                          platform::kReplacedSuffix};

// A file at one of the save's own names, claimed (its lock taken) and
// described; `held` is closed when it goes.
struct Claimed {
    explicit Claimed(FileSystem& fs) : held(fs, File{}) {}
    OpenFile held;
    FileInfo info;
};

// Claims `entry` in `folder` and tells whether it is a file that a run of
// the save can have made: a regular file with one link, owned by the
// target's owner (`target`, where there is one) or by the running user.
bool claim_own(FileSystem& fs, const Folder& folder, const std::string& entry,
               const FileInfo* target, Claimed& claimed) {
    File file;
    if (fs.claim(folder, entry, file)) return false;
    claimed.held.reset(file);
    if (fs.identify(file, claimed.info)) return false;
    const FileInfo& info = claimed.info;
    return info.regular && info.links == 1 &&
           (!target || info.user == target->user || info.user == fs.running_user());
}

// Removes the temp files and kept replaced files that runs of the save
// left for the target `name`; true where any went.
bool remove_left_over(FileSystem& fs, const Folder& folder, const std::string& name,
                      const FileInfo* target) {
    bool removed = false;
    for (int nth = 0; nth < kOwnNames; ++nth)
        for (const std::string_view suffix : kLeftOver) {
            const std::string entry = own_name(folder, name, nth, suffix);
            Claimed claimed(fs);
            if (!claim_own(fs, folder, entry, target, claimed)) continue;
            removed |= !with_retries(fs, [&] { return fs.remove(folder, entry); });
        }
    return removed;
}

// What a claimed file at a backup's name proved to be: a backup made for
// the target, with the record it carries, or not (left alone); and, for one
// that is, why it can't be put back, where it can't.
struct OwnBackup {
    bool own = false;
    std::error_code failed;
    BackupRecord record;
};

// The backup `claimed`, as the record it carries proves it: made for a
// target called `name`. Not own where it is no backup of such a target;
// failed where it is, but the file at the name (described by `info`) is no
// longer the one it was made for (the target was replaced, or changed hands,
// since), or its old bytes are not what its record says.
OwnBackup read_own_backup(FileSystem& fs, const Claimed& claimed, const FileInfo& info,
                          const std::string& name) {
    OwnBackup backup;
    BackupRecord& record = backup.record;
    if (!read_record(fs, claimed.held.get(), claimed.info.size, record) || record.name != name)
        return backup;
    backup.own = true;
    if (!record.names(info, name)) {
        backup.failed = std::make_error_code(std::errc::file_exists);
        return backup;
    }
    io::FileSource bytes(fs, claimed.held.get());
    io::FingerprintSource checked(bytes);
    std::uint64_t hash = 0;
    if (checked.finish(record.old_size, hash) || hash != record.old_hash)
        backup.failed = std::make_error_code(std::errc::io_error);
    return backup;
}

// Puts back, or lets go of, each backup that a rewrite in place of the
// target (open as `target`, described by `info`) left.
RepairResult settle_backups(FileSystem& fs, const Folder& folder, const std::string& name,
                            File target, FileInfo& info) {
    for (int nth = 0; nth < kOwnNames; ++nth) {
        const std::string entry = own_name(folder, name, nth, platform::kBackupSuffix);
        Claimed claimed(fs);
        if (!claim_own(fs, folder, entry, &info, claimed)) continue;
        const OwnBackup backup = read_own_backup(fs, claimed, info, name);
        if (!backup.own) continue;
        const BackupRecord& record = backup.record;
        const RepairResult failed{backup.failed, folder.path + entry};
        if (failed.code) return failed;
        std::error_code error;
        Rewrite verdict = Rewrite::overwritten;
        if ((error =
                 judge(fs, RewriteFiles{target, info.size, claimed.held.get()}, record, verdict)))
            return {error, failed.kept};
        if (verdict == Rewrite::overwritten)
            return {std::make_error_code(std::errc::file_exists), failed.kept};
        if (verdict == Rewrite::interrupted &&
            (error = copy_back(fs, claimed.held.get(), record.old_size, target)))
            return {error, failed.kept};
        if ((error = with_retries(fs, [&] { return fs.remove(folder, entry); })))
            return {error, failed.kept};
        (void)fs.flush_folder(folder);
        if ((error = fs.identify(target, info))) return {error, failed.kept};
    }
    return {};
}

// The target `name` in `folder` is missing: where a replacement was cut
// off between its two moves, the old file is under the save's kept name,
// and takes the target's name again; the new content beside it goes.
RepairResult recover_missing(FileSystem& fs, const Folder& folder, const std::string& name) {
    for (int nth = 0; nth < kOwnNames; ++nth) {
        const std::string entry = own_name(folder, name, nth, platform::kReplacedSuffix);
        {
            Claimed claimed(fs);
            if (!claim_own(fs, folder, entry, nullptr, claimed)) continue;
        }
        if (const std::error_code error =
                with_retries(fs, [&] { return fs.move_over(folder, entry, name); }))
            return {error, folder.path + entry};
        (void)remove_left_over(fs, folder, name, nullptr);
        (void)fs.flush_folder(folder);
        return {};
    }
    return {};
}

// The target `name` in `folder` can't be opened for writing (`error`): a
// backup of its own beside it can't be put back, and the repair fails,
// naming it.
RepairResult refuse_backup(FileSystem& fs, const Folder& folder, const std::string& name,
                           std::error_code error) {
    for (int nth = 0; nth < kOwnNames; ++nth) {
        const std::string entry = own_name(folder, name, nth, platform::kBackupSuffix);
        Claimed claimed(fs);
        BackupRecord record;
        if (claim_own(fs, folder, entry, nullptr, claimed) &&
            read_record(fs, claimed.held.get(), claimed.info.size, record) && record.name == name)
            return {error, folder.path + entry};
    }
    return {};
}

}  // namespace

RepairResult recover(const std::string& path, TargetFolder& target_folder) {
    FileSystem& fs = target_folder.fs();
    // The target held as a save holds it: a save in progress, whose files
    // are not strays, keeps this out, and nothing is repaired under it.
    File opened;
    if (const std::error_code error = fs.open_in_place(path, opened)) {
        if (fs.is_lock_conflict(error)) return {};
        // The path's own folder, where the target can't be resolved.
        target_folder.hold_beside(path);
        if (!target_folder.folder().is_open()) return {};
        const Folder& folder = target_folder.folder().get();
        const std::string& name = target_folder.name();
        return fs.is_absent(error) ? recover_missing(fs, folder, name)
                                   : refuse_backup(fs, folder, name, error);
    }
    OpenFile target(fs, opened);
    FileInfo info;
    if (fs.identify(target.get(), info) || !info.regular ||
        !target_folder.hold(path, target.get(), info))
        return {};
    const Folder& folder = target_folder.folder().get();
    const std::string& name = target_folder.name();
    if (RepairResult failed = settle_backups(fs, folder, name, target.get(), info); failed.code)
        return failed;
    if (remove_left_over(fs, folder, name, &info)) (void)fs.flush_folder(folder);
    return {};
}

}  // namespace save
