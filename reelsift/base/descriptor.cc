/*
 * Stores the new descriptor before closing the old one, if any.
 */
#include "reelsift/base/descriptor.h"

#include <unistd.h>

namespace reelsift::base {

void Descriptor::Reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

}  // namespace reelsift::base
