/*
 * Exercises a stream reader from option checking through opening, reading and closing, mostly on
 * fixture files and in two tests with an in-memory source. The expected bytes and packet sizes
 * come from reference helpers and the expected media description from a separately opened format
 * context, so the reader is not measured against itself. Most reading tests open a fresh reader,
 * call Read until it reports ErrEOF, and compare the counts or the joined bytes with the
 * reference. The order matters: after Close, Read gives ErrStreamClosed, while the media
 * description stays available.
 */
#include "reelsift/stream/reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "reelsift/base/error.h"
#include "reelsift/ffmpeg/errors.h"
#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/stream/media_info.h"
#include "reelsift/stream/options.h"
#include "tests/stream/reader_harness.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/memory_byte_source.h"
#include "tests/support/reference_payloads.h"

namespace reelsift::stream {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::MemoryByteSource;
using ::reelsift::testing::ReadFileBytes;
using ::reelsift::testing::ReadReferencePackets;
using ::reelsift::testing::ReferencePayloads;
using test::Drain;
using test::Drained;
using test::InfoText;

// Returns null after recording a failure that does not stop the test, so callers assert on the
// pointer before using it. An ASSERT macro cannot be used here because it returns without a value.
std::unique_ptr<StreamReader> OpenOrDie(const std::string& fixture) {
  TranscodeOptions opts;
  opts.InputURL = FixturePath(fixture);
  auto reader = NewStreamReader(opts);
  EXPECT_TRUE(reader.ok()) << fixture << ": " << reader.error().Text();
  return reader.ok() ? std::move(*reader) : nullptr;
}

// std::span has no operator==, so ranges are copied into vectors, which compare by content.
std::vector<std::byte> Bytes(std::span<const std::byte> s) { return {s.begin(), s.end()}; }

// --- Options -----------------------------------------------------------

TEST(TranscodeOptionsTest, NoInputIsRejectedAndTheRecordLeftAlone) {
  TranscodeOptions all_zero;
  EXPECT_EQ(all_zero.Validate(), ErrNoInput);
  EXPECT_EQ(ErrNoInput.Text(), "no input specified");
  // A rejected record keeps its 0; the default of 4096 is filled in only when validation succeeds.
  EXPECT_EQ(all_zero.BufferSize, 0);

  // Only the input fields decide; the others do not make an input.
  TranscodeOptions no_input;
  no_input.OutputFormat = "mp4";
  no_input.VideoCodec = "h264";
  no_input.VideoWidth = 64;
  no_input.BufferSize = -3;
  EXPECT_EQ(no_input.Validate(), ErrNoInput);
  EXPECT_EQ(no_input.BufferSize, -3);
}

TEST(TranscodeOptionsTest, NonPositiveBufferSizeBecomes4096) {
  // Serves only as a non-null InputIO; its call counter shows below whether validation touched it.
  MemoryByteSource source(std::vector<std::byte>{}, {});
  const struct {
    bool url, io;
    int64_t size, want;
  } cases[] = {
      {true, false, 0, 4096},
      {true, false, -1, 4096},
      {false, true, INT64_MIN, 4096},
      {true, true, 0, 4096},
      {true, false, 1, 1},
      {false, true, 32768, 32768},
      {true, true, INT64_MAX, INT64_MAX},
  };
  // The replacement happens at 0 and below: -1 becomes 4096, while 1 is kept as it is, and so is
  // INT64_MAX, so there is no upper limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "url " << c.url << " io " << c.io << " size " << c.size);
    TranscodeOptions opts;
    if (c.url) opts.InputURL = "unused.mp4";
    if (c.io) opts.InputIO = &source;
    opts.BufferSize = c.size;
    EXPECT_FALSE(opts.Validate());
    EXPECT_EQ(opts.BufferSize, c.want);
    EXPECT_EQ(opts.InputURL, c.url ? "unused.mp4" : "");
  }
  // Validation must not consume input, or the demuxer would later miss the first bytes.
  EXPECT_EQ(source.calls(), 0);
}

// --- Construction ------------------------------------------------------

TEST(NewStreamReaderTest, NoInput) {
  TranscodeOptions opts;
  auto reader = NewStreamReader(opts);
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(reader.error(), ErrNoInput);
}

TEST(NewStreamReaderTest, WorksOnItsOwnCopyOfTheOptions) {
  // Both sizes would become 4096 under Validate, so a reader that normalised the caller's record
  // instead of its own copy would show up here.
  for (int64_t size : {int64_t{0}, int64_t{-7}}) {
    SCOPED_TRACE(size);
    TranscodeOptions opts;
    opts.InputURL = FixturePath("audio_mono.wav");
    opts.BufferSize = size;
    auto reader = NewStreamReader(opts);
    ASSERT_TRUE(reader.ok()) << reader.error().Text();
    EXPECT_EQ(opts.BufferSize, size);
    EXPECT_EQ(opts.InputURL, FixturePath("audio_mono.wav"));
  }
}

TEST(NewStreamReaderTest, InputsThatDoNotOpenGiveTheOpenError) {
  const struct {
    std::string url;
    int64_t code;
  } cases[] = {
      {FixturePath("no_such_file.mp4"), AVERROR(ENOENT)},
      {FixturePath("garbage.bin"), AVERROR_INVALIDDATA},
      // The first 3000 bytes of a file whose index sits at its end.
      {FixturePath("truncated.mp4"), AVERROR_INVALIDDATA},
      {"nosuchprotocol://x", AVERROR_PROTOCOL_NOT_FOUND},
  };
  // FFmpeg's codes for system errors are negated errno values, and ENOENT is 2.
  EXPECT_EQ(AVERROR(ENOENT), -2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TranscodeOptions opts;
    opts.InputURL = c.url;
    auto reader = NewStreamReader(opts);
    ASSERT_FALSE(reader.ok());
    const auto* ff = reader.error().As<ffmpeg::FFmpegError>();
    // As yields null when the error is of another type, so this must hold before the fields are
    // read.
    ASSERT_NE(ff, nullptr) << reader.error().Text();
    EXPECT_EQ(ff->Op(), "OpenInput");
    EXPECT_EQ(ff->Message(), "failed to open input");
    EXPECT_EQ(ff->Code(), c.code);
  }
}

// --- The read contract -------------------------------------------------

// What Read must return call by call for buffers of `chunk` bytes: each
// packet's payload in pieces of at most `chunk`, never two packets in one
// call, an empty packet as a (0, success) call.
std::vector<int64_t> ExpectedCounts(const std::vector<size_t>& packets, size_t chunk) {
  std::vector<int64_t> counts;
  for (size_t size : packets) {
    // The loop below does not run for an empty packet, so its single zero count is added here.
    if (size == 0) counts.push_back(0);
    // Packets of 5, 0 and 3 bytes with a chunk of 2 give 2, 2, 1, 0, 2, 1. Subtracting the smaller
    // of the two values keeps the unsigned remainder from wrapping below zero.
    for (size_t left = size; left > 0; left -= std::min(left, chunk)) {
      counts.push_back(static_cast<int64_t>(std::min(left, chunk)));
    }
  }
  return counts;
}

TEST(StreamReaderTest, EachReadTakesFromOnePacketOnly) {
  for (const char* file : {"h264_aac.mp4", "mpeg2_mp2.ts", "audio_mono.wav"}) {
    const std::vector<size_t> packets = ReadReferencePackets(FixturePath(file)).sizes;
    ASSERT_FALSE(packets.empty()) << file;
    const size_t largest = *std::max_element(packets.begin(), packets.end());
    // The sizes around the largest packet are the boundary cases: one byte less forces a second
    // call for that packet, the exact size takes it in one, and one byte more leaves room that the
    // next packet must not fill.
    for (size_t chunk :
         {size_t{1}, size_t{7}, size_t{188}, largest - 1, largest, largest + 1, size_t{32768}}) {
      SCOPED_TRACE(::testing::Message() << file << ", buffer of " << chunk);
      auto reader = OpenOrDie(file);
      ASSERT_NE(reader, nullptr);
      std::vector<std::byte> buf(chunk);
      std::vector<int64_t> counts;
      // Starts empty and is assigned in the loop condition, so after the loop it holds the call
      // that failed, whose count is not in the list.
      base::ReadResult r;
      while (!(r = reader->Read(buf)).error) counts.push_back(r.count);
      EXPECT_EQ(r.error, base::ErrEOF);
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(counts, ExpectedCounts(packets, chunk));
    }
  }
}

TEST(StreamReaderTest, ZeroLengthReads) {
  const std::vector<std::byte> dump = ReferencePayloads(FixturePath("h264_aac.mp4"));
  const std::vector<size_t> packets = ReadReferencePackets(FixturePath("h264_aac.mp4")).sizes;
  ASSERT_GE(packets.size(), 2u);
  // With a first packet of one byte, the one-byte read below would leave nothing buffered for the
  // later steps.
  ASSERT_GT(packets[0], 1u);
  auto reader = OpenOrDie("h264_aac.mp4");
  ASSERT_NE(reader, nullptr);
  std::vector<std::byte> big(65536);
  // A default span has length zero and a null data pointer, the most extreme empty buffer.
  std::span<std::byte> none;

  // Nothing buffered: the call loads one packet and hands out nothing...
  base::ReadResult r = reader->Read(none);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.error);
  // ...which is then there, whole, and nothing of the next one.
  r = reader->Read(std::span(big).first(1));
  ASSERT_EQ(r.count, 1);
  EXPECT_EQ(big[0], dump[0]);

  // Bytes buffered: nothing handed out, nothing lost.
  r = reader->Read(none);
  EXPECT_EQ(r.count, 0);
  EXPECT_FALSE(r.error);
  r = reader->Read(big);
  // The buffer must be larger than the remainder for this to prove anything: the call then stops
  // at the packet's end, not because space ran out. Asserted, since the comparison below relies on
  // that length.
  ASSERT_EQ(r.count, static_cast<int64_t>(packets[0] - 1));
  EXPECT_EQ(Bytes(std::span(big).first(packets[0] - 1)),
            Bytes(std::span(dump).subspan(1, packets[0] - 1)));

  // The rest of the input follows unchanged.
  Drained rest = Drain(*reader, 4096);
  EXPECT_EQ(rest.end, base::ErrEOF);
  // The dump is the payloads joined in order, so the second packet starts at offset packets[0].
  EXPECT_EQ(rest.bytes, Bytes(std::span(dump).subspan(packets[0])));

  // At the end even an empty buffer is told so.
  r = reader->Read(none);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, base::ErrEOF);
}

TEST(StreamReaderTest, EndOfInputIsSticky) {
  // Fed through a byte source, so it shows whether the demuxer is asked again.
  MemoryByteSource source(ReadFileBytes(FixturePath("mpeg2_mp2.ts")), {});
  TranscodeOptions opts;
  opts.InputIO = &source;
  auto reader = NewStreamReader(opts);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  Drained d = Drain(**reader, 32768);
  ASSERT_EQ(d.end, base::ErrEOF);
  EXPECT_EQ(d.bytes, ReferencePayloads(FixturePath("mpeg2_mp2.ts")));

  // Taken after the drain, so any later request to the source, even one that yields nothing,
  // changes the number.
  const int64_t calls = source.calls();
  std::vector<std::byte> buf(100);
  for (int i = 0; i < 3; ++i) {
    base::ReadResult r = (*reader)->Read(buf);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.error, base::ErrEOF);
  }
  EXPECT_EQ(source.calls(), calls);
  EXPECT_EQ(base::ErrEOF.Text(), "EOF");
}

TEST(StreamReaderTest, InputWithoutStreamsEndsAtOnce) {
  // A file without streams still opens successfully; the end shows only at the first Read.
  auto reader = OpenOrDie("no_streams.ffmeta");
  ASSERT_NE(reader, nullptr);
  auto info = reader->MediaInfo();
  ASSERT_TRUE(info.ok());
  ASSERT_NE(*info, nullptr);
  EXPECT_TRUE((*info)->Streams.empty());
  std::vector<std::byte> buf(16);
  base::ReadResult r = reader->Read(buf);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, base::ErrEOF);
}

TEST(StreamReaderTest, ReadAfterCloseFailsWhateverIsLeft) {
  enum class Before { kNothingRead, kBytesBuffered, kExhausted };
  for (Before before : {Before::kNothingRead, Before::kBytesBuffered, Before::kExhausted}) {
    SCOPED_TRACE(static_cast<int>(before));
    auto reader = OpenOrDie("three_streams.mkv");
    ASSERT_NE(reader, nullptr);
    // One byte is the smallest read that can leave a packet partly consumed for the buffered case.
    std::vector<std::byte> buf(1);
    if (before == Before::kBytesBuffered) {
      ASSERT_EQ(reader->Read(buf).count, 1);  // the rest of the packet stays
    } else if (before == Before::kExhausted) {
      ASSERT_EQ(Drain(*reader, 32768).end, base::ErrEOF);
    }
    EXPECT_FALSE(reader->Close());
    // Length zero is included because an empty buffer must not turn the error into a successful
    // empty read.
    for (size_t len : {size_t{0}, size_t{1}}) {
      base::ReadResult r = reader->Read(std::span(buf).first(len));
      EXPECT_EQ(r.count, 0);
      // Closing takes precedence over the other states: buffered bytes are no longer handed out,
      // and an exhausted reader stops reporting ErrEOF.
      EXPECT_EQ(r.error, ErrStreamClosed);
    }
    // A second Close is harmless and changes nothing.
    EXPECT_FALSE(reader->Close());
    EXPECT_EQ(reader->Read(buf).error, ErrStreamClosed);
  }
  EXPECT_EQ(ErrStreamClosed.Text(), "stream closed");
}

TEST(StreamReaderTest, MediaInfoIsOneRecordThatOutlivesTheReader) {
  ffmpeg::FormatContext direct = ffmpeg::AllocFormatContext();
  ASSERT_FALSE(direct.OpenInput(FixturePath("three_streams.mkv")));
  ASSERT_FALSE(direct.FindStreamInfo());
  // Built from a second, independent opening of the same file, then kept as text so it can be
  // compared after the reader is gone.
  const std::string want = InfoText(*NewMediaInfo(&direct));

  auto reader = OpenOrDie("three_streams.mkv");
  ASSERT_NE(reader, nullptr);
  auto first = reader->MediaInfo();
  ASSERT_TRUE(first.ok());
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ(InfoText(**first), want);

  // Reading does not change it.
  ASSERT_EQ(Drain(*reader, 32768).end, base::ErrEOF);
  auto after_read = reader->MediaInfo();
  ASSERT_TRUE(after_read.ok());
  // Compares the pointers, not the contents: each call must return the same record, not an equal
  // new one.
  EXPECT_EQ(*after_read, *first);

  ASSERT_FALSE(reader->Close());
  auto after_close = reader->MediaInfo();
  ASSERT_TRUE(after_close.ok());
  EXPECT_EQ(*after_close, *first);

  // Shares ownership of the record, so destroying the reader on the next line must not invalidate
  // it.
  std::shared_ptr<const MediaInfo> kept = *first;
  reader.reset();
  EXPECT_EQ(InfoText(*kept), want);
}

TEST(StreamReaderTest, ReaderMayBeDroppedWithoutClose) {
  auto reader = OpenOrDie("h264_aac.mp4");
  ASSERT_NE(reader, nullptr);
  std::vector<std::byte> buf(3);
  // Stops in the middle of the input on purpose. Getting all three bytes needs a first packet at
  // least that long, since a call never continues into the next one.
  ASSERT_EQ(reader->Read(buf).count, 3);
  reader.reset();  // releases the input; the sanitizer builds check that
}

// --- What the bytes are ------------------------------------------------

TEST(StreamReaderTest, BytesAreThePacketPayloadsInDemuxOrder) {
  for (const char* file :
       {"h264_aac.mp4", "h264_aac_faststart.mp4", "three_streams.mkv", "mpeg2_mp2.ts", "mjpeg.avi",
        "data_stream.mp4", "attachment.mkv", "audio_mono.wav", "audio_51_back.m4a",
        "audio_51_side.flac", "audio_71.flac", "audio_quad.flac", "audio_stereo.mp3",
        "audio_opus.ogg", "audio_vorbis.ogg", "vp9.webm"}) {
    const std::vector<std::byte> dump = ReferencePayloads(FixturePath(file));
    // An empty reference would match a reader that delivers nothing, so the comparison would pass
    // without testing anything.
    ASSERT_FALSE(dump.empty()) << file;
    // The result must not depend on the buffer: 333 bytes cuts larger packets into pieces, so a
    // 1000-byte packet arrives as 333, 333, 333 and 1.
    for (size_t chunk : {size_t{32768}, size_t{333}}) {
      SCOPED_TRACE(::testing::Message() << file << ", buffer of " << chunk);
      auto reader = OpenOrDie(file);
      ASSERT_NE(reader, nullptr);
      Drained d = Drain(*reader, chunk);
      EXPECT_EQ(d.end, base::ErrEOF) << d.end.Text();
      EXPECT_TRUE(d.contract_ok);
      // Checked apart from the contents so that a lost or extra packet shows as two plain numbers.
      EXPECT_EQ(d.bytes.size(), dump.size());
      // A plain boolean check keeps a failure message from printing the byte vectors.
      EXPECT_TRUE(d.bytes == dump);
      EXPECT_FALSE(reader->Close());
    }
  }
}

}  // namespace
}  // namespace reelsift::stream
