#include "tests/support/process_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace reelsift::testing {

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

std::string ReadProcFile(pid_t pid, const char* name) {
  // read(2), not a stream: reading a process's file as it ends fails
  // (ESRCH), which libstdc++'s streams throw for.
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return n < 0 ? "" : text;
}

char ProcState(pid_t pid) {
  const std::string text = ReadProcFile(pid, "stat");
  // The command name in parentheses may hold anything, a ')' too.
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace reelsift::testing
