#include "reelsift/ffmpeg/io_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "reelsift/base/system_error.h"
#include "reelsift/ffmpeg/format_context.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/memory_byte_source.h"
#include "tests/support/padded_index.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/temp_dir.h"

namespace reelsift::ffmpeg {
namespace {

using base::ByteSource;
using base::ReadResult;
using base::Result;
using base::Whence;
using ::reelsift::testing::AsString;
using ::reelsift::testing::FailurePolicy;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::MemoryByteSource;
using ::reelsift::testing::Mp4PaddedBeforeIndex;
using ::reelsift::testing::ReadFileBytes;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::SeekPolicy;
using ::reelsift::testing::TempDir;

// What reading a whole input gave: the payloads and the error that ended it.
struct Demuxed {
  Error open_error;
  std::vector<std::byte> payloads;
  Error end;
};

Demuxed ReadThrough(FormatContext& ctx, const IOContext& io, std::string_view url) {
  Demuxed out;
  EXPECT_FALSE(ctx.AttachIO(io));
  out.open_error = ctx.OpenInput(url);
  if (!out.open_error) out.open_error = ctx.FindStreamInfo();
  if (out.open_error) return out;
  for (;;) {
    Packet pkt = AllocPacket();
    out.end = ctx.ReadPacket(pkt);
    if (out.end) break;
    std::vector<std::byte> data = pkt.Data();
    out.payloads.insert(out.payloads.end(), data.begin(), data.end());
  }
  return out;
}

bool IsEndOfInput(const Error& err) {
  const auto* rec = err.As<FFmpegError>();
  return rec && rec->Code() == AVERROR_EOF;
}

struct SourceCase {
  const char* file;  // a fixture; or empty for h264_aac.mp4 padded before its index
  const char* url;   // empty: the source's path
  bool seekable;
  size_t max_chunk;  // 0: as much as asked for
  bool error_with_last_bytes;
};

void ExpectSameAsPath(const SourceCase& c) {
  MemoryByteSource::Options options;
  options.seek = c.seekable ? SeekPolicy::kPastEnd : SeekPolicy::kNone;
  if (c.max_chunk > 0) options.max_read = c.max_chunk;
  options.end_with_last_bytes = c.error_with_last_bytes;
  // The fixtures fit the I/O buffer, so only the padded file makes the
  // demuxer seek the source.
  const TempDir dir;
  const std::string path = *c.file
                               ? FixturePath(c.file)
                               : dir.Write("padded.mp4", AsString(Mp4PaddedBeforeIndex(100'000)));
  MemoryByteSource source(ReadFileBytes(path), options);
  IOContext io = IOContextFromSource(source);
  FormatContext ctx = AllocFormatContext();
  Demuxed got = ReadThrough(ctx, io, *c.url ? c.url : path.c_str());

  ASSERT_FALSE(got.open_error) << got.open_error.Text();
  EXPECT_TRUE(IsEndOfInput(got.end)) << got.end.Text();
  EXPECT_EQ(got.payloads, ReferencePayloads(path));
  EXPECT_FALSE(io.SourceError()) << io.SourceError().Text();

  FormatContext by_path = AllocFormatContext();
  ASSERT_FALSE(by_path.OpenInput(path));
  ASSERT_FALSE(by_path.FindStreamInfo());
  EXPECT_EQ(ctx.NbStreams(), by_path.NbStreams());
  // Without seeking FFmpeg cannot look at the last timestamps, so only a
  // seekable source is expected to reveal the duration.
  if (c.seekable) {
    EXPECT_EQ(ctx.Duration(), by_path.Duration());
  }
}

TEST(IOContextTest, SourceGivesTheSamePacketsAsThePath) {
  const SourceCase cases[] = {
      // The index sits at the end, so the demuxer has to seek.
      {"h264_aac.mp4", "", true, 0, false},
      {"h264_aac_faststart.mp4", "pipe:0", false, 0, false},
      {"three_streams.mkv", "pipe:0", true, 100, false},
      {"mpeg2_mp2.ts", "pipe:0", false, 7, false},
      {"mpeg2_mp2.ts", "", false, 0, true},
      {"audio_opus.ogg", "pipe:0", false, 0, true},
      {"audio_51_side.flac", "pipe:0", true, 0, true},
      // The index arrives with the end of input; then a seek back to the
      // media data, where reading must start afresh.
      {"", "", true, 0, true},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << " via '" << c.url << "' seekable " << c.seekable
                                      << " chunk " << c.max_chunk);
    ExpectSameAsPath(c);
  }
}

TEST(IOContextTest, FailingSourceIsReportedAsItsOwnError) {
  const std::string path = FixturePath("h264_aac_faststart.mp4");
  const std::vector<std::byte> bytes = ReadFileBytes(path);
  const struct {
    size_t fail_at;
    bool with_last_bytes;
  } cases[] = {
      {0, false},     // before the first byte
      {100, false},   // inside the header
      {6000, false},  // in the middle of the packets
      {6000, true},   // the failure arrives together with the last bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "fail at " << c.fail_at << " with bytes " << c.with_last_bytes);
    const Error failure = base::SystemError::FromErrno("read", "memory", EIO);
    MemoryByteSource source(bytes, {.end_with_last_bytes = c.with_last_bytes});
    source.FailAt(c.fail_at, failure, FailurePolicy::kOnce);
    IOContext io = IOContextFromSource(source);
    FormatContext ctx = AllocFormatContext();
    Demuxed got = ReadThrough(ctx, io, "pipe:0");

    const Error& last = got.open_error ? got.open_error : got.end;
    ASSERT_NE(last.As<FFmpegError>(), nullptr) << last.Text();
    EXPECT_EQ(last.As<FFmpegError>()->Code(), AVERROR(EIO))
        << "a failed source ended like a clean input";
    EXPECT_LT(got.payloads.size(), bytes.size());
    EXPECT_TRUE(io.SourceError() == failure) << io.SourceError().Text();
    // The source would go on after its failure; it must not be asked.
    EXPECT_EQ(source.reads_after_failure(), 0);
  }
}

// Answers every read with no bytes and no error.
class StallingSource final : public ByteSource {
 public:
  ReadResult Read(std::span<std::byte>) override {
    ++reads;
    return {};
  }
  int64_t reads = 0;
};

TEST(IOContextTest, SourceWithoutProgressFailsInsteadOfHanging) {
  StallingSource source;
  IOContext io = IOContextFromSource(source);
  FormatContext ctx = AllocFormatContext();
  Demuxed got = ReadThrough(ctx, io, "pipe:0");

  EXPECT_TRUE(got.open_error);
  EXPECT_EQ(ctx.CPtr(), nullptr);
  EXPECT_EQ(io.SourceError().Text(), "byte source returned no data");
  EXPECT_GT(source.reads, 0);
  EXPECT_LT(source.reads, 10000);
}

class ThrowingSource final : public ByteSource {
 public:
  ReadResult Read(std::span<std::byte>) override { throw std::runtime_error("boom"); }
};

TEST(IOContextTest, ExceptionFromSourceDoesNotCrossFFmpeg) {
  ThrowingSource source;
  IOContext io = IOContextFromSource(source);
  FormatContext ctx = AllocFormatContext();
  Demuxed got = ReadThrough(ctx, io, "pipe:0");

  EXPECT_TRUE(got.open_error);
  EXPECT_EQ(io.SourceError().Text(), "byte source failed with an exception");
}

TEST(IOContextTest, EmptySourceFailsToOpenWithoutSourceError) {
  MemoryByteSource source(std::vector<std::byte>{}, {});
  IOContext io = IOContextFromSource(source);
  FormatContext ctx = AllocFormatContext();
  Demuxed got = ReadThrough(ctx, io, "pipe:0");

  EXPECT_EQ(got.open_error.As<FFmpegError>() ? got.open_error.As<FFmpegError>()->Op() : "",
            "OpenInput");
  EXPECT_FALSE(io.SourceError());
}

TEST(IOContextTest, AttachIO) {
  IOContext absent_io;
  FormatContext ctx;
  EXPECT_TRUE(ctx.AttachIO(absent_io) == ErrInvalidInput);

  MemoryByteSource source(ReadFileBytes(FixturePath("mpeg2_mp2.ts")), {});
  IOContext io = IOContextFromSource(source);
  FormatContext absent;
  EXPECT_FALSE(absent.AttachIO(io));  // allocates a context first
  ASSERT_NE(absent.CPtr(), nullptr);
  EXPECT_EQ(absent.CPtr()->pb, io.CPtr());
}

TEST(IOContextTest, FreeAndMovesLeaveAbsentHandles) {
  IOContext absent;
  EXPECT_EQ(absent.CPtr(), nullptr);
  EXPECT_FALSE(absent.SourceError());
  absent.Free();

  StallingSource source;
  IOContext a = IOContextFromSource(source);
  ASSERT_NE(a.CPtr(), nullptr);
  AVIOContext* raw = a.CPtr();
  IOContext b(std::move(a));
  EXPECT_EQ(a.CPtr(), nullptr);   // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(a.SourceError());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.CPtr(), raw);

  IOContext c = IOContextFromSource(source);
  c = std::move(b);  // releases c's own context
  EXPECT_EQ(c.CPtr(), raw);
  c.Free();
  EXPECT_EQ(c.CPtr(), nullptr);
  c.Free();
}

}  // namespace
}  // namespace reelsift::ffmpeg
