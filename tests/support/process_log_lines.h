#ifndef REELSIFT_TESTS_SUPPORT_PROCESS_LOG_LINES_H_
#define REELSIFT_TESTS_SUPPORT_PROCESS_LOG_LINES_H_

// The tool's process-log entries picked out of what it wrote to standard
// error: "YYYY/MM/DD hh:mm:ss message" lines among FFmpeg's own diagnostics.

#include <string>
#include <vector>

namespace reelsift::testing {

// The entries of the tool's process log in `err`, each without its leading
// "YYYY/MM/DD hh:mm:ss " and its final line feed. A line holding only the
// date and time starts an entry whose message began with a line feed: the
// entry is then "\n" followed by the next line. Lines that do not begin with
// a date and time (FFmpeg's own diagnostics) are left out.
std::vector<std::string> LogMessages(const std::string& err);

// The date-and-time prefixes of the log entries in `err`, e.g.
// "2024/05/17 09:03:07 ".
std::vector<std::string> LogStamps(const std::string& err);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_PROCESS_LOG_LINES_H_
