// Which names the save's own files beside a target take: a few fixed ones,
// made from the target's whole name alone, so that the next run finds what
// a run left by looking those names up (never by listing the folder, whose
// size it would then pay for), and finds them again whatever the folder's
// file system tells of the folder: after a remount, on a file system whose
// inode numbers are made afresh at each mount, in a folder copied back. A
// backup that its own folder can't take goes to the system's temp folder,
// under names made from the target's whole path, so that targets of one
// name in different folders never share one there; the next run looks
// there too.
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
#include <utility>

#include "platform/files.h"
#include "save/retries.h"

namespace save {

// How many names of each kind a target has: a file that is not the save's
// own at the first leaves the next.
inline constexpr int kOwnNames = 3;

// The names of one target's own files in one folder.
class OwnNames {
public:
    // Beside the target called `name`.
    static OwnNames beside(const std::string& name);
    // In the system's temp folder, for the target `name` in the folder at
    // `folder` (with its separator; made full here).
    static OwnNames away(const std::string& folder, const std::string& name);

    // The target's name in its folder.
    const std::string& target() const { return name_; }
    // The `nth` (0 to kOwnNames - 1) name with `suffix` (one of
    // temp_names.h's): "<name>.Quorvel-<tag><suffix>", the tag made from
    // what the names are made from and `nth`, the same on every system.
    std::string nth(int nth, std::string_view suffix) const;

private:
    OwnNames(std::string name, std::string key) : name_(std::move(name)), key_(std::move(key)) {}

    std::string name_;
    std::string key_;  // the whole name, or the whole path
};

// Tries `step` with each of the target's own names for `suffix` in turn
// while the name is taken (by a file that is not this run's); the answer is
// the last try's.
template <class Step>
auto with_own_name(platform::FileSystem& fs, const OwnNames& names, std::string_view suffix,
                   Step step) {
    auto answer = step(names.nth(0, suffix));
    for (int nth = 1; nth < kOwnNames && fs.is_name_taken(refusal_of(answer)); ++nth)
        answer = step(names.nth(nth, suffix));
    return answer;
}

}  // namespace save
