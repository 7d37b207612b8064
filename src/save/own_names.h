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
// Each is spelled "<name>.Quorvel-<tag><suffix>", the same on every system:
// the target's name, cut to its first kKeptNameLength bytes so that the
// whole stays within the usual 255-byte limit of a file name; a tag of six
// digits and small letters; and a suffix that tells what the file is. A
// temp file is ".part" until it is whole, then ".tmp" (new content) or
// ".bak" (the backup of a rewrite in place); ".old" is the file that a
// replacement moved away.
//
// A run holds the target while it makes them: two runs on one target take
// turns, and each takes the first of the kOwnNames names of a kind that is
// free. A file at such a name is only a candidate: the repair still checks
// that it is a file of this run's kind, and a backup carries a record that
// names its target.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files.h"
#include "save/retries.h"

namespace save {

// How many names of each kind a target has: a file that is not the save's
// own at the first leaves the next.
inline constexpr int kOwnNames = 3;

inline constexpr std::string_view kTempInfix = ".Quorvel-";
inline constexpr std::size_t kTagLength = 6;
inline constexpr std::size_t kKeptNameLength = 200;
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kContentSuffix = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".bak";
inline constexpr std::string_view kReplacedSuffix = ".old";

// The suffix a temp file takes once it is whole: ".tmp" or ".bak".
std::string_view final_suffix(platform::TempKind kind);

// Six digits and small letters made from `bits`: no two tags differ in the
// case of a letter alone, so that two tags never name one file where names
// ignore case (Windows).
std::string temp_tag(std::uint64_t bits);

// "<name>.Quorvel-<tag><suffix>", `name` cut to kKeptNameLength bytes.
std::string temp_name(std::string_view name, std::string_view tag, std::string_view suffix);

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
    // The `nth` (0 to kOwnNames - 1) name with `suffix` (one of the
    // above), its tag made from what the names are made from and `nth`.
    std::string nth(int nth, std::string_view suffix) const;
    // All kOwnNames names with `suffix`, in the order a save tries them:
    // how the save and the repair go over a target's names of a kind.
    std::array<std::string, kOwnNames> all(std::string_view suffix) const;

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
    const std::array<std::string, kOwnNames> each = names.all(suffix);
    auto answer = step(each[0]);
    for (std::size_t nth = 1; nth < each.size() && fs.is_name_taken(refusal_of(answer)); ++nth)
        answer = step(each[nth]);
    return answer;
}

}  // namespace save
