// The safe save's one choice between its two ways: through a temp file
// (through_temp_file.h) where the target is a regular file with one link
// whose own folder was found, and where that way steps aside, or for
// anything else, a rewrite in place (in_place.h). One save's context,
// which both take, is save_job.h's.
#include "save/safe_save.h"

#include <string>
#include <utility>
#include <variant>

#include "io/byte_io.h"
#include "platform/paths.h"
#include "save/in_place.h"
#include "save/open_folder.h"
#include "save/retries.h"
#include "save/save_job.h"
#include "save/through_temp_file.h"

namespace save {

namespace {

// The rewrite in place, once the way through a temp file stepped aside:
// where the save let go of the target for that way, it opens it again,
// allowing for another process that holds it for a moment, and it must
// still be the version the new content was made from.
SaveResult rewrite_after_all(const SaveJob& job, io::OpenFile& target,
                             const platform::FileInfo& info) {
    if (target.is_open()) return rewrite_in_place(job, target, info);
    const base::ErrorOr<platform::File> opened = open_target(job.fs, job.path, true);
    if (!opened.ok()) return create_failed(opened.error());
    target.reset(opened.value());
    const base::ErrorOr<platform::FileInfo> now = job.fs.identify(target.get());
    if (!now.ok()) return create_failed(now.error());
    if (job.loaded && !platform::same_version(job.loaded->file, now.value())) return changed();
    return rewrite_in_place(job, target, now.value());
}

}  // namespace

SaveResult replace_file(const std::string& path, const ContentWriter& write, TargetFolder& folder,
                        const Version* loaded) {
    platform::FileSystem& fs = folder.fs();
    // The target must open for writing in place, or it is not touched at all.
    const base::ErrorOr<platform::File> opened = open_target(fs, path, false);
    if (!opened.ok()) return create_failed(opened.error());
    io::OpenFile target(fs, opened.value());
    const base::ErrorOr<platform::FileInfo> identified = fs.identify(target.get());
    if (!identified.ok()) return create_failed(identified.error());
    const platform::FileInfo& info = identified.value();
    if (loaded && !platform::same_version(loaded->file, info)) return changed();

    // A device or a FIFO is written in place, in no folder.
    if (!info.regular) {
        const OpenFolder none(fs);
        const std::string name = platform::extract_file_name(path);
        const SaveJob job{fs, path, none, name, OwnNames::away({}, name), loaded, write};
        return rewrite_in_place(job, target, info);
    }
    // Where the real file's folder can't be found, a backup of a rewrite in
    // place still goes beside the path, if it can.
    const bool resolved = folder.hold(path, target.get(), info);
    if (!resolved) folder.hold_beside(path);
    const SaveJob job{fs, path, folder.folder(), folder.name(), folder.away(), loaded, write};
    if (info.links != 1 || !resolved) return rewrite_in_place(job, target, info);
    TempFileWay way = save_through_temp_file(job, target, info);
    if (SaveResult* ended = std::get_if<SaveResult>(&way)) return std::move(*ended);
    return rewrite_after_all(job, target, info);
}

}  // namespace save
