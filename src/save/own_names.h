// Which names the save's own files beside a target take: a few fixed ones,
// made from the target's name and from the folder it is in, so that the
// next run finds what a run left by looking those names up (never by
// listing the folder, whose size it would then pay for), and so that a
// name of the same form that a user gave a file, or a folder copied with
// its files, holds no name a run of the save would have made there.
//
// A run holds the target while it makes them: two runs on one target take
// turns, and each takes the first of the kOwnNames names of a kind that is
// free. A file at such a name is only a candidate: the repair still checks
// that it is a file of this run's kind, and a backup carries a record that
// names its target.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace save {

// How many names of each kind a target has: a file that is not the save's
// own at the first leaves the next.
inline constexpr int kOwnNames = 3;

// The `nth` (0 to kOwnNames - 1) name with `suffix` (one of temp_names.h's)
// of the save's own files for the target `name` in `folder`:
// "<name>.Quorvel-<tag><suffix>", the tag made from the folder's identity
// (its inode, or file ID), the whole name and `nth`, the same on every
// system.
std::string own_name(const platform::Folder& folder, std::string_view name, int nth,
                     std::string_view suffix);

// Tries `step` with each of the target's own names for `suffix` in turn
// while the name is taken (by a file that is not this run's); the result is
// the last try's.
template <class Step>
std::error_code with_own_name(platform::FileSystem& fs, const platform::Folder& folder,
                              const std::string& target, std::string_view suffix, Step step) {
    std::error_code error;
    for (int nth = 0; nth < kOwnNames; ++nth) {
        error = step(own_name(folder, target, nth, suffix));
        if (!error || !fs.is_name_taken(error)) return error;
    }
    return error;
}

}  // namespace save
