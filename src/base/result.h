// How an operation of the lower layers ended: the stage it stopped at, or
// `ok`, which every list of stages names first, and the system's error
// where one stopped it. The primitives, the survey and the save all report
// in this one shape, and the line list turns a stage into its failure.
#pragma once

#include <system_error>

namespace base {

template <class S>
struct Result {
    using Stage = S;
    Stage stage{};
    std::error_code code;

    bool ok() const { return stage == Stage{}; }
};

}  // namespace base
