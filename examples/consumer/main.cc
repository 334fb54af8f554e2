// A small program built against an installed reelsift: describes a media
// file and counts the payload bytes of its packets.
//
//   consumer <path>            reelsift opens the path (or URL) itself
//   consumer --source <path>   the program opens the file and hands it to
//                              reelsift as a byte source
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "reelsift/base/file.h"
#include "reelsift/stream/reader.h"

using namespace reelsift;

int main(int argc, char** argv) {
  const bool use_source = argc == 3 && std::string_view(argv[1]) == "--source";
  if (argc != 2 && !use_source) {
    std::fprintf(stderr, "usage: %s [--source] <path>\n", argv[0]);
    return 2;
  }
  const char* path = argv[argc - 1];

  stream::TranscodeOptions opts;
  std::optional<base::File> file;  // declared first: must outlive the reader
  if (use_source) {
    auto opened = base::File::OpenRead(path);
    if (!opened.ok()) {
      std::fprintf(stderr, "%s\n", opened.error().Text().c_str());
      return 1;
    }
    file.emplace(std::move(*opened));
    opts.InputIO = &*file;
  } else {
    opts.InputURL = path;
  }

  auto reader = stream::NewStreamReader(std::move(opts));
  if (!reader.ok()) {
    std::fprintf(stderr, "open: %s\n", reader.error().Text().c_str());
    return 1;
  }
  auto info = (*reader)->MediaInfo();
  if (!info.ok()) {
    std::fprintf(stderr, "describe: %s\n", info.error().Text().c_str());
    return 1;
  }
  const stream::MediaInfo& media = **info;
  std::printf("duration: %.3f s\n", static_cast<double>(media.Duration) / 1e9);
  std::printf("streams: %zu\n", media.Streams.size());
  for (const stream::StreamInfo& s : media.Streams) {
    std::printf("  stream %" PRId64 ": %s\n", s.Index, s.CodecName.c_str());
  }

  // The reader is a byte source too: all packet payloads, in demux order.
  std::vector<std::byte> buf(32768);
  int64_t total = 0;
  for (;;) {
    base::ReadResult r = (*reader)->Read(buf);
    total += r.count;
    if (!r.error) continue;
    if (r.error == base::ErrEOF) break;
    std::fprintf(stderr, "read: %s\n", r.error.Text().c_str());
    return 1;
  }
  std::printf("payload bytes: %" PRId64 "\n", total);
  return 0;  // the reader closes, then the file
}
