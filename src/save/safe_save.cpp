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

// The target, open in place, and what it is.
struct Held {
    platform::File file;
    platform::FileInfo info;
};

// Opens the target in place (`again`: after the save let go of it; see
// open_target): held, or the save's end where it can't be opened or told
// (create), or is not the version the new content was made from
// (changed), and is then not left open.
std::variant<Held, SaveResult> hold_target(platform::FileSystem& fs, const std::string& path,
                                           const Version* loaded, bool again) {
    const base::ErrorOr<platform::File> opened = open_target(fs, path, again);
    if (!opened.ok()) return create_failed(opened.error());
    io::OpenFile file(fs, opened.value());
    const base::ErrorOr<platform::FileInfo> info = fs.identify(file.get());
    if (!info.ok()) return create_failed(info.error());
    if (loaded && !platform::same_version(loaded->file, info.value())) return changed();
    return Held{file.release(), info.value()};
}

// The rewrite in place, once the way through a temp file stepped aside:
// where the save let go of the target for that way, it holds it again.
SaveResult rewrite_after_all(const SaveJob& job, io::OpenFile& target,
                             const platform::FileInfo& info) {
    if (target.is_open()) return rewrite_in_place(job, target, info);
    std::variant<Held, SaveResult> held = hold_target(job.fs, job.path, job.loaded, true);
    if (SaveResult* ended = std::get_if<SaveResult>(&held)) return std::move(*ended);
    target.reset(std::get<Held>(held).file);
    return rewrite_in_place(job, target, std::get<Held>(held).info);
}

}  // namespace

SaveResult replace_file(const std::string& path, const ContentWriter& write, TargetFolder& folder,
                        const Version* loaded) {
    platform::FileSystem& fs = folder.fs();
    // The target must open for writing in place, or it is not touched at all.
    std::variant<Held, SaveResult> held = hold_target(fs, path, loaded, false);
    if (SaveResult* ended = std::get_if<SaveResult>(&held)) return std::move(*ended);
    io::OpenFile target(fs, std::get<Held>(held).file);
    const platform::FileInfo& info = std::get<Held>(held).info;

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
