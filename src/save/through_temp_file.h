// The way through a temp file, for a regular file with one link: the new
// content is written to a temp file beside the file, flushed, named and put
// in the file's place by an exchange (or a kept name), the file replaced is
// checked against the loaded version, and the folder flushed. Where the
// file system has no exchange, the temp file is renamed over the file once
// the path is checked a last time.
#pragma once

#include <system_error>
#include <variant>

#include "io/byte_io.h"
#include "platform/files.h"
#include "save/save_job.h"
#include "save/save_result.h"

namespace save {

// The way stepped aside, before anything of the target changed: a temp
// file could not be made, take the target's owner, mode or attributes, be
// named, or take the target's place. `why` is the system's refusal.
struct StepAside {
    std::error_code why;
};
// How the save ended on this way, or that it stepped aside.
using TempFileWay = std::variant<SaveResult, StepAside>;

// Saves the target, open as `target` and described by `info`, through a
// temp file, where one works. The way lets go of the target where a
// replacement needs it closed: from the start where the system can't
// replace a file held open (the old content then reads as failed), and
// before a plain rename over it. Where it steps aside with the target
// closed, the rewrite in place opens it again.
[[nodiscard]] TempFileWay save_through_temp_file(const SaveJob& job, io::OpenFile& target,
                                                 const platform::FileInfo& info);

}  // namespace save
