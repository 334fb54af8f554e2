#ifndef REELSIFT_BASE_OUT_OF_MEMORY_H_
#define REELSIFT_BASE_OUT_OF_MEMORY_H_

namespace reelsift::base {

// Memory that cannot be had ends the program, as `new` would, but without
// an exception that could cross a C library's frames.
// Writes "out of memory" to standard error and aborts, unless an exit
// status was set below.
[[noreturn]] void DieOutOfMemory() noexcept;

// Makes DieOutOfMemory end the process quietly with _exit(status) instead,
// for a child process whose parent tells running out of memory apart from a
// crash by that status. 0 restores the default.
void SetOutOfMemoryExitStatus(int status) noexcept;

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_OUT_OF_MEMORY_H_
