#ifndef REELSIFT_CLI_OPEN_READER_H_
#define REELSIFT_CLI_OPEN_READER_H_

#include <memory>

#include "reelsift/stream/media_info.h"
#include "reelsift/stream/options.h"
#include "reelsift/stream/reader.h"

namespace reelsift::cli {

// The commands' first steps, with their failure lines: each returns null
// after logging "Failed to create stream reader: ..." or "Failed to get media
// info: ..." respectively.
std::unique_ptr<stream::StreamReader> OpenReaderOrLog(stream::TranscodeOptions opts);
std::shared_ptr<const stream::MediaInfo> DescribeOrLog(stream::StreamReader& reader);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_OPEN_READER_H_
