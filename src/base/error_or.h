// The one answer of a call that yields a value or fails: the value, or the
// system's error that stopped it, never both and never neither.
#pragma once

#include <cassert>
#include <optional>
#include <system_error>
#include <utility>

namespace base {

template <class T>
class ErrorOr {
public:
    ErrorOr(T value) : value_(std::move(value)) {}
    // `error` must be an error.
    ErrorOr(std::error_code error) : error_(error) { assert(error); }

    bool ok() const { return value_.has_value(); }
    std::error_code error() const { return error_; }
    // Where ok.
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }

private:
    std::optional<T> value_;
    std::error_code error_;
};

}  // namespace base
