#ifndef REELSIFT_BASE_OUT_OF_MEMORY_H_
#define REELSIFT_BASE_OUT_OF_MEMORY_H_

namespace reelsift::base {

// Memory that cannot be had ends the program, as `new` would, but without
// an exception that could cross a C library's frames.
[[noreturn]] void DieOutOfMemory() noexcept;

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_OUT_OF_MEMORY_H_
