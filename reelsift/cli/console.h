#ifndef REELSIFT_CLI_CONSOLE_H_
#define REELSIFT_CLI_CONSOLE_H_

#include <string_view>

namespace reelsift::cli {

// Writes `text` to standard output or standard error at once, in one
// write(2) where the system takes it whole, continuing after partial writes
// and interruptions. Nothing is held back; failures are not reported (there
// is nowhere left to report them).
void WriteOut(std::string_view text) noexcept;
void WriteErr(std::string_view text) noexcept;

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_CONSOLE_H_
