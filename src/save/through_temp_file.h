// The way through a temp file, for a regular file with one link: the new
// content is written to a temp file beside the file, flushed, named and put
// in the file's place by an exchange (or a kept name), the file replaced is
// checked against the loaded version, and the folder flushed.
#pragma once

#include <optional>

#include "io/byte_io.h"
#include "platform/files.h"
#include "save/safe_save.h"
#include "save/save_job.h"

namespace save {

// Saves the target, open as `target` and described by `info`, through a
// temp file, where one works. The result is how the save ended; empty where
// the target is as it was and is to be rewritten in place, open as `target`
// (opened again where the save let go of it) and described by `info`.
std::optional<SaveResult> save_through_temp_file(const SaveJob& job, io::OpenFile& target,
                                                 platform::FileInfo& info);

}  // namespace save
