#ifndef REELSIFT_CLI_SCAN_COMMAND_H_
#define REELSIFT_CLI_SCAN_COMMAND_H_

#include <span>
#include <string_view>

namespace reelsift::cli {

// scan [options] PATH...: describes every input as one JSON line on
// standard output, in worker processes, and ends with a summary line on
// standard error. `words` are the arguments after "scan". Returns 0 when
// every input was described, 1 when one was not or the command line cannot
// be used (then the usage line), 128 + the signal for SIGHUP, SIGINT or
// SIGTERM.
int RunScan(std::span<const std::string_view> words);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_COMMAND_H_
