// The safe save's choice between its two ways (see safe_save.h): through a
// temp file (through_temp_file.h) where the target is a regular file with
// one link whose own folder was found, else, or where that way turns out
// not possible, a rewrite in place (in_place.h). One save's context, which
// both take, is save_job.h's; the temp files and backups they make,
// temp_file.h's.
//
// Which error wins, on either way: the first failure of the new content (a
// write, a flush, the close of the temp file, the truncation) is the one
// reported; what goes wrong while putting the old content back or removing
// the temp file after it is not, since the file's state is then the best
// the system allows. A failed or short read of the old content, or old
// content that is not the loaded version, is a changed file, whatever else
// failed after it.
#include "save/safe_save.h"

#include <optional>
#include <string>
#include <utility>

#include "io/byte_io.h"
#include "platform/paths.h"
#include "save/in_place.h"
#include "save/open_folder.h"
#include "save/save_job.h"
#include "save/through_temp_file.h"

namespace save {

SaveResult replace_file(const std::string& path, const ContentWriter& write, TargetFolder& folder,
                        const Version* loaded) {
    platform::FileSystem& fs = folder.fs();
    // The target must open for writing in place, or it is not touched at all.
    platform::File opened;
    if (const std::error_code error = open_target(fs, path, opened, false))
        return create_failed(error);
    io::OpenFile target(fs, opened);
    platform::FileInfo info;
    if (const std::error_code error = fs.identify(target.get(), info)) return create_failed(error);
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
    if (info.links == 1 && resolved)
        if (std::optional<SaveResult> saved = save_through_temp_file(job, target, info))
            return *std::move(saved);
    return rewrite_in_place(job, target, info);
}

}  // namespace save
