#include "reelsift/cli/standard_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "reelsift/base/descriptor.h"

namespace reelsift::cli {

bool OpenMissingStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number is `fd` itself: the ones below are open.
    const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
    if (opened != fd) {
      const base::Descriptor stray(opened);  // not where it belongs: closed again
      return false;
    }
  }
  return true;
}

}  // namespace reelsift::cli
