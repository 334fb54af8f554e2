/*
 * Starts the child and waits for it, while an optional callback acts on its pid from a second
 * thread.
 */
#include "tests/support/tool_runner.h"

#include <thread>

#ifndef REELSIFT_TOOL
#error "REELSIFT_TOOL must name the reelsift binary"
#endif

namespace reelsift::testing {

const char* ToolPath() { return REELSIFT_TOOL; }

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  ChildProcess child(options.program.empty() ? ToolPath() : options.program, args, options);
  if (!child.started()) return {};
  std::thread helper;
  if (options.while_running) helper = std::thread(options.while_running, child.pid());
  RunResult result = child.Finish();
  // Destroying a joinable std::thread would terminate the process, so the callback must return
  // first.
  if (helper.joinable()) helper.join();
  return result;
}

}  // namespace reelsift::testing
