// Fuzz entry point over the stream reader's open, describe and read path.
//
// Input layout: one flag byte, then the media bytes, which are handed to the
// reader through an in-memory byte source.
//
//   bit 0     the source can seek (else it is read strictly forward, like a pipe)
//   bits 1-3  the reader's buffer size, from kBufferSizes
//   bit 4     the source answers at most 1000 bytes per call (short reads)
//   bit 5     a second pass with another buffer size must yield the same bytes
//   bit 6     the source has a name ("fuzz-input"), as a file would; without
//             one the demuxer is told "pipe:0"
//   bit 7     unused
//
// Media bytes over 1 MiB are skipped. Every invariant of the reader's
// contract that can be checked from outside is checked, and a violation
// aborts, so libFuzzer (or the replay driver under the sanitizers) reports
// it like a crash. With FUZZ_READER_VERBOSE set in the environment, each
// pass prints what it saw, to tell whether a seed reaches the read loop.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"
#include "reelsift/cli/time_span_text.h"
#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/media_info.h"
#include "reelsift/stream/reader.h"
#include "tests/support/memory_byte_source.h"

namespace reelsift::fuzz {
namespace {

constexpr size_t kMaxMediaBytes = size_t{1} << 20;
constexpr int kMaxReads = 4096;
constexpr size_t kShortReadCap = 1000;
// A few reader failures in a row end the pass; the reader stays usable after
// each, but a demuxer stuck on one failure would burn the read budget.
constexpr int kMaxFailuresInARow = 8;
constexpr size_t kBufferSizes[8] = {1, 3, 64, 188, 1000, 4096, 32768, 65536};

#define FUZZ_CHECK(cond)                                                                \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// A failure of open or read when the source itself never fails: FFmpeg's,
// never its end-of-input status, which the reader turns into ErrEOF.
void CheckFFmpegFailure(const base::Error& err) {
  FUZZ_CHECK(err);
  FUZZ_CHECK(!err.Text().empty());
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  FUZZ_CHECK(ff != nullptr);
  FUZZ_CHECK(ff->Code() < 0);
}

void CheckDescription(const stream::MediaInfo& info) {
  for (size_t i = 0; i < info.Streams.size(); ++i) {
    const stream::StreamInfo& s = info.Streams[i];
    FUZZ_CHECK(s.Index == static_cast<int64_t>(i));
    FUZZ_CHECK(!s.CodecName.empty() && !s.CodecLongName.empty());
    if (s.Type != ffmpeg::CodecTypeVideo) FUZZ_CHECK(s.Width == 0 && s.Height == 0);
    if (s.Type != ffmpeg::CodecTypeAudio) FUZZ_CHECK(s.SampleRate == 0 && s.Channels == 0);
  }
  // What the info command prints of the times must format for any value.
  FUZZ_CHECK(!cli::TimeSpanText(info.Duration).empty());
  FUZZ_CHECK(!cli::TimeSpanText(info.StartTime).empty());
}

bool Verbose() {
  static const bool verbose = std::getenv("FUZZ_READER_VERBOSE") != nullptr;
  return verbose;
}

// Opens the media bytes, checks the description, reads until the end (or
// the read budget) and closes. Returns the bytes read, or nothing when the
// open failed.
// How one pass reads the media bytes, from the flag byte.
struct Mode {
  bool seekable;
  size_t read_cap;
  std::string_view name;
};

std::optional<std::vector<std::byte>> OnePass(std::span<const std::byte> media, const Mode& mode,
                                              size_t buffer_size) {
  // The position and size rules of a regular file: a seek may go past the
  // end (reads there give EOF), not before the start.
  testing::MemoryByteSource source(
      media, {.seek = mode.seekable ? testing::SeekPolicy::kPastEnd : testing::SeekPolicy::kNone,
              .name = std::string(mode.name),
              .max_read = mode.read_cap});
  stream::TranscodeOptions opts;
  opts.InputIO = &source;
  auto opened = stream::NewStreamReader(std::move(opts));
  // The reader must never seek, or ask the size of, a source that said it
  // cannot seek.
  const auto check_no_seek = [&] {
    if (!mode.seekable) FUZZ_CHECK(source.seeks() == 0 && source.size_queries() == 0);
  };
  check_no_seek();
  if (!opened.ok()) {
    if (Verbose()) std::fprintf(stderr, "  open failed: %s\n", opened.error().Text().c_str());
    CheckFFmpegFailure(opened.error());
    return std::nullopt;
  }
  std::unique_ptr<stream::StreamReader> reader = std::move(*opened);
  FUZZ_CHECK(reader != nullptr);

  auto info = reader->MediaInfo();
  FUZZ_CHECK(info.ok());
  const std::shared_ptr<const stream::MediaInfo> description = *info;
  FUZZ_CHECK(description != nullptr);
  CheckDescription(*description);

  std::vector<std::byte> out;
  std::vector<std::byte> buf(buffer_size);
  bool eof = false;
  int failures_in_a_row = 0;
  for (int i = 0; i < kMaxReads && !eof && failures_in_a_row < kMaxFailuresInARow; ++i) {
    // Now and then an empty buffer: never an error of its own, never bytes.
    const size_t want = i % 97 == 96 ? 0 : buffer_size;
    base::ReadResult r = reader->Read(std::span(buf).first(want));
    FUZZ_CHECK(r.count >= 0 && static_cast<size_t>(r.count) <= want);
    if (r.count > 0) FUZZ_CHECK(!r.error);
    out.insert(out.end(), buf.begin(), buf.begin() + r.count);
    if (r.error == base::ErrEOF) {
      eof = true;
    } else if (r.error) {
      CheckFFmpegFailure(r.error);
      ++failures_in_a_row;
    } else {
      failures_in_a_row = 0;
    }
  }
  if (Verbose()) {
    std::fprintf(stderr, "  %zu streams, %zu bytes read, %s\n", description->Streams.size(),
                 out.size(), eof ? "EOF" : "stopped before EOF");
  }
  if (eof) {
    // Sticky: every later call gives EOF again, whatever the buffer.
    for (size_t want : {buffer_size, size_t{0}, size_t{1}}) {
      base::ReadResult r = reader->Read(std::span(buf).first(std::min(want, buf.size())));
      FUZZ_CHECK(r.count == 0 && r.error == base::ErrEOF);
    }
  }

  check_no_seek();
  FUZZ_CHECK(!reader->Close());
  base::ReadResult after = reader->Read(buf);
  FUZZ_CHECK(after.count == 0 && after.error == stream::ErrStreamClosed);
  FUZZ_CHECK(!reader->Close());  // idempotent
  auto info_after = reader->MediaInfo();
  FUZZ_CHECK(info_after.ok() && *info_after == description);
  reader.reset();

  // Only a complete run is comparable with another one.
  if (!eof) return std::vector<std::byte>{};
  return out;
}

}  // namespace
}  // namespace reelsift::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace reelsift::fuzz;  // NOLINT: the entry point is outside the namespace
  [[maybe_unused]] static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  if (size < 1 || size - 1 > kMaxMediaBytes) return 0;

  const uint8_t flags = data[0];
  const Mode mode{(flags & 0x01) != 0, (flags & 0x10) != 0 ? kShortReadCap : SIZE_MAX,
                  (flags & 0x40) != 0 ? "fuzz-input" : ""};
  const size_t buffer_size = kBufferSizes[(flags >> 1) & 0x07];
  const bool second_pass = (flags & 0x20) != 0;
  const std::span media(reinterpret_cast<const std::byte*>(data + 1), size - 1);

  auto first = OnePass(media, mode, buffer_size);
  if (second_pass && first && !first->empty()) {
    // Another buffer size changes how the payloads are cut, never what they are.
    const size_t other = kBufferSizes[((flags >> 1) + 3) & 0x07];
    auto again = OnePass(media, mode, other);
    FUZZ_CHECK(again.has_value());
    if (!again->empty()) FUZZ_CHECK(*again == *first);
  }
  return 0;
}
