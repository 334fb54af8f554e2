/*
 * Prints a plain text report on one input: the facts of the whole media first, then a block for
 * each stream. The reader is opened and asked for its description through helpers that log their
 * own failures, so the command only turns a null result into status 1.
 */
#include <string>

#include "reelsift/cli/commands.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/open_reader.h"
#include "reelsift/cli/time_span_text.h"
#include "reelsift/stream/reader.h"

namespace reelsift::cli {
namespace {

using std::to_string;

// `position` is the stream's index in the media's list, counted from 0. A stream that is neither
// video nor audio gets just its type and codec lines.
void WriteStreamBlock(size_t position, const stream::StreamInfo& s) {
  WriteOut("  Stream " + to_string(position) + ":\n");
  WriteOut("    Type: " + to_string(s.Type) + "\n");
  WriteOut("    Codec: " + s.CodecName + " (" + s.CodecLongName + ")\n");
  if (s.Type == ffmpeg::CodecTypeVideo) {
    WriteOut("    Resolution: " + to_string(s.Width) + "x" + to_string(s.Height) + "\n");
    WriteOut("    Pixel Format: " + s.PixelFormat + "\n");
  } else if (s.Type == ffmpeg::CodecTypeAudio) {
    WriteOut("    Sample Rate: " + to_string(s.SampleRate) + "\n");
    WriteOut("    Channels: " + to_string(s.Channels) + "\n");
    WriteOut("    Channel Layout: " + s.ChannelLayout + "\n");
  }
}

}  // namespace

int exampleReadMediaInfo(std::string_view input_url) {
  WriteOut("\n=== Example 1: Reading Media Info ===\n");
  stream::TranscodeOptions opts;
  opts.InputURL = input_url;
  // The reader closes when it goes out of scope, on every way out.
  auto reader = OpenReaderOrLog(std::move(opts));
  if (!reader) return 1;
  auto info = DescribeOrLog(*reader);
  if (!info) return 1;
  // A reference into the shared description, valid as long as `info` holds it.
  const stream::MediaInfo& media = *info;
  WriteOut("Media Info:\n");
  WriteOut("  Duration: " + TimeSpanText(media.Duration) + "\n");
  WriteOut("  Start Time: " + TimeSpanText(media.StartTime) + "\n");
  WriteOut("  Bit Rate: " + to_string(media.BitRate) + " bps\n");
  WriteOut("  Streams: " + to_string(media.Streams.size()) + "\n");
  for (size_t i = 0; i < media.Streams.size(); ++i) WriteStreamBlock(i, media.Streams[i]);
  return 0;
}

}  // namespace reelsift::cli
