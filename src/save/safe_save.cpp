// The safe save's steps and the decisions between them.
//
// Which error wins: the first failure of the new content (a write, a flush,
// the close of the temp file, the truncation) is the one reported; what goes
// wrong while putting the old content back or removing the temp file after
// it is not, since the file's state is then the best the system allows.
// A failed or short read of the old content, or old content that is not
// the loaded version, is a changed file, whatever else failed after it.
#include "save/safe_save.h"

#include <utility>

#include "platform/paths.h"
#include "platform/temp_names.h"
#include "save/backup_record.h"
#include "save/file_sink.h"
#include "save/open_folder.h"
#include "save/own_names.h"
#include "save/retries.h"

namespace save {

using io::FileSource;
using io::FingerprintSource;
using io::OpenFile;

namespace {

using platform::File;
using platform::FileInfo;
using platform::Folder;
using platform::FileSystem;
using platform::PutResult;
using platform::PutStage;
using platform::TempKind;

// Opens the target in place, waiting a moment for another process that
// holds it (a lock, or a sharing violation); opened `again` after the
// save let go of it, also for any refusal the system calls transient.
std::error_code open_target(FileSystem& fs, const std::string& path, File& file, bool again) {
    return with_retries(
        fs, [&] { return fs.open_in_place(path, file); },
        [&](std::error_code e) { return fs.is_lock_conflict(e) || (again && fs.is_transient(e)); });
}

// Tries `step` with each of the target's own names for `suffix` in turn
// while the name is taken (by a file that is not this run's).
template <class Step>
std::error_code with_own_name(FileSystem& fs, const Folder& folder, const std::string& target,
                              std::string_view suffix, Step step) {
    std::error_code error;
    for (int nth = 0; nth < kOwnNames; ++nth) {
        error = step(own_name(folder, target, nth, suffix));
        if (!error || !fs.is_name_taken(error)) return error;
    }
    return error;
}

// A temp file (the new content, or a backup of the old) for the target
// `name`, in a folder the save holds, from its creation to the moment it is
// the target or is kept (keep), or is removed (discard, also when the save
// is left by a throw). It is held, and so locked, for as long as it has a
// name in this run's hands: its name goes before its lock. Unnamed, where
// the system can, until name() gives it its final name.
class TempFile {
public:
    TempFile(FileSystem& fs, TempKind kind, std::string name)
        : fs_(fs), kind_(kind), name_(std::move(name)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // `folder` must outlive the temp file's use of it.
    [[nodiscard]] std::error_code create(const Folder& folder) {
        discard();
        folder_ = &folder;
        File file;
        std::string entry;
        if (const std::error_code error =
                with_own_name(fs_, folder, name_, platform::kPartSuffix, [&](const std::string& part) {
                    return fs_.create_temp(folder, part, kind_, file, entry);
                }))
            return error;
        file_ = file;
        entry_ = std::move(entry);
        return {};
    }
    [[nodiscard]] std::error_code name() {
        return with_own_name(fs_, *folder_, name_, platform::final_suffix(kind_),
                             [&](const std::string& whole) {
                                 return fs_.name_temp(file_, *folder_, whole, kind_, entry_);
                             });
    }
    // Its path; empty while it has no name.
    std::string path() const { return entry_.empty() ? std::string{} : folder_->path + entry_; }
    File file() const { return file_; }
    const Folder& folder() const { return *folder_; }
    // Its name in its folder; empty while it has none.
    const std::string& entry() const { return entry_; }
    [[nodiscard]] std::error_code close() { return fs_.close(file_); }

    // The temp file is the target now, or holds the only whole copy of
    // some content: it is never removed.
    void keep() { entry_.clear(); }

    void discard() {
        if (!entry_.empty())
            (void)with_retries(fs_, [&] { return fs_.remove(*folder_, entry_); });
        entry_.clear();
        if (file_.is_open()) (void)fs_.close(file_);
    }

private:
    FileSystem& fs_;
    TempKind kind_;
    std::string name_;
    const Folder* folder_ = nullptr;
    File file_;
    std::string entry_;
};

// True when the old content, as a fingerprinting source read it (and then
// the rest of it, up to `size`), is not the loaded version's.
bool old_content_changed(FingerprintSource& old, std::uint64_t size, const Version& loaded) {
    std::uint64_t fingerprint = 0;
    return old.finish(size, fingerprint) || fingerprint != loaded.fingerprint;
}

// True when what `name` names in `folder` (a link there is not followed) is
// the loaded version, moved from its name by the save itself: the same file
// and record, and the same bytes.
bool is_loaded_version_moved(FileSystem& fs, const Folder& folder, const std::string& name,
                             const Version& loaded) {
    File opened;
    if (fs.open_to_check(folder, name, opened)) return false;
    const OpenFile file(fs, opened);
    FileInfo now;
    if (fs.identify(file.get(), now) || !platform::same_version_but_moved(loaded.file, now))
        return false;
    FileSource bytes(fs, file.get());
    FingerprintSource checked(bytes);
    return !old_content_changed(checked, now.size, loaded);
}

enum class Replaced { done, not_possible };

// Once the temp file has taken the target's place: the file it replaced,
// which the system kept, must have been the loaded version; if it was not,
// another process changed the file in the last moment, and the replacement
// is undone. Then the replaced file goes.
SaveResult settle(FileSystem& fs, const Folder& folder, const std::string& target,
                  const std::string& temp, const std::string& replaced, const Version* loaded) {
    if (replaced.empty()) return {};
    if (loaded && !is_loaded_version_moved(fs, folder, replaced, *loaded)) {
        // The other writer's file takes the name again; if it can't, it
        // stays under the kept name, and the new content at the target.
        if (!fs.put_back(folder, replaced, target, temp))
            (void)with_retries(fs, [&] { return fs.remove(folder, temp); });
        return {SaveResult::Stage::changed, {}};
    }
    (void)with_retries(fs, [&] { return fs.remove(folder, replaced); });
    return {};
}

// Where the old file has left the target's name and the new one did not
// follow (Windows' error 1177): the new content takes the name, waiting as
// long as a scanner may hold it; if it can't, the old file goes back to
// the name, once it proves still to be the loaded version; if that fails
// too, both stay under the save's own names (`temp`, `replaced`), the
// target's name free, for the next run to put right. Never over a file
// that another process put at the name meanwhile.
SaveResult fill_free_name(FileSystem& fs, const Folder& folder, const std::string& target,
                          const std::string& temp, const std::string& replaced,
                          const Version* loaded) {
    const std::error_code error = with_retries(
        fs, [&] { return fs.move_over(folder, temp, target); },
        [&](std::error_code e) { return fs.is_transient(e); }, kScannerRetries);
    if (!error) return settle(fs, folder, target, temp, replaced, loaded);
    if ((!loaded || is_loaded_version_moved(fs, folder, replaced, *loaded)) &&
        !with_retries(fs, [&] { return fs.move_over(folder, replaced, target); }))
        (void)with_retries(fs, [&] { return fs.remove(folder, temp); });
    return {SaveResult::Stage::write, error};
}

// Puts the whole, named and closed temp file in the place of `target` in
// `folder`, checks the file it replaced and flushes the folder.
// `not_possible` means the system refused the exchange and the target is as
// it was.
Replaced take_targets_place(FileSystem& fs, const Folder& folder, const std::string& target,
                            TempFile& temp, const Version* loaded, SaveResult& result) {
    const std::string temp_entry = temp.entry();
    std::string replaced;
    PutResult put;
    (void)with_own_name(fs, folder, target, platform::kReplacedSuffix, [&](const std::string& kept) {
        (void)with_retries(fs, [&] {
            put = fs.put_in_place(folder, temp_entry, target, kept, replaced);
            return put.stage == PutStage::refused ? put.code : std::error_code{};
        });
        return put.stage == PutStage::refused ? put.code : std::error_code{};
    });
    if (put.stage == PutStage::refused) return Replaced::not_possible;
    // The temp file is the target now, or the only whole copy of the new
    // content: it is never removed unchecked.
    temp.keep();
    result = put.stage == PutStage::ok
                 ? settle(fs, folder, target, temp_entry, replaced, loaded)
                 : fill_free_name(fs, folder, target, temp_entry, replaced, loaded);
    const std::error_code flushed = fs.flush_folder(folder);
    if (flushed && result.stage == SaveResult::Stage::ok)
        result = {SaveResult::Stage::write, flushed};
    return Replaced::done;
}

// Writes the new content to a temp file beside the target, `target` in
// `folder`, flushes it to the device and puts it in the target's place,
// then flushes the folder, so that the new name survives a power loss too.
// `not_possible` means the target is as it was and the temp file is gone,
// so an in-place rewrite may follow. `old` reads the target itself, open as
// `held` where the save holds it; what it read, and the rest, must then be
// the loaded version's bytes.
Replaced replace_by_temp_file(FileSystem& fs, const Folder& folder, const std::string& target,
                              File held, const FileInfo& info, const Version* loaded,
                              const ContentWriter& write, FingerprintSource& old,
                              SaveResult& result) {
    TempFile temp(fs, TempKind::content, target);
    if (temp.create(folder)) return Replaced::not_possible;
    // An owner, a mode or an attribute that can't be kept means the file
    // would change hands or lose what guards it.
    if (fs.take_owner_and_mode(temp.file(), held, info)) return Replaced::not_possible;

    FileSink sink(fs, temp.file());
    std::error_code error = write(sink, old);
    if (loaded && held.is_open() && old_content_changed(old, info.size, *loaded)) {
        result = {SaveResult::Stage::changed, {}};
        return Replaced::done;
    }
    if (!error) error = fs.flush(temp.file());
    if (error) {
        result = {SaveResult::Stage::write, error};
        return Replaced::done;
    }
    // Just before the new content takes the file's place: the path must
    // still name the file the content was made from, unchanged. (Checked
    // before the temp file is named, so that a kill after it finds as few
    // named files as can be; the file replaced is checked once more.)
    if (loaded) {
        FileInfo now;
        if (fs.identify_entry(folder, target, now) || !platform::same_version(loaded->file, now)) {
            result = {SaveResult::Stage::changed, {}};
            return Replaced::done;
        }
    }
    if (temp.name()) return Replaced::not_possible;
    if ((error = temp.close())) {
        result = {SaveResult::Stage::write, error};
        return Replaced::done;
    }

    return take_targets_place(fs, folder, target, temp, loaded, result);
}

// How much of the new content a rewrite in place gathers before it writes
// the whole blocks of it.
constexpr std::size_t kGathered = std::size_t{256} << 10;

// A regular file to be rewritten in place: the open target, its name in
// its folder and what it was, and the save's version and writer.
struct InPlace {
    File file;
    const std::string& name;
    const FileInfo& info;
    const Version* loaded;
    const ContentWriter& write;
};

// Copies the old bytes of the target into the created `backup`, followed by
// the hashes of the new content's blocks, which a first run of the writer
// makes from the backup's old bytes, and the rewrite's record: `changed`
// where the bytes are not the loaded version's as they pass.
SaveResult fill_backup(FileSystem& fs, const InPlace& job, TempFile& backup,
                       BackupRecord& record) {
    // Its owner and mode, without the set-ID and sticky bits: a copy
    // kept for a moment is nothing to run.
    FileInfo owner = job.info;
    owner.mode &= 0777;
    (void)fs.take_owner_and_mode(backup.file(), File{}, owner);
    FileSource bytes(fs, job.file);
    FingerprintSource checked(bytes);
    FileSink sink(fs, backup.file());
    const std::error_code copied = sink.copy_from(checked, 0, job.info.size);
    if (checked.finish(job.info.size, record.old_hash) ||
        (job.loaded && record.old_hash != job.loaded->fingerprint))
        return {SaveResult::Stage::changed, {}};
    if (copied) return {SaveResult::Stage::write, copied};
    record.device = job.info.device;
    record.inode = job.info.inode;
    record.user = job.info.user;
    record.group = job.info.group;
    record.name = job.name;
    record.old_size = job.info.size;
    // The block hashes follow the old bytes, written as the writer's first
    // run makes the new content from the old bytes before them.
    BlockHashes hashes(sink);
    FileSource old(fs, backup.file());
    if (const std::error_code error = job.write(hashes, old))
        return {SaveResult::Stage::write, error};
    if (const std::error_code error = hashes.finish(record))
        return {SaveResult::Stage::write, error};
    const std::string tail = encode_record(record);
    if (const std::error_code error = fs.write(backup.file(), tail.data(), tail.size()))
        return {SaveResult::Stage::write, error};
    return {};
}

// Keeps the old bytes of the target in a backup file with the rewrite's
// record (see fill_backup): beside the target where its folder takes one,
// else in the system's temp folder. The backup takes the target's owner and
// mode where it can, so that the owner can put it back, and is flushed to
// the device, named only once it is whole, and its name flushed too, before
// the target's first byte is overwritten.
SaveResult make_backup(FileSystem& fs, const InPlace& job, TempFile& backup,
                       const OpenFolder& beside, OpenFolder& temp_folder, BackupRecord& record) {
    std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const bool here : {true, false}) {
        if (here && !beside.is_open()) continue;
        if (!here && (error = temp_folder.open(fs.temp_folder()))) continue;
        if ((error = backup.create(here ? beside.get() : temp_folder.get()))) continue;
        const SaveResult filled = fill_backup(fs, job, backup, record);
        if (filled.stage == SaveResult::Stage::changed) return filled;
        error = filled.code;
        if (filled.stage == SaveResult::Stage::ok && !(error = fs.flush(backup.file())) &&
            !(error = backup.name()) && !(error = fs.flush_folder(backup.folder())))
            return {};
        backup.discard();
    }
    return {SaveResult::Stage::write, error};
}

// True when the target, open as `file`, holds exactly the new content of
// `record` and is still the file `info` describes: read back once the
// rewrite is on the device, before the backup goes.
bool holds_new_content(FileSystem& fs, File file, const FileInfo& info, File backup,
                       const BackupRecord& record) {
    FileInfo now;
    Rewrite verdict = Rewrite::overwritten;
    return !fs.identify(file, now) && now.device == info.device && now.inode == info.inode &&
           now.links == info.links && now.user == info.user && now.group == info.group &&
           now.mode == info.mode && !judge(fs, file, now.size, backup, record, verdict) &&
           verdict == Rewrite::finished;
}

// Rewrites the file open as `target` (named `name` in `folder` where that
// is open, described by `info`) from its start. A regular file's old bytes
// go to a backup first, with the rewrite's record (see make_backup); the
// file must still be the version they were copied from just before its
// first byte is overwritten; the new content is made from the backup, and
// the old bytes are copied back from it if the new content fails part-way.
// The target is flushed and read back before the backup goes: removing the
// backup is what commits the rewrite, and a target that holds anything but
// the new content (another writer's bytes) keeps its backup, whose name
// the result gives. A device or FIFO is written as a stream, with nothing
// to put back. Closes the target.
SaveResult rewrite_in_place(FileSystem& fs, OpenFile& target, const OpenFolder& folder,
                            const std::string& name, const FileInfo& info, const Version* loaded,
                            const ContentWriter& write) {
    const File file = target.get();
    FileSink sink(fs, file);
    if (!info.regular) {
        io::NoSource none;  // a stream's old content can't be read back
        if (const std::error_code error = write(sink, none))
            return {SaveResult::Stage::write, error};
        if (const std::error_code error = target.close()) return {SaveResult::Stage::write, error};
        return {};
    }

    OpenFolder temp_folder(fs);  // outlives the backup, which may be made there
    TempFile backup(fs, TempKind::backup, name);
    BackupRecord record;
    const InPlace job{file, name, info, loaded, write};
    if (const SaveResult made = make_backup(fs, job, backup, folder, temp_folder, record);
        made.stage != SaveResult::Stage::ok)
        return made;
    FileInfo now;
    if (const std::error_code error = fs.identify(file, now))
        return {SaveResult::Stage::create, error};
    if (!platform::same_version(info, now)) return {SaveResult::Stage::changed, {}};

    // Puts the old bytes back; where that fails too, the backup stays.
    const auto restore = [&] {
        if (copy_back(fs, backup.file(), info.size, file)) backup.keep();
    };
    FileSource old(fs, backup.file());
    BlockSink blocks(sink, kBlock, kGathered);
    // A file that grows is made as long as the new content first, and that
    // flushed, so that no cut leaves its length short of a block written.
    std::error_code error;
    if (record.new_size > info.size && !(error = fs.set_size(file, record.new_size)))
        error = fs.flush(file);
    if (!error) error = fs.rewind(file);
    try {
        if (!error) error = write(blocks, old);
        if (!error) error = blocks.finish();
    } catch (...) {
        restore();
        throw;
    }
    if (!error) error = fs.truncate(file);
    if (!error) error = fs.flush(file);
    if (error) {
        restore();
        return {SaveResult::Stage::write, error};
    }
    if (!holds_new_content(fs, file, info, backup.file(), record)) {
        SaveResult result{SaveResult::Stage::overwritten, {}, backup.path()};
        backup.keep();
        return result;
    }
    // The new content is whole, on the device and read back: the backup
    // goes, and its name with it, while the target is still held.
    backup.discard();
    (void)fs.flush_folder(backup.folder());
    if (const std::error_code e = target.close()) return {SaveResult::Stage::write, e};
    return {};
}

// A regular file with one link: through a temp file, where one works.
// True when the save is over, as `result` tells; false when the target is
// to be rewritten in place, open as `target` (opened again where the save
// let go of it) and described by `info`.
bool saved_through_temp_file(FileSystem& fs, const std::string& path, const Folder& folder,
                             const std::string& name, OpenFile& target, FileInfo& info,
                             const Version* loaded, const ContentWriter& write,
                             SaveResult& result) {
    if (!fs.keeps_target_open_while_replacing()) (void)target.close();
    // The old content, read through the target while the save holds it.
    FileSource held(fs, target.get());
    FingerprintSource old(held);
    if (replace_by_temp_file(fs, folder, name, target.get(), info, loaded, write, old, result) ==
        Replaced::done)
        return true;
    if (target.is_open()) return false;
    // Open it again for the rewrite in place, allowing for another process
    // that holds it for a moment.
    File opened;
    std::error_code error = open_target(fs, path, opened, true);
    if (!error) {
        target.reset(opened);
        error = fs.identify(target.get(), info);
    }
    if (error) result = {SaveResult::Stage::create, error};
    else if (loaded && !platform::same_version(loaded->file, info))
        result = {SaveResult::Stage::changed, {}};
    else return false;
    return true;
}

}  // namespace

SaveResult replace_file(const std::string& path, const ContentWriter& write, FileSystem& fs,
                        const Version* loaded) {
    // The target must open for writing in place, or it is not touched at all.
    File opened;
    if (const std::error_code error = open_target(fs, path, opened, false))
        return {SaveResult::Stage::create, error};
    OpenFile target(fs, opened);
    FileInfo info;
    if (const std::error_code error = fs.identify(target.get(), info))
        return {SaveResult::Stage::create, error};
    if (loaded && !platform::same_version(loaded->file, info))
        return {SaveResult::Stage::changed, {}};

    // Where the real file's folder can't be found, a backup of a rewrite in
    // place still goes beside the path, if it can.
    OpenFolder folder(fs);
    std::string name = platform::extract_file_name(path);
    const bool resolved = info.regular && hold_real_folder(fs, path, target.get(), folder, name);
    if (info.regular && !resolved) (void)folder.open(platform::ExtractFilePath(path));
    SaveResult result;
    if (info.regular && info.links == 1 && resolved &&
        saved_through_temp_file(fs, path, folder.get(), name, target, info, loaded, write, result))
        return result;
    return rewrite_in_place(fs, target, folder, name, info, loaded, write);
}

}  // namespace save
