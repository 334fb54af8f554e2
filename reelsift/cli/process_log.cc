/*
 * Stamps messages with the local time and sends them to standard error.
 */
#include "reelsift/cli/process_log.h"

#include "reelsift/cli/console.h"

namespace reelsift::cli {

std::string LogEntry(std::string_view message, std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string entry(stamp, len);
  entry += message;
  // The stamp precedes the message, so back() has a character to read even when the message is
  // empty.
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

void Log(std::string_view message) { WriteErr(LogEntry(message, std::time(nullptr))); }

}  // namespace reelsift::cli
