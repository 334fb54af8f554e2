#ifndef REELSIFT_TESTS_SUPPORT_PROCESS_STATE_H_
#define REELSIFT_TESTS_SUPPORT_PROCESS_STATE_H_

// What a test waits for in another process: its state as /proc shows it,
// polled until a condition holds.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace reelsift::testing {

// Polls `done` every 10 ms for at most `limit`; its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// /proc/PID/NAME whole; empty when it cannot be read (the process gone).
std::string ReadProcFile(pid_t pid, const char* name);

// The state letter of /proc/PID/stat ('S', 'T', 'Z', ...); 0 when gone.
char ProcState(pid_t pid);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_PROCESS_STATE_H_
