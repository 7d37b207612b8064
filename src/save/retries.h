// Trying a step of the save, or of the repair, again while another process
// holds a file for a moment.
#pragma once

#include <string>
#include <system_error>

#include "base/error_or.h"
#include "platform/files.h"

namespace save {

// A refusal that the system calls transient, or a file that another
// process holds, is tried again up to this many times, after pauses that
// start at this many milliseconds and double (10 ms to 160 ms apart, about
// a third of a second in all).
inline constexpr int kRetries = 5;
inline constexpr unsigned kFirstPause = 10;
// Where a replacement moved the old file away and the new one can't follow
// it to the name (Windows' error 1177, a virus scanner holding the new file),
// the save waits longer, about five seconds in all (10 ms to 2.56 s apart),
// before it puts the old file back.
inline constexpr int kScannerRetries = 9;

// The refusal a step's answer carries: its error, or the error of a
// replacement that was refused (nothing moved).
inline std::error_code refusal_of(std::error_code error) { return error; }
template <class T>
std::error_code refusal_of(const base::ErrorOr<T>& answer) {
    return answer.error();
}
inline std::error_code refusal_of(const platform::PutResult& put) {
    return put.stage == platform::PutStage::refused ? put.code : std::error_code{};
}

// Tries `attempt` again while it is refused in a way worth retrying: at
// most `retries` times, after pauses that start at kFirstPause and double.
// The answer is the last try's.
template <class Attempt, class Worth>
auto with_retries(platform::FileSystem& fs, Attempt attempt, Worth worth_retrying,
                  int retries = kRetries) {
    unsigned pause = kFirstPause;
    for (int tries = 0;; ++tries) {
        auto answer = attempt();
        const std::error_code error = refusal_of(answer);
        if (!error || !worth_retrying(error) || tries == retries) return answer;
        fs.pause(pause);
        pause *= 2;
    }
}

// The same for any refusal that the system calls transient.
template <class Attempt>
auto with_retries(platform::FileSystem& fs, Attempt attempt) {
    return with_retries(fs, attempt, [&](std::error_code e) { return fs.is_transient(e); });
}

// Opens the target in place, waiting a moment for another process that
// holds it (a lock, or a sharing violation); opened `again` after the
// save let go of it, also for any refusal the system calls transient.
inline base::ErrorOr<platform::File> open_target(platform::FileSystem& fs, const std::string& path,
                                                 bool again) {
    return with_retries(
        fs, [&] { return fs.open_in_place(path); },
        [&](std::error_code e) { return fs.is_lock_conflict(e) || (again && fs.is_transient(e)); });
}

}  // namespace save
