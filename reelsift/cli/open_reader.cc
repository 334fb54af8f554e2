/*
 * Turns the stream layer's results into plain pointers for the commands, logging the error on the
 * way, so that a caller needs just a null test before it returns its failure status.
 */
#include "reelsift/cli/open_reader.h"

#include <utility>

#include "reelsift/cli/process_log.h"

namespace reelsift::cli {

std::unique_ptr<stream::StreamReader> OpenReaderOrLog(stream::TranscodeOptions opts) {
  auto reader = stream::NewStreamReader(std::move(opts));
  if (!reader.ok()) {
    Log("Failed to create stream reader: " + reader.error().Text());
    return nullptr;
  }
  return std::move(*reader);
}

std::shared_ptr<const stream::MediaInfo> DescribeOrLog(stream::StreamReader& reader) {
  auto info = reader.MediaInfo();
  if (!info.ok()) {
    Log("Failed to get media info: " + info.error().Text());
    return nullptr;
  }
  return *info;
}

}  // namespace reelsift::cli
