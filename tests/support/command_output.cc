/*
 * Runs a shell command and keeps its output only if the shell exits 0.
 */
#include "tests/support/command_output.h"

#include <sys/wait.h>

#include <cstdio>

namespace reelsift::testing {

std::optional<std::string> CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int status = pclose(pipe);
  // WEXITSTATUS means something only after WIFEXITED holds, so the order of these tests matters.
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

}  // namespace reelsift::testing
