// The rewrite in place, for a file that no temp file can take the place of
// (several links, a special file, a folder that takes no temp file, a temp
// file that can't take the owner or an attribute, a system that can't
// exchange two names): a regular file's old bytes go to a backup first,
// with the rewrite's record (backup_record.h), on the device before the
// file's first byte is overwritten; the file is then rewritten from its
// start, flushed and read back before the backup goes.
#pragma once

#include "io/byte_io.h"
#include "platform/files.h"
#include "save/save_job.h"
#include "save/save_result.h"

namespace save {

// Rewrites the file open as `target` (named as the job tells, in its
// folder where that is open; described by `info`) from its start. The file
// must still be the version its old bytes were copied from just before its
// first byte is overwritten; the new content is made from the backup, and
// the old bytes are copied back from it if the new content fails part-way.
// Removing the backup is what commits the rewrite; a target that holds
// anything but the new content (another writer's bytes) keeps its backup,
// whose name the result gives. A device or FIFO is written as a stream,
// with nothing to put back. Closes the target.
[[nodiscard]] SaveResult rewrite_in_place(const SaveJob& job, io::OpenFile& target,
                                          const platform::FileInfo& info);

}  // namespace save
