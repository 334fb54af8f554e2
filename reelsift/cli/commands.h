#ifndef REELSIFT_CLI_COMMANDS_H_
#define REELSIFT_CLI_COMMANDS_H_

#include <string_view>

namespace reelsift::cli {

// The tool's commands. Each prints its report on standard output, logs its
// failures to standard error and returns the process's exit status: 0 when
// it did its job, 1 when it logged a failure.

// info <input>: the media description of a path or URL.
int exampleReadMediaInfo(std::string_view input_url);

// reader <input>: opens a local file and has the stream layer demux it as a
// byte source; prints its duration and stream count.
int exampleReadFromReader(std::string_view input_url);

// copy <input> <output>: writes the payloads of every packet, in demux
// order and with no container, into the output file.
int exampleStreamCopy(std::string_view input_url, std::string_view output_url);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_COMMANDS_H_
