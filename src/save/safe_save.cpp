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
#include <vector>

#include "platform/paths.h"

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

// Tries `attempt` again while it fails in a way worth retrying: at most
// kRetries times, after pauses that start at kFirstPause and double.
template <class Attempt, class Worth>
std::error_code with_retries(FileSystem& fs, Attempt attempt, Worth worth_retrying) {
    unsigned pause = kFirstPause;
    for (int tries = 0;; ++tries) {
        const std::error_code error = attempt();
        if (!error || !worth_retrying(error) || tries == kRetries) return error;
        fs.pause(pause);
        pause *= 2;
    }
}

template <class Attempt>
std::error_code with_retries(FileSystem& fs, Attempt attempt) {
    return with_retries(fs, attempt, [&](std::error_code e) { return fs.is_transient(e); });
}

// Opens the target in place, waiting a moment for another process that
// holds it (a lock, or a sharing violation); opened `again` after the
// save let go of it, also for any refusal the system calls transient.
std::error_code open_target(FileSystem& fs, const std::string& path, File& file, bool again) {
    return with_retries(
        fs, [&] { return fs.open_in_place(path, file); },
        [&](std::error_code e) { return fs.is_lock_conflict(e) || (again && fs.is_transient(e)); });
}

// Bytes written to a file from its current position. Each large piece's
// write-out to the device begins at once, so that the flush that ends the
// file waits for little more than the last piece.
class FileSink final : public ByteSink {
public:
    FileSink(FileSystem& fs, File file) : fs_(fs), file_(file) {}
    std::error_code write(const char* data, std::size_t size) override {
        const std::error_code error = fs_.write(file_, data, size);
        if (!error && size >= kLargePiece) fs_.start_flush(file_);
        return error;
    }

private:
    static constexpr std::size_t kLargePiece = std::size_t{256} << 10;
    FileSystem& fs_;
    File file_;
};

// A folder the save holds open while it works in it.
class OpenFolder {
public:
    explicit OpenFolder(FileSystem& fs) : fs_(fs) {}
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() { close(); }
    [[nodiscard]] std::error_code open(const std::string& path) {
        close();
        const std::error_code error = fs_.open_folder(path, folder_);
        open_ = !error;
        return error;
    }
    bool is_open() const { return open_; }
    const Folder& get() const { return folder_; }

private:
    void close() {
        if (open_) fs_.close_folder(folder_);
        open_ = false;
    }

    FileSystem& fs_;
    Folder folder_;
    bool open_ = false;
};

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
        if (const std::error_code error = fs_.create_temp(folder, name_, kind_, file, entry))
            return error;
        file_ = file;
        entry_ = std::move(entry);
        return {};
    }
    [[nodiscard]] std::error_code name() {
        return fs_.name_temp(file_, *folder_, name_, kind_, entry_);
    }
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

// Puts the whole, named and closed temp file in the place of `target` in
// `folder`, checks the file it replaced and flushes the folder.
// `not_possible` means the system refused the exchange and the target is as
// it was.
Replaced take_targets_place(FileSystem& fs, const Folder& folder, const std::string& target,
                            TempFile& temp, const Version* loaded, SaveResult& result) {
    const std::string temp_entry = temp.entry();
    std::string replaced;
    PutResult put;
    (void)with_retries(fs, [&] {
        put = fs.put_in_place(folder, temp_entry, target, replaced);
        return put.stage == PutStage::refused ? put.code : std::error_code{};
    });
    switch (put.stage) {
    case PutStage::ok: break;
    case PutStage::name_free:
        // The old file has left the name and the new one did not follow:
        // the new content must take the name now. If it can't, the temp
        // file is the only whole copy of the content, and it stays, as
        // does the old file under its kept name.
        temp.keep();
        if (const std::error_code e =
                with_retries(fs, [&] { return fs.move_over(folder, temp_entry, target); })) {
            result = {SaveResult::Stage::write, e};
            return Replaced::done;
        }
        break;
    case PutStage::refused: return Replaced::not_possible;
    }
    temp.keep();
    result = settle(fs, folder, target, temp_entry, replaced, loaded);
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

// Keeps the old bytes of the target open as `file` in a backup file:
// beside the target where its folder takes one, else in the system's temp
// folder. The bytes are copied through a buffer and must be the loaded
// version's as they pass (else the file changed); the backup takes the
// target's owner and mode where it can, so that the owner can put it back,
// and is flushed to the device, named only once it is whole, and its name
// flushed too, before the target's first byte is overwritten.
SaveResult make_backup(FileSystem& fs, TempFile& backup, const OpenFolder& beside,
                       OpenFolder& temp_folder, File file, const FileInfo& info,
                       const Version* loaded) {
    std::error_code error = std::make_error_code(std::errc::no_such_file_or_directory);
    for (const bool here : {true, false}) {
        if (here && !beside.is_open()) continue;
        if (!here && (error = temp_folder.open(fs.temp_folder()))) continue;
        if ((error = backup.create(here ? beside.get() : temp_folder.get()))) continue;
        // Its owner and mode, without the set-ID and sticky bits: a copy
        // kept for a moment is nothing to run.
        FileInfo owner = info;
        owner.mode &= 0777;
        (void)fs.take_owner_and_mode(backup.file(), File{}, owner);
        FileSource bytes(fs, file);
        FingerprintSource checked(bytes);
        FileSink sink(fs, backup.file());
        error = sink.copy_from(checked, 0, info.size);
        std::uint64_t fingerprint = 0;
        if (checked.finish(info.size, fingerprint) ||
            (loaded && fingerprint != loaded->fingerprint))
            return {SaveResult::Stage::changed, {}};
        if (!error && !(error = fs.flush(backup.file())) && !(error = backup.name()) &&
            !(error = fs.flush_folder(backup.folder())))
            return {};
        backup.discard();
    }
    return {SaveResult::Stage::write, error};
}

// Copies the whole of `from` over `to` from its start, ends `to` there and
// flushes it: the old content put back from a backup.
std::error_code copy_back(FileSystem& fs, File from, File to) {
    FileInfo size;
    if (const std::error_code error = fs.identify(from, size)) return error;
    if (const std::error_code error = fs.rewind(to)) return error;
    FileSource bytes(fs, from);
    FileSink sink(fs, to);
    if (const std::error_code error = sink.copy_from(bytes, 0, size.size)) return error;
    if (const std::error_code error = fs.truncate(to)) return error;
    return fs.flush(to);
}

// Rewrites the file open as `target` (named `name` in `folder` where that
// is open, described by `info`) from its start. A regular file's old bytes
// go to a backup first (see make_backup); the file must still be the version they were copied from
// just before its first byte is overwritten; the new content is made from
// the backup, and the old bytes are copied back from it if the new content
// fails part-way. The target is flushed before the backup goes: removing
// the backup is what commits the rewrite. A device or FIFO is written as a
// stream, with nothing to put back. Closes the target.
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
    if (const SaveResult made = make_backup(fs, backup, folder, temp_folder, file, info, loaded);
        made.stage != SaveResult::Stage::ok)
        return made;
    FileInfo now;
    if (const std::error_code error = fs.identify(file, now))
        return {SaveResult::Stage::create, error};
    if (!platform::same_version(info, now)) return {SaveResult::Stage::changed, {}};

    // Puts the old bytes back; where that fails too, the backup stays.
    const auto restore = [&] {
        if (copy_back(fs, backup.file(), file)) backup.keep();
    };
    FileSource old(fs, backup.file());
    std::error_code error = fs.rewind(file);
    try {
        if (!error) error = write(sink, old);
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
    // The new content is whole and on the device: the backup goes, and
    // its name with it, while the target is still held.
    backup.discard();
    (void)fs.flush_folder(backup.folder());
    if (const std::error_code e = target.close()) return {SaveResult::Stage::write, e};
    return {};
}

// Finds the file itself that `path` (open as `file`) names, links resolved,
// and opens its folder, which the save then holds: the names it gives,
// exchanges and removes are that folder's, wherever it is moved meanwhile.
// `name` is the file's name there. False where either can't be found.
bool hold_real_folder(FileSystem& fs, const std::string& path, File file, OpenFolder& folder,
                      std::string& name) {
    std::string real;
    if (fs.real_path(path, file, real) || folder.open(platform::ExtractFilePath(real)))
        return false;
    name = platform::extract_file_name(real);
    return true;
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

std::error_code recover(const std::string& path, FileSystem& fs) {
    // The target held as a save holds it: a save in progress, whose files
    // are not strays, keeps this out, and nothing is repaired under it.
    File opened;
    if (fs.open_in_place(path, opened)) return {};
    OpenFile target(fs, opened);
    FileInfo info;
    OpenFolder folder(fs);
    std::string name;
    if (fs.identify(target.get(), info) || !info.regular ||
        !hold_real_folder(fs, path, target.get(), folder, name))
        return {};
    std::vector<platform::Stray> strays;
    if (fs.claim_strays(folder.get(), name, strays)) return {};

    // A backup is whole (it is named only then): it goes back over the
    // target, which is flushed before the backup goes. A second backup
    // can't be told from the first, and both stay.
    int backups = 0;
    for (const platform::Stray& stray : strays) backups += stray.backup;
    std::error_code failed;
    for (const platform::Stray& stray : strays) {
        const OpenFile held(fs, stray.file);
        if (stray.backup) {
            if (backups > 1) failed = std::make_error_code(std::errc::file_exists);
            else failed = copy_back(fs, held.get(), target.get());
            if (failed) continue;
        }
        (void)with_retries(fs, [&] { return fs.remove(folder.get(), stray.name); });
    }
    if (!strays.empty()) (void)fs.flush_folder(folder.get());
    return failed;
}

}  // namespace save
