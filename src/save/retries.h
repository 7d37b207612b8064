// Trying a step of the save again while another process holds a file for a
// moment.
#pragma once

#include <system_error>

#include "platform/files.h"
#include "save/safe_save.h"

namespace save {

// Tries `attempt` again while it fails in a way worth retrying: at most
// `retries` times, after pauses that start at kFirstPause and double.
template <class Attempt, class Worth>
std::error_code with_retries(platform::FileSystem& fs, Attempt attempt, Worth worth_retrying,
                             int retries = kRetries) {
    unsigned pause = kFirstPause;
    for (int tries = 0;; ++tries) {
        const std::error_code error = attempt();
        if (!error || !worth_retrying(error) || tries == retries) return error;
        fs.pause(pause);
        pause *= 2;
    }
}

// The same for any refusal that the system calls transient.
template <class Attempt>
std::error_code with_retries(platform::FileSystem& fs, Attempt attempt) {
    return with_retries(fs, attempt, [&](std::error_code e) { return fs.is_transient(e); });
}

}  // namespace save
