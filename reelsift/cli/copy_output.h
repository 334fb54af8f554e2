#ifndef REELSIFT_CLI_COPY_OUTPUT_H_
#define REELSIFT_CLI_COPY_OUTPUT_H_

#include <string_view>

#include "reelsift/base/file.h"
#include "reelsift/base/result.h"

namespace reelsift::cli {

// Opens copy's output write-only (created with mode 0666 less the umask) and
// empties it when it is a regular file. Call once the input is open.
//
// Refused, with the file left untouched, when the output is a file the
// process is reading: the input named by `input_url`, or any file open for
// reading at that moment, whatever opened it (FFmpeg's wrapper protocols
// open the real input under another name). Also refused when it is the file
// behind standard output or standard error, where the progress text and the
// log would land in the payload. A character device (/dev/null, a terminal)
// is never refused: writing it changes nothing that is read.
base::Result<base::File> CreateCopyOutput(std::string_view input_url, std::string_view output_url);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_COPY_OUTPUT_H_
