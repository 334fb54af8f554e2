#include <string>

#include "reelsift/base/file.h"
#include "reelsift/cli/commands.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/open_reader.h"
#include "reelsift/cli/process_log.h"
#include "reelsift/cli/time_span_text.h"
#include "reelsift/stream/reader.h"

namespace reelsift::cli {

int exampleReadFromReader(std::string_view input_url) {
  WriteOut("\n=== Example 3: Read from ByteSource ===\n");
  auto file = base::File::OpenRead(std::string(input_url));
  if (!file.ok()) {
    Log("Failed to open input file: " + file.error().Text());
    return 1;
  }
  // The stream layer demuxes the open file itself; the file is closed after
  // the reader, when `file` goes out of scope.
  stream::TranscodeOptions opts;
  opts.InputIO = &*file;
  auto reader = OpenReaderOrLog(std::move(opts));
  if (!reader) return 1;
  auto info = DescribeOrLog(*reader);
  if (!info) return 1;
  WriteOut("Media info from ByteSource:\n");
  WriteOut("  Duration: " + TimeSpanText(info->Duration) + "\n");
  WriteOut("  Streams: " + std::to_string(info->Streams.size()) + "\n");
  return 0;
}

}  // namespace reelsift::cli
