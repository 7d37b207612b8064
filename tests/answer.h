// The value of a primitive's answer in a test that needs it: a failure of
// the test, with the system's message, where the answer is an error.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/error_or.h"

namespace test_support {

template <class T>
T expect_value(const base::ErrorOr<T>& answer) {
    EXPECT_TRUE(answer.ok()) << answer.error().message();
    return answer.ok() ? answer.value() : T{};
}

}  // namespace test_support

// Takes the value of `answer` into `out`, or fails the test, and leaves it,
// where the answer is an error.
#define ASSERT_VALUE(out, answer)                                               \
    do {                                                                        \
        auto quorvel_answer_ = (answer);                                        \
        ASSERT_TRUE(quorvel_answer_.ok()) << quorvel_answer_.error().message(); \
        (out) = std::move(quorvel_answer_).value();                             \
    } while (0)

namespace test_support {

// The error of an answer, none where it is a value.
template <class T>
std::error_code error_of(const base::ErrorOr<T>& answer) {
    return answer.error();
}

}  // namespace test_support
