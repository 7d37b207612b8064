// The safe save's steps and the decisions between them.
//
// Which error wins: the first failure of the new content (a write, the
// close of the temp file, the truncation) is the one reported; what goes
// wrong while putting the old content back or removing the temp file after
// it is not, since the file's state is then the best the system allows.
// A failed or short read of the old content, or old content that is not
// the loaded version, is a changed file, whatever else failed after it.
#include "save/safe_save.h"

#include <utility>

#include "platform/memory.h"
#include "platform/paths.h"

namespace save {

using io::FileSource;
using io::FingerprintSource;
using io::MemorySource;
using io::NoSource;
using io::OpenFile;

namespace {

using platform::File;
using platform::FileInfo;
using platform::FileSystem;
using platform::PutResult;
using platform::PutStage;
using platform::TempKind;

// A refusal that the system calls transient, or a file that another
// process holds, is tried again up to this many times, after pauses that
// start at 10 ms and double (about 0.3 s in all).
constexpr int kRetries = 5;
constexpr unsigned kFirstPause = 10;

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

// The new content, written to a file from its current position.
class FileSink final : public ByteSink {
public:
    FileSink(FileSystem& fs, File file) : fs_(fs), file_(file) {}
    std::error_code write(const char* data, std::size_t size) override {
        return fs_.write(file_, data, size);
    }

private:
    FileSystem& fs_;
    File file_;
};

// A temp file (the new content, or a backup of the old) for the target
// `folder` + `name`, from its creation to the moment it is the target or
// is kept (keep), or is removed (discard, also when the save is left by a
// throw). Unnamed, where the system can, until name() gives it its name.
class TempFile {
public:
    TempFile(FileSystem& fs, TempKind kind, std::string name)
        : fs_(fs), kind_(kind), name_(std::move(name)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    [[nodiscard]] std::error_code create(const std::string& folder) {
        discard();
        folder_ = folder;
        File file;
        std::string path;
        if (const std::error_code error = fs_.create_temp(folder_, name_, kind_, file, path))
            return error;
        file_ = file;
        path_ = std::move(path);
        return {};
    }
    [[nodiscard]] std::error_code name() {
        return fs_.name_temp(file_, folder_, name_, kind_, path_);
    }
    File file() const { return file_; }
    const std::string& path() const { return path_; }
    [[nodiscard]] std::error_code close() { return fs_.close(file_); }

    // The temp file is the target now, or holds the only whole copy of
    // some content: it is never removed.
    void keep() { path_.clear(); }

    void discard() {
        if (file_.is_open()) (void)fs_.close(file_);
        if (!path_.empty()) (void)with_retries(fs_, [&] { return fs_.remove(path_); });
        path_.clear();
    }

private:
    FileSystem& fs_;
    TempKind kind_;
    std::string name_;
    std::string folder_;
    File file_;
    std::string path_;
};

// True when the old content, as a fingerprinting source read it (and then
// the rest of it, up to `size`), is not the loaded version's.
bool old_content_changed(FingerprintSource& old, std::uint64_t size, const Version& loaded) {
    std::uint64_t fingerprint = 0;
    return old.finish(size, fingerprint) || fingerprint != loaded.fingerprint;
}

enum class Replaced { done, not_possible };

// Once the temp file has taken the target's place: the file it replaced,
// where the system kept it, must have been the loaded version; if it was
// not, another process changed the file in the last moment, and the
// replacement is undone. Then the replaced file goes.
SaveResult settle(FileSystem& fs, const std::string& target, const std::string& temp,
                  const std::string& replaced, const Version* loaded) {
    if (replaced.empty()) return {};
    FileInfo was;
    if (loaded && (fs.identify_path(replaced, was) ||
                   !platform::same_content_version(loaded->file, was))) {
        // The other writer's file takes the name again; if it can't, it
        // stays under the kept name, and the new content at the target.
        if (!fs.put_back(replaced, target, temp))
            (void)with_retries(fs, [&] { return fs.remove(temp); });
        return {SaveResult::Stage::changed, {}};
    }
    (void)with_retries(fs, [&] { return fs.remove(replaced); });
    return {};
}

// Writes the new content to a temp file beside `target` and puts it in the
// target's place. `not_possible` means the target is as it was and the temp
// file is gone, so an in-place rewrite may follow. `checked`, when given,
// is `old` read through the target itself, whose bytes must be the loaded
// version's.
Replaced replace_by_temp_file(FileSystem& fs, const std::string& target, const FileInfo& info,
                              const Version* loaded, const ContentWriter& write, ByteSource& old,
                              FingerprintSource* checked, SaveResult& result) {
    TempFile temp(fs, TempKind::content, platform::extract_file_name(target));
    if (temp.create(platform::ExtractFilePath(target))) return Replaced::not_possible;
    // An owner that can't be kept means the file would change hands.
    if (fs.take_owner_and_mode(temp.file(), info)) return Replaced::not_possible;

    FileSink sink(fs, temp.file());
    std::error_code error = write(sink, old);
    if (checked && old_content_changed(*checked, info.size, *loaded)) {
        result = {SaveResult::Stage::changed, {}};
        return Replaced::done;
    }
    if (error) {
        result = {SaveResult::Stage::write, error};
        return Replaced::done;
    }
    // Just before the new content takes the file's place: the path must
    // still name the file the content was made from, unchanged. (Checked
    // before the temp file is named, so that a kill after it finds as few
    // named files as can be; the replacement checks once more.)
    if (loaded) {
        FileInfo now;
        if (fs.identify_path(target, now) || !platform::same_version(loaded->file, now)) {
            result = {SaveResult::Stage::changed, {}};
            return Replaced::done;
        }
    }
    if (temp.name()) return Replaced::not_possible;
    if ((error = temp.close())) {
        result = {SaveResult::Stage::write, error};
        return Replaced::done;
    }

    const std::string temp_path = temp.path();
    std::string replaced;
    PutResult put;
    (void)with_retries(fs, [&] {
        put = fs.put_in_place(temp_path, target, replaced);
        return put.stage == PutStage::refused ? put.code : std::error_code{};
    });
    switch (put.stage) {
    case PutStage::ok:
        temp.keep();
        result = settle(fs, target, temp_path, replaced, loaded);
        return Replaced::done;
    case PutStage::name_free:
        // The old file has left the name and the new one did not follow:
        // the new content must take the name now. If it can't, the temp
        // file is the only whole copy of the content, and it stays, as
        // does the old file where the system kept it.
        temp.keep();
        if (const std::error_code e =
                with_retries(fs, [&] { return fs.move_over(temp_path, target); })) {
            result = {SaveResult::Stage::write, e};
            return Replaced::done;
        }
        result = settle(fs, target, temp_path, replaced, loaded);
        return Replaced::done;
    case PutStage::move_instead:
        if (!with_retries(fs, [&] { return fs.move_over(temp_path, target); })) {
            temp.keep();
            result = {};
            return Replaced::done;
        }
        return Replaced::not_possible;
    case PutStage::refused:
        return Replaced::not_possible;
    }
    return Replaced::not_possible;
}

// Keeps `old` in a backup file: beside the target where its folder takes
// one, else in the system's temp folder. The backup is named only once it
// holds all of the old bytes.
std::error_code make_backup(FileSystem& fs, TempFile& backup, const std::string& target,
                            std::string_view old) {
    std::error_code error;
    for (const std::string& folder : {platform::ExtractFilePath(target), fs.temp_folder()}) {
        if ((error = backup.create(folder))) continue;
        if (!(error = fs.write(backup.file(), old.data(), old.size())) && !(error = backup.name()) &&
            !(error = backup.close()))
            return {};
        backup.discard();
    }
    return error;
}

// Reads the old bytes of the file open as `file`, described by `info`, into
// `old`: they must be the loaded version's, and the file must still be that
// version once they are read, since the new content is made from them alone.
SaveResult read_old_bytes(FileSystem& fs, File file, const FileInfo& info, const Version* loaded,
                          platform::Bytes& old) {
    if (old.size > 0 && fs.read_at(file, 0, old.data.get(), old.size))
        return {SaveResult::Stage::changed, {}};
    FileInfo now;
    if (const std::error_code error = fs.identify(file, now))
        return {SaveResult::Stage::create, error};
    const bool unchanged =
        now.size == info.size &&
        (!loaded || (platform::same_version(loaded->file, now) &&
                     content::fingerprint({old.data.get(), old.size}) == loaded->fingerprint));
    return unchanged ? SaveResult{} : SaveResult{SaveResult::Stage::changed, {}};
}

// Rewrites the file open as `target` (at `path`) from its start. A regular
// file's old bytes are read first, through the same descriptor or handle,
// checked against the loaded version, kept in a backup file, and written
// back if the new content fails part-way; a device or FIFO is written as a
// stream, with nothing to put back. Closes the target.
SaveResult rewrite_in_place(FileSystem& fs, OpenFile& target, const std::string& path,
                            const FileInfo& info, const Version* loaded,
                            const ContentWriter& write) {
    const File file = target.get();
    FileSink sink(fs, file);
    if (!info.regular) {
        NoSource none;
        if (const std::error_code error = write(sink, none))
            return {SaveResult::Stage::write, error};
        if (const std::error_code error = target.close()) return {SaveResult::Stage::write, error};
        return {};
    }

    platform::Bytes old = platform::allocate_bytes(static_cast<std::size_t>(info.size));
    const std::string_view old_bytes(old.data.get(), old.size);
    if (const SaveResult read = read_old_bytes(fs, file, info, loaded, old);
        read.stage != SaveResult::Stage::ok)
        return read;

    TempFile backup(fs, TempKind::backup, platform::extract_file_name(path));
    if (const std::error_code error = make_backup(fs, backup, path, old_bytes))
        return {SaveResult::Stage::write, error};

    // Puts the old bytes back; where that fails too, the backup stays.
    const auto restore = [&] {
        if (fs.rewind(file) || fs.write(file, old_bytes.data(), old_bytes.size()) ||
            fs.truncate(file))
            backup.keep();
    };
    MemorySource source(old_bytes);
    std::error_code error = fs.rewind(file);
    try {
        if (!error) error = write(sink, source);
    } catch (...) {
        restore();
        throw;
    }
    if (!error) error = fs.truncate(file);
    if (error) {
        restore();
        return {SaveResult::Stage::write, error};
    }
    // The new content is whole: the backup goes (after the close, which is
    // the last chance a write has to fail, and leaves the new content).
    if (const std::error_code e = target.close()) return {SaveResult::Stage::write, e};
    return {};
}

}  // namespace

namespace {

// A regular file with one link: through a temp file, where one works.
// True when the save is over, as `result` tells; false when the target is
// to be rewritten in place, open as `target` (opened again where the save
// let go of it) and described by `info`.
bool saved_through_temp_file(FileSystem& fs, const std::string& path, const std::string& real,
                             OpenFile& target, FileInfo& info, const Version* loaded,
                             const ContentWriter& write, SaveResult& result) {
    if (!fs.keeps_target_open_while_replacing()) (void)target.close();
    FileSource held(fs, target.get());
    FingerprintSource checked(held);
    NoSource none;
    // Old content read through the target is checked against the loaded
    // version; where the target is not held, nothing is read.
    FingerprintSource* check = target.is_open() && loaded ? &checked : nullptr;
    ByteSource& old = !target.is_open() ? static_cast<ByteSource&>(none)
                      : check           ? static_cast<ByteSource&>(checked)
                                        : static_cast<ByteSource&>(held);
    if (replace_by_temp_file(fs, real, info, loaded, write, old, check, result) == Replaced::done)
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

    std::string real;
    if (info.regular && fs.real_path(path, target.get(), real)) real.clear();
    SaveResult result;
    if (info.regular && info.links == 1 && !real.empty() &&
        saved_through_temp_file(fs, path, real, target, info, loaded, write, result))
        return result;
    return rewrite_in_place(fs, target, real.empty() ? path : real, info, loaded, write);
}

}  // namespace save
