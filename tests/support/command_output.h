#ifndef REELSIFT_TESTS_SUPPORT_COMMAND_OUTPUT_H_
#define REELSIFT_TESTS_SUPPORT_COMMAND_OUTPUT_H_

#include <optional>
#include <string>

namespace reelsift::testing {

// The whole standard output of a shell command (a peer used as an oracle:
// ffprobe, mediainfo), or none when it could not run or did not exit 0.
std::optional<std::string> CommandOutput(const std::string& command);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_COMMAND_OUTPUT_H_
