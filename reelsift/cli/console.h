#ifndef REELSIFT_CLI_CONSOLE_H_
#define REELSIFT_CLI_CONSOLE_H_

#include <string_view>

#include "reelsift/base/error.h"

namespace reelsift::cli {

// Writes `text` to standard output or standard error at once, in one
// write(2) where the system takes it whole, continuing after partial writes
// and interruptions.
//
// The first failed write to standard output is kept (see
// StandardOutputError) and nothing more is written there after it: the
// report is already incomplete. Failures on standard error are not reported
// (there is nowhere left to report them).
void WriteOut(std::string_view text) noexcept;
void WriteErr(std::string_view text) noexcept;

// Writes all of `text` to `fd`, continuing after partial writes,
// interruptions and a full non-blocking descriptor; 0 when every byte was
// taken, else the errno of the failure.
int WriteAll(int fd, std::string_view text) noexcept;

// The first failure of WriteOut in this process, "write standard output:
// broken pipe"; success while every write has succeeded.
const base::Error& StandardOutputError() noexcept;

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_CONSOLE_H_
