#ifndef REELSIFT_BASE_DESCRIPTOR_H_
#define REELSIFT_BASE_DESCRIPTOR_H_

#include <utility>

namespace reelsift::base {

// An owned file descriptor: move-only, closed by Reset() or the destructor.
// -1 means none. The one owning descriptor type of every layer, so no
// layer writes its own close() on each way out or its own move operations.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { Reset(); }

  [[nodiscard]] int Get() const noexcept { return fd_; }
  [[nodiscard]] bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }

  // Gives up ownership without closing.
  [[nodiscard]] int Release() noexcept { return std::exchange(fd_, -1); }

  // Closes the descriptor held (its result is not reported: after close
  // the descriptor is gone whatever it says) and takes `fd`.
  void Reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_DESCRIPTOR_H_
