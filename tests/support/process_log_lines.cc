/*
 * Splits captured text into lines and picks those that open with a fixed-width timestamp. Both
 * extractors share one prefix test and cut at the same length: one keeps what follows, the other
 * the prefix itself.
 */
#include "tests/support/process_log_lines.h"

#include <cctype>
#include <cstddef>
#include <sstream>
#include <string_view>

namespace reelsift::testing {
namespace {

constexpr size_t kStampLength = 20;  // "YYYY/MM/DD hh:mm:ss "

// Whether `line` begins with a date and time in the form
// ^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (spelt out: std::regex trips GCC 12's
// maybe-uninitialized warning in optimised builds).
bool StartsWithStamp(std::string_view line) {
  // A 'd' takes a digit; other characters must match exactly, the final space included, so this is
  // as long as kStampLength.
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0
                                     : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> LogMessages(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  std::vector<std::string> messages;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!StartsWithStamp(lines[i])) continue;
    if (lines[i].size() == kStampLength) {
      std::string message = "\n";
      // Advancing i consumes the continuation line, so it is not tested for a stamp of its own.
      // With no line left the message stays a lone line feed.
      if (i + 1 < lines.size()) message += lines[++i];
      messages.push_back(message);
    } else {
      messages.push_back(lines[i].substr(kStampLength));
    }
  }
  return messages;
}

std::vector<std::string> LogStamps(const std::string& err) {
  std::vector<std::string> stamps;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (StartsWithStamp(line)) stamps.push_back(line.substr(0, kStampLength));
  }
  return stamps;
}

}  // namespace reelsift::testing
