// The reader over a caller's byte source (TranscodeOptions::InputIO) rather
// than a path: seekable and forward-only sources, failing sources, and a
// source given together with a path.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/base/file.h"
#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/options.h"
#include "reelsift/stream/pipe_reader.h"
#include "reelsift/stream/reader.h"
#include "tests/stream/reader_harness.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/memory_byte_source.h"
#include "tests/support/padded_index.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/temp_dir.h"

namespace reelsift::stream {
namespace {

using ::reelsift::testing::AsString;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::MemoryByteSource;
using ::reelsift::testing::Mp4PaddedBeforeIndex;
using ::reelsift::testing::ReadFileBytes;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::SeekPolicy;
using ::reelsift::testing::TempDir;
using test::Drain;
using test::Drained;
using test::ForwardOnly;
using test::InfoText;
using test::TestSourceError;

// A nameless source over memory that can seek within its bytes, or not.
MemoryByteSource::Options SourceOptions(bool seekable) {
  return {.seek = seekable ? SeekPolicy::kWithinData : SeekPolicy::kNone};
}

// Description and bytes of one input, or the error that stopped it.
struct ReaderRun {
  base::Error open_error;
  std::string info;
  Drained drained;
};

ReaderRun ReadThrough(TranscodeOptions opts, size_t chunk = 4096) {
  ReaderRun out;
  auto reader = NewStreamReader(std::move(opts));
  if (!reader.ok()) {
    out.open_error = reader.error();
    return out;
  }
  auto info = (*reader)->MediaInfo();
  if (info.ok() && *info) out.info = InfoText(**info);
  out.drained = Drain(**reader, chunk);
  EXPECT_FALSE((*reader)->Close());
  return out;
}

ReaderRun ReadSource(base::ByteSource& source, size_t chunk = 4096) {
  TranscodeOptions opts;
  opts.InputIO = &source;
  return ReadThrough(std::move(opts), chunk);
}

ReaderRun ReadPath(const std::string& path) {
  TranscodeOptions opts;
  opts.InputURL = path;
  return ReadThrough(std::move(opts));
}

base::File OpenFile(const std::string& path) {
  auto file = base::File::OpenRead(path);
  EXPECT_TRUE(file.ok()) << file.error().Text();
  return std::move(*file);
}

// Whether `fd` is still an open descriptor.
bool IsOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

TEST(InputIOTest, SeekableSourcesMatchThePath) {
  const TempDir dir;
  const std::string padded = dir.Write("padded.mp4", AsString(Mp4PaddedBeforeIndex(100'000)));
  // Both have their index at the end.
  for (const std::string& path : {FixturePath("h264_aac.mp4"), padded}) {
    SCOPED_TRACE(path);
    const ReaderRun want = ReadPath(path);
    ASSERT_FALSE(want.open_error) << want.open_error.Text();
    ASSERT_EQ(want.drained.end, base::ErrEOF);
    ASSERT_TRUE(want.drained.bytes == ReferencePayloads(path));
    ASSERT_TRUE(want.drained.bytes == ReferencePayloads(FixturePath("h264_aac.mp4")));
    {
      SCOPED_TRACE("base::File");
      base::File file = OpenFile(path);
      ASSERT_TRUE(file.CanSeek());
      const ReaderRun got = ReadSource(file);
      ASSERT_FALSE(got.open_error) << got.open_error.Text();
      EXPECT_EQ(got.info, want.info);
      EXPECT_EQ(got.drained.end, base::ErrEOF);
      EXPECT_TRUE(got.drained.bytes == want.drained.bytes);
      // The reader is gone; the caller's file is still open and usable.
      EXPECT_TRUE(IsOpen(file.Fd()));
      auto pos = file.Seek(4, base::Whence::kSet);
      ASSERT_TRUE(pos.ok()) << pos.error().Text();
      std::vector<std::byte> ftyp(4);
      EXPECT_EQ(file.Read(ftyp).count, 4);
      EXPECT_EQ(std::memcmp(ftyp.data(), "ftyp", 4), 0);
    }
    {
      SCOPED_TRACE("nameless seekable source, small reads");
      MemoryByteSource source(ReadFileBytes(path), {.seek = SeekPolicy::kWithinData});
      source.LimitReadSize(700);
      const ReaderRun got = ReadSource(source, 100);
      ASSERT_FALSE(got.open_error) << got.open_error.Text();
      EXPECT_EQ(got.info, want.info);
      EXPECT_EQ(got.drained.end, base::ErrEOF);
      EXPECT_TRUE(got.drained.bytes == want.drained.bytes);
      if (path == padded) {
        EXPECT_GE(source.seeks(), 2);
      }
    }
  }
}

// A pipe with `data` written into it by a thread of its own.
class OsPipe {
 public:
  explicit OsPipe(std::vector<std::byte> data) {
    EXPECT_EQ(::pipe(fds_), 0);
    writer_ = std::thread([this, data = std::move(data)] {
      size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(fds_[1], data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fds_[1]);
    });
  }
  ~OsPipe() {
    ::close(fds_[0]);  // unblocks the writer should the reader stop early
    writer_.join();
  }
  std::string ReadEndPath() const { return "/dev/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST(InputIOTest, ForwardOnlySourcesMatchThePath) {
  const std::string path = FixturePath("mpeg2_mp2.ts");
  const ReaderRun by_path = ReadPath(path);
  ASSERT_FALSE(by_path.open_error) << by_path.open_error.Text();
  ASSERT_EQ(by_path.drained.bytes, ReferencePayloads(path));

  {
    SCOPED_TRACE("base::File, seekable");
    base::File file = OpenFile(path);
    const ReaderRun got = ReadSource(file);
    ASSERT_FALSE(got.open_error) << got.open_error.Text();
    EXPECT_EQ(got.info, by_path.info);
    EXPECT_TRUE(got.drained.bytes == by_path.drained.bytes);
  }

  // FFmpeg cannot measure an input it cannot seek in: it leaves the
  // duration unset and the total bit rate at 0, as it does for a pipe of
  // its own. Everything else is the same.
  MediaInfo unmeasured = [&] {
    ffmpeg::FormatContext fc = ffmpeg::AllocFormatContext();
    EXPECT_FALSE(fc.OpenInput(path));
    EXPECT_FALSE(fc.FindStreamInfo());
    MediaInfo info = *NewMediaInfo(&fc);
    info.Duration = 0;
    info.BitRate = 0;
    return info;
  }();
  const std::string want = InfoText(unmeasured);

  {
    SCOPED_TRACE("base::File behind a wrapper that hides seeking");
    base::File file = OpenFile(path);
    ForwardOnly source(file);
    const ReaderRun got = ReadSource(source);
    ASSERT_FALSE(got.open_error) << got.open_error.Text();
    EXPECT_EQ(got.info, want);
    EXPECT_EQ(got.drained.end, base::ErrEOF);
    EXPECT_TRUE(got.drained.bytes == by_path.drained.bytes);
    EXPECT_TRUE(IsOpen(file.Fd()));
  }
  {
    SCOPED_TRACE("nameless forward-only source, small reads");
    MemoryByteSource source(ReadFileBytes(path), {});
    source.LimitReadSize(188);
    const ReaderRun got = ReadSource(source, 50);
    ASSERT_FALSE(got.open_error) << got.open_error.Text();
    EXPECT_EQ(got.info, want);
    EXPECT_EQ(got.drained.end, base::ErrEOF);
    EXPECT_TRUE(got.drained.bytes == by_path.drained.bytes);
    EXPECT_EQ(source.seeks(), 0);
  }
  {
    SCOPED_TRACE("a pipe");
    OsPipe pipe(ReadFileBytes(path));
    base::File read_end = OpenFile(pipe.ReadEndPath());
    ASSERT_FALSE(read_end.CanSeek());
    const ReaderRun got = ReadSource(read_end);
    ASSERT_FALSE(got.open_error) << got.open_error.Text();
    EXPECT_EQ(got.info, want);
    EXPECT_EQ(got.drained.end, base::ErrEOF);
    EXPECT_TRUE(got.drained.bytes == by_path.drained.bytes);
  }
}

// Every fixture, through a nameless source (the demuxer probes the content)
// that can seek and through one that cannot: the same bytes as its path.
TEST(InputIOTest, EveryContainerThroughASource) {
  for (const char* file :
       {"h264_aac.mp4", "h264_aac_faststart.mp4", "three_streams.mkv", "mpeg2_mp2.ts", "mjpeg.avi",
        "data_stream.mp4", "attachment.mkv", "audio_mono.wav", "audio_51_back.m4a",
        "audio_51_side.flac", "audio_71.flac", "audio_quad.flac", "audio_stereo.mp3",
        "audio_opus.ogg", "audio_vorbis.ogg", "vp9.webm", "no_streams.ffmeta"}) {
    const std::string path = FixturePath(file);
    const std::vector<std::byte> dump = ReferencePayloads(path);
    for (bool seekable : {true, false}) {
      SCOPED_TRACE(::testing::Message() << file << (seekable ? ", seekable" : ", forward-only"));
      MemoryByteSource source(ReadFileBytes(path), SourceOptions(seekable));
      const ReaderRun got = ReadSource(source);
      ASSERT_FALSE(got.open_error) << got.open_error.Text();
      EXPECT_EQ(got.drained.end, base::ErrEOF) << got.drained.end.Text();
      EXPECT_TRUE(got.drained.bytes == dump);
    }
  }
}

TEST(InputIOTest, DemuxerIsToldTheSourceName) {
  base::File file = OpenFile(FixturePath("mpeg2_mp2.ts"));
  EXPECT_EQ(newPipeReader(file)->URL(), FixturePath("mpeg2_mp2.ts"));
  MemoryByteSource nameless(std::vector<std::byte>{}, {});
  EXPECT_EQ(newPipeReader(nameless)->URL(), "pipe:0");
}

TEST(InputIOTest, PathWinsAndTheSourceIsNeverUsed) {
  const std::string path = FixturePath("three_streams.mkv");
  const ReaderRun want = ReadPath(path);
  ASSERT_FALSE(want.open_error) << want.open_error.Text();

  // Garbage: were it read, neither description nor bytes could match.
  MemoryByteSource source(ReadFileBytes(FixturePath("garbage.bin")),
                          {.seek = SeekPolicy::kWithinData});
  TranscodeOptions opts;
  opts.InputURL = path;
  opts.InputIO = &source;
  const ReaderRun got = ReadThrough(opts);
  ASSERT_FALSE(got.open_error) << got.open_error.Text();
  EXPECT_EQ(got.info, want.info);
  EXPECT_EQ(got.drained.end, base::ErrEOF);
  EXPECT_TRUE(got.drained.bytes == want.drained.bytes);
  EXPECT_EQ(source.calls(), 0);
  EXPECT_EQ(source.seeks(), 0);
  EXPECT_EQ(source.queries(), 0);  // not even asked whether it can seek

  // Also when the path does not open: its error, not the source's.
  source.FailAt(0, TestSourceError());
  opts.InputURL = FixturePath("no_such_file.mkv");
  auto reader = NewStreamReader(opts);
  ASSERT_FALSE(reader.ok());
  ASSERT_NE(reader.error().As<ffmpeg::FFmpegError>(), nullptr) << reader.error().Text();
  EXPECT_EQ(source.calls() + source.seeks() + source.queries(), 0);
}

TEST(InputIOTest, SourceThatIsNotMediaGivesAnOpenError) {
  for (const char* file : {"garbage.bin", "truncated.mp4"}) {
    for (bool seekable : {false, true}) {
      SCOPED_TRACE(::testing::Message() << file << (seekable ? ", seekable" : ", forward-only"));
      MemoryByteSource source(ReadFileBytes(FixturePath(file)), SourceOptions(seekable));
      const ReaderRun got = ReadSource(source);
      const auto* ff = got.open_error.As<ffmpeg::FFmpegError>();
      ASSERT_NE(ff, nullptr) << got.open_error.Text();
      EXPECT_EQ(ff->Op(), "OpenInput");
      EXPECT_GT(source.calls(), 0);
    }
  }
  MemoryByteSource empty(std::vector<std::byte>{}, {});
  const ReaderRun got = ReadSource(empty);
  EXPECT_NE(got.open_error.As<ffmpeg::FFmpegError>(), nullptr) << got.open_error.Text();
}

// The payloads libavformat yields for the first `n` bytes of `data` alone.
std::vector<std::byte> DumpOfPrefix(const std::vector<std::byte>& data, size_t n,
                                    const std::string& extension) {
  const TempDir dir;
  return ReferencePayloads(dir.Write("prefix" + extension, AsString(std::span(data).first(n))));
}

// How often each way of failing was seen over a sweep.
struct FailureTally {
  int at_open = 0;
  int while_reading = 0;
};

// Makes the source fail after `offset` bytes and reads the input through it.
// Wherever that is, the reader reports the source's own error, from
// NewStreamReader or from Read, and keeps reporting it. `check_bytes` judges
// what Read handed out before.
template <typename CheckBytes>
void FailAt(const std::vector<std::byte>& data, bool seekable, size_t offset, FailureTally& tally,
            CheckBytes check_bytes) {
  MemoryByteSource source(std::span<const std::byte>(data), SourceOptions(seekable));
  source.LimitReadSize(256);
  source.FailAt(offset, TestSourceError());
  TranscodeOptions opts;
  opts.InputIO = &source;
  auto reader = NewStreamReader(opts);
  if (!reader.ok()) {
    EXPECT_EQ(reader.error(), TestSourceError()) << reader.error().Text();
    EXPECT_TRUE(source.failed());
    ++tally.at_open;
    return;
  }
  Drained d = Drain(**reader, 100);
  EXPECT_TRUE(d.contract_ok);
  check_bytes(d);
  if (d.end == base::ErrEOF) {
    EXPECT_FALSE(source.failed());  // the demuxer never needed those bytes
    return;
  }
  EXPECT_EQ(d.end, TestSourceError()) << d.end.Text();
  ++tally.while_reading;
  std::vector<std::byte> buf(100);
  base::ReadResult again = (*reader)->Read(buf);
  EXPECT_EQ(again.count, 0);
  EXPECT_EQ(again.error, TestSourceError()) << again.error.Text();
  EXPECT_FALSE((*reader)->Close());
  EXPECT_EQ((*reader)->Read(buf).error, ErrStreamClosed);
}

// A forward-only source that fails is, to the demuxer, an input that stops
// there: the reader hands out exactly what libavformat makes of the bytes
// before the failure, then the source's error.
TEST(InputIOTest, ForwardOnlySourceFailingMidway) {
  for (const char* file : {"mpeg2_mp2.ts", "three_streams.mkv"}) {
    const std::string path = FixturePath(file);
    const std::string extension = path.substr(path.rfind('.'));
    const std::vector<std::byte> data = ReadFileBytes(path);
    FailureTally tally;
    for (size_t offset = 0; offset < data.size(); offset += 97) {
      SCOPED_TRACE(::testing::Message() << file << " failing at byte " << offset);
      const std::vector<std::byte> want = DumpOfPrefix(data, offset, extension);
      FailAt(data, /*seekable=*/false, offset, tally, [&](const Drained& d) {
        EXPECT_EQ(d.bytes.size(), want.size());
        EXPECT_TRUE(d.bytes == want);
      });
    }
    SCOPED_TRACE(file);
    EXPECT_GT(tally.at_open, 0);
    EXPECT_GT(tally.while_reading, 0);
  }
}

// A seekable input is not read in order (its index is at the end), so the
// bytes before the failure do not say what the demuxer can make of them;
// but what the reader hands out is an unbroken start of the payloads. (The
// demuxer may cut short the packet it was reading when the source failed.)
TEST(InputIOTest, SeekableSourceFailingMidway) {
  const std::string path = FixturePath("h264_aac.mp4");
  const std::vector<std::byte> dump = ReferencePayloads(path);
  const struct {
    const char* what;
    std::vector<std::byte> data;
    size_t step;
  } cases[] = {{"h264_aac.mp4", ReadFileBytes(path), 97},
               {"h264_aac.mp4 padded before its index", Mp4PaddedBeforeIndex(100'000), 389}};
  for (const auto& c : cases) {
    FailureTally tally;
    for (size_t offset = 0; offset < c.data.size(); offset += c.step) {
      SCOPED_TRACE(::testing::Message() << c.what << " failing at byte " << offset);
      FailAt(c.data, /*seekable=*/true, offset, tally, [&](const Drained& d) {
        ASSERT_LE(d.bytes.size(), dump.size());
        EXPECT_TRUE(std::equal(d.bytes.begin(), d.bytes.end(), dump.begin()));
      });
    }
    SCOPED_TRACE(c.what);
    EXPECT_GT(tally.at_open, 0);
    EXPECT_GT(tally.while_reading, 0);
  }
}

}  // namespace
}  // namespace reelsift::stream
