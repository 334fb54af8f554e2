#ifndef REELSIFT_BASE_ERROR_H_
#define REELSIFT_BASE_ERROR_H_

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace reelsift::base {

// What every failure record is: something with a text. Concrete kinds (an
// FFmpeg status, a system call's errno, a fixed message) derive from it and
// add their own fields.
class ErrorBase {
 public:
  ErrorBase() = default;
  ErrorBase(const ErrorBase&) = delete;
  ErrorBase& operator=(const ErrorBase&) = delete;
  virtual ~ErrorBase() = default;

  virtual std::string Text() const = 0;
};

// A failure with a fixed text, meant to live for the whole program as a
// shared value that callers recognise by identity (`err == ErrEOF`).
class FixedError final : public ErrorBase {
 public:
  explicit constexpr FixedError(const char* text) noexcept : text_(text) {}
  std::string Text() const override { return text_; }

 private:
  const char* text_;
};

// An error value: absent on success, otherwise a reference to an immutable
// failure record. Copying shares the record; success costs one null test.
// Two values are equal when they refer to the same record, which is how the
// shared values (`ErrEOF`, `ErrInvalidInput`, ...) are recognised. Records
// never change, so values may be copied and read from any thread.
// A record that is only its text, for failures with nothing more to tell
// than what the user reads.
class TextError final : public ErrorBase {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

class [[nodiscard]] Error {
 public:
  // Success.
  constexpr Error() noexcept = default;

  // Refers to a record with static storage duration; never frees it.
  explicit constexpr Error(const FixedError& shared) noexcept : raw_(&shared) {}

  // Builds a new record of kind T (derived from ErrorBase).
  template <typename T, typename... Args>
  static Error Make(Args&&... args) {
    static_assert(std::is_base_of_v<ErrorBase, T>);
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  explicit operator bool() const noexcept { return raw_ != nullptr; }

  // The record's text; empty for success.
  std::string Text() const { return raw_ ? raw_->Text() : std::string(); }

  // The record as kind T, or null when it is absent or of another kind.
  template <typename T>
  const T* As() const noexcept {
    return dynamic_cast<const T*>(raw_);
  }

  friend bool operator==(const Error& a, const Error& b) noexcept { return a.raw_ == b.raw_; }

 private:
  explicit Error(std::shared_ptr<const ErrorBase> owned) noexcept
      : raw_(owned.get()), owned_(std::move(owned)) {}

  const ErrorBase* raw_ = nullptr;
  std::shared_ptr<const ErrorBase> owned_;
};

namespace detail {
inline constinit const FixedError kEOF{"EOF"};
}  // namespace detail

// End of a byte stream: no more bytes will come. Returned by byte sources and
// the stream reader; compared by identity. (The name `EOF` itself is taken by
// the C library's macro.)
constinit inline const Error ErrEOF{detail::kEOF};

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_ERROR_H_
