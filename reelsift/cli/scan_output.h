#ifndef REELSIFT_CLI_SCAN_OUTPUT_H_
#define REELSIFT_CLI_SCAN_OUTPUT_H_

#include <string_view>

#include "reelsift/base/error.h"

namespace reelsift::cli {

// Writes one whole record line to standard output with one write(2) where
// the system takes it whole, continuing after a partial write, so lines
// never break or interleave: the parent is their only writer. Fails with the
// system's text ("write standard output: broken pipe").
base::Error WriteRecordLine(std::string_view line);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_OUTPUT_H_
