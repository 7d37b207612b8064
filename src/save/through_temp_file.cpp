// The way through a temp file (see through_temp_file.h). Which error wins
// where several steps fail: see safe_save.h.
#include "save/through_temp_file.h"

#include <cstdint>
#include <string>
#include <variant>

#include "save/file_sink.h"
#include "save/own_names.h"
#include "save/retries.h"
#include "save/temp_file.h"

namespace save {

namespace {

using io::FileSource;
using io::FingerprintSource;
using io::OpenFile;
using platform::File;
using platform::FileInfo;
using platform::FileSystem;
using platform::Folder;
using platform::PutResult;
using platform::PutStage;
using platform::TempKind;

// True when the old content, as a fingerprinting source read it (and then
// the rest of it, up to `size`), is not the loaded version's.
bool old_content_changed(FingerprintSource& old, std::uint64_t size, const Version& loaded) {
    const base::ErrorOr<std::uint64_t> fingerprint = old.finish(size);
    return !fingerprint.ok() || fingerprint.value() != loaded.fingerprint;
}

// True when what `entry` names in the job's folder (a link there is not
// followed) is the loaded version, moved from its name by the save itself:
// the same file and record, and the same bytes.
bool is_loaded_version_moved(const SaveJob& job, const std::string& entry) {
    FileSystem& fs = job.fs;
    const base::ErrorOr<File> opened = fs.open_to_check(job.folder.get(), entry);
    if (!opened.ok()) return false;
    const OpenFile file(fs, opened.value());
    const base::ErrorOr<FileInfo> now = fs.identify(file.get());
    if (!now.ok() || !platform::same_version_but_moved(job.loaded->file, now.value())) return false;
    FileSource bytes(fs, file.get());
    FingerprintSource checked(bytes);
    return !old_content_changed(checked, now.value().size, *job.loaded);
}

// The names a replacement leaves beside the target: the new content's, the
// temp file's own name, and the replaced file's, which the system kept
// (empty where it kept none).
struct Moved {
    const std::string& temp;
    const std::string& replaced;
};

// Once the temp file has taken the target's place: the file it replaced,
// which the system kept, must have been the loaded version; if it was not,
// another process changed the file in the last moment, and the replacement
// is undone. Then the replaced file goes.
SaveResult settle(const SaveJob& job, const Moved& moved) {
    FileSystem& fs = job.fs;
    const Folder& folder = job.folder.get();
    if (moved.replaced.empty()) return done();
    if (job.loaded && !is_loaded_version_moved(job, moved.replaced)) {
        // The other writer's file takes the name again; if it can't, it
        // stays under the kept name, and the new content at the target.
        if (!fs.put_back(folder, moved.replaced, job.name, moved.temp))
            (void)with_retries(fs, [&] { return fs.remove(folder, moved.temp); });
        return changed();
    }
    (void)with_retries(fs, [&] { return fs.remove(folder, moved.replaced); });
    return done();
}

// Where the old file has left the target's name and the new one did not
// follow (Windows' error 1177): the new content takes the name, waiting as
// long as a scanner may hold it; if it can't, the old file goes back to
// the name, once it proves still to be the loaded version; if that fails
// too, both stay under the save's own names, the target's name free, for
// the next run to put right. Never over a file that another process put at
// the name meanwhile.
SaveResult fill_free_name(const SaveJob& job, const Moved& moved) {
    FileSystem& fs = job.fs;
    const Folder& folder = job.folder.get();
    const std::error_code error = with_retries(
        fs, [&] { return fs.move_over(folder, moved.temp, job.name); },
        [&](std::error_code e) { return fs.is_transient(e); }, kScannerRetries);
    if (!error) return settle(job, moved);
    if ((!job.loaded || is_loaded_version_moved(job, moved.replaced)) &&
        !with_retries(fs, [&] { return fs.move_over(folder, moved.replaced, job.name); }))
        (void)with_retries(fs, [&] { return fs.remove(folder, moved.temp); });
    return write_failed(error);
}

// True where the path names the loaded version still (or nothing was
// loaded): the check just before the new content takes its place.
bool still_loaded_version(const SaveJob& job) {
    if (!job.loaded) return true;
    const base::ErrorOr<FileInfo> now = job.fs.identify_entry(job.folder.get(), job.name);
    return now.ok() && platform::same_version(job.loaded->file, now.value());
}

// Where the file system has no exchange: the target's version is checked
// a last time and the temp file renamed over it, as editors replace a file
// there; a writer between that check and the rename is not seen, and the
// file replaced is gone unchecked. Then the folder is flushed. Steps aside
// where the rename was refused and the target is as it was. The save lets
// go of the target first: a FUSE file system renames a file that is still
// open out of the way before it renames another over its name, which would
// leave the name empty between the two, and the old content under a name
// that no run looks for.
TempFileWay rename_over_target(const SaveJob& job, TempFile& temp, OpenFile& target) {
    FileSystem& fs = job.fs;
    const Folder& folder = job.folder.get();
    if (!still_loaded_version(job)) return changed();
    (void)target.close();
    if (const std::error_code refused =
            with_retries(fs, [&] { return fs.rename_over(folder, temp.entry(), job.name); }))
        return StepAside{refused};
    temp.keep();
    if (const std::error_code flushed = fs.flush_folder(folder)) return write_failed(flushed);
    return done();
}

// Puts the whole, named and closed temp file in the target's place, checks
// the file it replaced and flushes the folder. Steps aside where the system
// refused the replacement and the target is as it was.
TempFileWay take_targets_place(const SaveJob& job, TempFile& temp, OpenFile& target) {
    FileSystem& fs = job.fs;
    const Folder& folder = job.folder.get();
    const std::string temp_entry = temp.entry();
    // A refusal the system calls transient is tried again; a kept name
    // that is taken, the next one.
    const PutResult put =
        with_own_name(fs, job.beside(), kReplacedSuffix, [&](const std::string& kept) {
            return with_retries(
                fs, [&] { return fs.put_in_place(folder, temp_entry, job.name, kept); });
        });
    if (put.stage == PutStage::refused) {
        if (fs.is_unsupported(put.code)) return rename_over_target(job, temp, target);
        return StepAside{put.code};
    }
    // The temp file is the target now, or the only whole copy of the new
    // content: it is never removed unchecked.
    temp.keep();
    const Moved moved{temp_entry, put.replaced};
    SaveResult result = put.stage == PutStage::ok ? settle(job, moved) : fill_free_name(job, moved);
    const std::error_code flushed = fs.flush_folder(folder);
    if (flushed && result.ok()) result = write_failed(flushed);
    return result;
}

// Writes the new content to a temp file beside the target, flushes it to
// the device and puts it in the target's place, then flushes the folder,
// so that the new name survives a power loss too. Steps aside where the
// target is as it was and the temp file is gone, so that a rewrite in place
// may follow. `old` reads the target itself, where the save holds it open;
// what it read, and the rest, must then be the loaded version's bytes.
TempFileWay replace_by_temp_file(const SaveJob& job, OpenFile& target, const FileInfo& info,
                                 FingerprintSource& old) {
    FileSystem& fs = job.fs;
    const File held = target.get();
    TempFile temp(fs, TempKind::content);
    if (const std::error_code refused = temp.create(job.folder.get(), job.beside()))
        return StepAside{refused};
    // An owner, a mode or an attribute that can't be kept means the file
    // would change hands or lose what guards it.
    if (const std::error_code refused = fs.take_owner_and_mode(temp.file(), held, info))
        return StepAside{refused};

    FileSink sink(fs, temp.file());
    std::error_code error = job.write(sink, old);
    if (job.loaded && held.is_open() && old_content_changed(old, info.size, *job.loaded))
        return changed();
    if (!error) error = fs.flush(temp.file());
    if (error) return write_failed(error);
    // Just before the new content takes the file's place: the path must
    // still name the file the content was made from, unchanged. (Checked
    // before the temp file is named, so that a kill after it finds as few
    // named files as can be; the file replaced is checked once more.)
    if (!still_loaded_version(job)) return changed();
    if (const std::error_code refused = temp.name()) return StepAside{refused};
    if ((error = temp.close())) return write_failed(error);

    return take_targets_place(job, temp, target);
}

}  // namespace

TempFileWay save_through_temp_file(const SaveJob& job, OpenFile& target, const FileInfo& info) {
    // Where the system can't replace a file held open, the save lets go of
    // it first.
    if (!job.fs.keeps_target_open_while_replacing()) (void)target.close();
    // The old content, read through the target while the save holds it.
    FileSource bytes(job.fs, target.get());
    FingerprintSource old(bytes);
    return replace_by_temp_file(job, target, info, old);
}

}  // namespace save
