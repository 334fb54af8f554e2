#ifndef REELSIFT_BASE_RESULT_H_
#define REELSIFT_BASE_RESULT_H_

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "reelsift/base/error.h"

namespace reelsift::base {

namespace detail {
inline constinit const FixedError kResultWithoutValue{"result built without a value or an error"};

// Taking the value of a failure would read an empty optional: undefined
// behaviour that tends to go on quietly with a zero. Not an assert, which
// release builds drop: the program stops in every build, saying why.
[[noreturn, gnu::cold, gnu::noinline]] inline void DieValueOfFailure(const Error& error) noexcept {
  std::string text;
  try {
    text = error.Text();
  } catch (...) {
  }
  std::fprintf(stderr, "reelsift: the value of a failed result was taken (%s)\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

// What a Result built from a success value (an empty Error) holds instead, so
// that such a result is still a failure with a text. Shared value,
// recognised by identity.
constinit inline const Error ErrResultWithoutValue{detail::kResultWithoutValue};

// Either a value or an error, never both. Built implicitly from either, so a
// function returns `value` or `err` directly. Test with `ok()`, then take the
// value with `*` / `->` or the failure with `error()`; taking the value of a
// failed result is a programming error that aborts the program in every
// build. A result built from an empty Error (success with no value) holds
// ErrResultWithoutValue.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error)                            // NOLINT: implicit by design
      : error_(error ? std::move(error) : ErrResultWithoutValue) {}

  bool ok() const noexcept { return value_.has_value(); }
  const Error& error() const noexcept { return error_; }

  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  T&& operator*() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }

 private:
  T& Checked() {
    if (!value_.has_value()) [[unlikely]] {
      detail::DieValueOfFailure(error_);
    }
    return *value_;
  }
  const T& Checked() const {
    if (!value_.has_value()) [[unlikely]] {
      detail::DieValueOfFailure(error_);
    }
    return *value_;
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_RESULT_H_
