#ifndef REELSIFT_BASE_OPEN_DESCRIPTORS_H_
#define REELSIFT_BASE_OPEN_DESCRIPTORS_H_

#include <vector>

#include "reelsift/base/file.h"

namespace reelsift::base {

// One descriptor the process has open, as fstat and fcntl see it.
struct OpenDescriptor {
  int fd = -1;
  FileId id;
  bool readable = false;  // opened O_RDONLY or O_RDWR
  bool character_device = false;
};

// Every descriptor open in this process at the time of the call, whatever
// opened it (this code, FFmpeg, the parent process), in increasing order.
// Read from /proc/self/fd; where that is missing, every number below the
// descriptor limit is tried instead.
std::vector<OpenDescriptor> OpenDescriptors();

// The numbers of the descriptors open now, in increasing order, without
// looking at any of them: a count that another thread's closes may race
// with but never touch.
std::vector<int> OpenDescriptorNumbers();

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_OPEN_DESCRIPTORS_H_
