#ifndef REELSIFT_CLI_PROCESS_LOG_H_
#define REELSIFT_CLI_PROCESS_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace reelsift::cli {

// One process-log entry: "YYYY/MM/DD hh:mm:ss " in local time, the message,
// and a line feed unless the message already ends with one.
std::string LogEntry(std::string_view message, std::time_t when);

// Writes the entry for now to standard error in one write.
void Log(std::string_view message);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_PROCESS_LOG_H_
