#ifndef REELSIFT_TESTS_SUPPORT_TOOL_RUNNER_H_
#define REELSIFT_TESTS_SUPPORT_TOOL_RUNNER_H_

// Runs the built reelsift binary to its end as a child process (see
// child_process.h for the options and what the result holds).

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace reelsift::testing {

// The built tool.
const char* ToolPath();

// Runs the tool (or options.program) with `args` after its program name.
// Gives up (kills the child, sets timed_out) after `options.timeout`. Safe
// to call from several threads at once.
RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options = {});

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_TOOL_RUNNER_H_
