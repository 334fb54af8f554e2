#include "reelsift/cli/dispatch.h"

#include <string>

#include "reelsift/cli/commands.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/process_log.h"
#include "reelsift/cli/scan_command.h"
#include "reelsift/cli/scan_options.h"

namespace reelsift::cli {
namespace {

// Each line is written with its own line feed; the uneven spacing is the
// tool's own and stays as it is.
constexpr std::string_view kUsageLines[] = {
    "Usage: reelsift <command> [args]",
    "\nCommands:",
    "  info <input>           - Read and display media info",
    "  copy <input> <output> - Copy/remux stream",
    "  reader <input>        - Read from ByteSource",
    "\nExamples:",
    "  reelsift info /path/to/video.mp4",
    "  reelsift copy input.mp4 output.flv",
    "  reelsift reader /path/to/video.mp4",
};

struct Command {
  std::string_view word;
  size_t least_args;  // length of the whole argument vector
  std::string_view usage;
  int (*run)(std::span<const std::string_view> args);
};

constexpr Command kCommands[] = {
    {"info", 3, "Usage: reelsift info <input>",
     [](std::span<const std::string_view> a) { return exampleReadMediaInfo(a[2]); }},
    {"copy", 4, "Usage: reelsift copy <input> <output>",
     [](std::span<const std::string_view> a) { return exampleStreamCopy(a[2], a[3]); }},
    {"reader", 3, "Usage: reelsift reader <input>",
     [](std::span<const std::string_view> a) { return exampleReadFromReader(a[2]); }},
    // scan checks its own arguments and prints this line itself.
    {"scan", 2, kScanUsage,
     [](std::span<const std::string_view> a) { return RunScan(a.subspan(2)); }},
};

void WriteLine(std::string_view text) { WriteOut(std::string(text) + "\n"); }

// The command line's own status, before standard output is checked.
int Run(std::span<const std::string_view> args) {
  if (args.size() < 2) {
    for (std::string_view line : kUsageLines) WriteLine(line);
    return 1;
  }
  for (const Command& command : kCommands) {
    if (args[1] != command.word) continue;
    if (args.size() < command.least_args) {
      WriteLine(command.usage);
      return 1;
    }
    return command.run(args);
  }
  WriteLine("Unknown command: " + std::string(args[1]));
  return 1;
}

}  // namespace

int Dispatch(std::span<const std::string_view> args) {
  const int status = Run(args);
  if (const base::Error& err = StandardOutputError()) {
    Log("Failed to write standard output: " + err.Text());
    return status != 0 ? status : 1;
  }
  return status;
}

}  // namespace reelsift::cli
