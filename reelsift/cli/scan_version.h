#ifndef REELSIFT_CLI_SCAN_VERSION_H_
#define REELSIFT_CLI_SCAN_VERSION_H_

#include <string>

namespace reelsift::cli {

// `scan --version`: the tool's version, the record schema's, and each FFmpeg
// library's as loaded now and as the tool was built against, one a line:
//   reelsift 0.1.0
//   scan record schema 4
//   libavformat 59.27.100 (built with 59.27.100)
// What a bug report needs, and what a catalog names as a record's producer.
std::string ScanVersionText();

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_VERSION_H_
