#ifndef REELSIFT_CLI_DISPATCH_H_
#define REELSIFT_CLI_DISPATCH_H_

#include <span>
#include <string_view>

namespace reelsift::cli {

// Runs the command that `args` (the whole argument vector, program path
// first) names and returns the exit status: 1 for a command line it cannot
// use (usage text, usage line, unknown command), else the command's own.
// When standard output did not take everything written to it, logs
// "Failed to write standard output: ..." and makes a status of 0 into 1.
int Dispatch(std::span<const std::string_view> args);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_DISPATCH_H_
