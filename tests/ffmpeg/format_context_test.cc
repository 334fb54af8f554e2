/*
 * Drives FormatContext and OutputFormatContext against real fixture files and checks both the
 * values they return and the raw FFmpeg pointers they hold. Input cases go from AllocFormatContext
 * or an empty handle through OpenInput and FindStreamInfo to the container values and streams, and
 * a failed open must leave the handle without a context. Output cases start from OpenOutput, which
 * hands a context with buffered text to the wrapper, and then read the file back to see when the
 * bytes reach the disk. Move and Free cases compare raw pointers, because ownership mistakes would
 * otherwise show only as leaks or double frees. The allocation cases run in child processes, since
 * each one is expected to end the program.
 */
#include "reelsift/ffmpeg/format_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/base64.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <functional>

#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/memory_byte_source.h"
#include "tests/support/temp_dir.h"

// Cases name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace reelsift::ffmpeg {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::MemoryByteSource;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::TempDir;

// The FFmpegError inside `err`, failing the test when it is something else.
const FFmpegError& AsFFmpegError(const Error& err) {
  // As yields null when the error holds another type. The returned reference points into `err`, so
  // the caller has to keep that error alive while using it.
  const auto* rec = err.As<FFmpegError>();
  EXPECT_NE(rec, nullptr) << "not an FFmpegError: " << err.Text();
  // EXPECT_NE does not stop the test, so callers still need something to read. The static outlives
  // the call, and its code 0 and empty texts also fail the callers' own checks instead of
  // dereferencing null.
  static const FFmpegError kNone(0, "", "");
  return rec ? *rec : kNone;
}

TEST(FormatContextOpenTest, MissingPathFailsAndLeavesHandleAbsent) {
  FormatContext ctx = AllocFormatContext();
  ASSERT_NE(ctx.CPtr(), nullptr);

  // avformat_open_input frees the context it was given when it fails and nulls the pointer. The
  // handle has to follow that, or the later Free would release the same context again.
  Error err = ctx.OpenInput(FixturePath("does-not-exist.mp4"));
  const FFmpegError& rec = AsFFmpegError(err);
  EXPECT_EQ(rec.Code(), AVERROR(ENOENT));
  // AVERROR negates the errno value, and ENOENT is 2 on Linux. Pinning the number as well as the
  // macro fixes what appears in the error text below.
  EXPECT_EQ(rec.Code(), -2);
  EXPECT_EQ(rec.Op(), "OpenInput");
  EXPECT_EQ(rec.Message(), "failed to open input");
  EXPECT_EQ(err.Text(), "OpenInput: failed to open input (code: -2)");

  EXPECT_EQ(ctx.CPtr(), nullptr);
  // With the context gone, later calls must answer with an error rather than pass null to FFmpeg,
  // and Free must accept the empty handle.
  EXPECT_TRUE(ctx.FindStreamInfo() == ErrInvalidInput);
  ctx.Free();
  EXPECT_EQ(ctx.CPtr(), nullptr);
}

TEST(FormatContextOpenTest, UnreadableInputsFailWithFFmpegStatus) {
  struct Case {
    const char* name;
    int code;
  };
  const Case cases[] = {
      {"garbage.bin", AVERROR_INVALIDDATA},
      {"truncated.mp4", AVERROR_INVALIDDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatContext ctx = AllocFormatContext();
    Error err = ctx.OpenInput(FixturePath(c.name));
    // Both files exist, so the code has to come from FFmpeg rejecting the content, unlike the
    // ENOENT of a missing path.
    EXPECT_EQ(AsFFmpegError(err).Code(), c.code);
    EXPECT_EQ(AsFFmpegError(err).Op(), "OpenInput");
    EXPECT_EQ(ctx.CPtr(), nullptr);
  }
}

// The protocol list given as an open option decides which URLs open at all;
// a data: URI (the input in the URL itself) opens only without the list.
TEST(FormatContextOpenTest, ProtocolWhitelistOptionLimitsWhatOpens) {
  // The smallest input that needs no file: an FFmetadata header and one tag, 21 bytes in all.
  const std::string metadata = ";FFMETADATA1\ntitle=x\n";
  // AV_BASE64_SIZE counts the closing zero byte: 21 bytes make 7 groups of 4 characters, so 28
  // plus 1 gives 29.
  std::string encoded(AV_BASE64_SIZE(metadata.size()), '\0');
  ASSERT_NE(av_base64_encode(encoded.data(), static_cast<int>(encoded.size()),
                             reinterpret_cast<const uint8_t*>(metadata.data()),
                             static_cast<int>(metadata.size())),
            nullptr);
  // Going through c_str() drops that closing zero byte. Appending `encoded` itself would leave it
  // at the end of the URL.
  const std::string data_uri = "data:text/plain;base64," + std::string(encoded.c_str());
  const std::vector<std::pair<std::string, std::string>> file_only = {
      {"protocol_whitelist", "file"}};
  // Each kind of input appears with a list that admits it and with one that does not, so a refusal
  // can be put down to the list and not to the input. A refused protocol comes back as EINVAL.
  const struct {
    const char* what;
    std::string url;
    std::vector<std::pair<std::string, std::string>> options = {};
    int code = 0;  // 0: opens
  } cases[] = {
      {.what = "a path, file only", .url = FixturePath("h264_aac.mp4"), .options = file_only},
      {.what = "a file: URL, file only",
       .url = "file:" + FixturePath("h264_aac.mp4"),
       .options = file_only},
      {.what = "a data: URI, no list", .url = data_uri},
      {.what = "a data: URI, file only",
       .url = data_uri,
       .options = file_only,
       .code = AVERROR(EINVAL)},
      {.what = "a data: URI, data only",
       .url = data_uri,
       .options = {{"protocol_whitelist", "data"}}},
      {.what = "a path, data only",
       .url = FixturePath("h264_aac.mp4"),
       .options = {{"protocol_whitelist", "data"}},
       .code = AVERROR(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new, empty handle per case keeps the result of one open from reaching the next, and has
    // OpenInput allocate the context itself.
    FormatContext ctx;
    Error err = ctx.OpenInput(c.url, c.options);
    if (c.code == 0) {
      EXPECT_FALSE(err) << err.Text();
      EXPECT_NE(ctx.CPtr(), nullptr);
    } else {
      EXPECT_EQ(AsFFmpegError(err).Code(), c.code);
      EXPECT_EQ(AsFFmpegError(err).Op(), "OpenInput");
      EXPECT_EQ(ctx.CPtr(), nullptr);
    }
  }
}

TEST(FormatContextOpenTest, EmptyUrlIsPassedOnAndFails) {
  FormatContext ctx = AllocFormatContext();
  Error err = ctx.OpenInput("");
  EXPECT_EQ(AsFFmpegError(err).Op(), "OpenInput");
  // Only the sign is checked: the point is that FFmpeg's own failure comes back under OpenInput,
  // not ErrInvalidInput, which AsFFmpegError would report as the wrong type.
  EXPECT_LT(AsFFmpegError(err).Code(), 0);
  EXPECT_EQ(ctx.CPtr(), nullptr);
}

TEST(FormatContextOpenTest, AbsentHandleAllocatesThenOpens) {
  FormatContext ctx;
  ASSERT_EQ(ctx.CPtr(), nullptr);
  EXPECT_FALSE(ctx.OpenInput(FixturePath("h264_aac.mp4")));
  ASSERT_NE(ctx.CPtr(), nullptr);
  // The MP4 header already declares both streams, so the count is right without FindStreamInfo.
  EXPECT_EQ(ctx.NbStreams(), 2);
}

TEST(FormatContextOpenTest, FailedOpenCanBeFollowedByAnotherOpen) {
  FormatContext ctx = AllocFormatContext();
  // An Error is true when it holds a failure, so EXPECT_TRUE here means the open must fail. The
  // second open then starts from an empty handle and has to allocate a new context.
  EXPECT_TRUE(ctx.OpenInput(FixturePath("does-not-exist.mp4")));
  ASSERT_EQ(ctx.CPtr(), nullptr);
  EXPECT_FALSE(ctx.OpenInput(FixturePath("three_streams.mkv")));
  EXPECT_FALSE(ctx.FindStreamInfo());
  EXPECT_EQ(ctx.NbStreams(), 3);
}

TEST(FormatContextOpenTest, UrlEndsAtEmbeddedZeroByte) {
  // FFmpeg takes the URL as a C string, which stops at the first zero byte. The std::string is
  // longer, yet the text after the zero must neither reach the path nor make the open fail.
  std::string url = FixturePath("h264_aac.mp4");
  url.push_back('\0');
  url += "ignored";
  FormatContext ctx = AllocFormatContext();
  EXPECT_FALSE(ctx.OpenInput(url));
  EXPECT_EQ(ctx.NbStreams(), 2);
}

TEST(FormatContextTest, AbsentHandleAnswersNeutralValues) {
  FormatContext ctx;
  EXPECT_TRUE(ctx.FindStreamInfo() == ErrInvalidInput);
  EXPECT_EQ(ctx.NbStreams(), 0);
  EXPECT_EQ(ctx.Duration(), 0);
  EXPECT_EQ(ctx.StartTime(), 0);
  EXPECT_EQ(ctx.BitRate(), 0);
  EXPECT_TRUE(ctx.Streams().empty());
  // The packet is a real one, so the refusal can only come from the missing context.
  Packet pkt = AllocPacket();
  EXPECT_TRUE(ctx.ReadPacket(pkt) == ErrInvalidInput);
}

TEST(FormatContextTest, FreeIsSafeInEveryState) {
  // Three states are covered: allocated but never opened, opened, and already freed. The second
  // Free in each block meets an empty handle.
  FormatContext never_opened = AllocFormatContext();
  never_opened.Free();
  EXPECT_EQ(never_opened.CPtr(), nullptr);
  never_opened.Free();

  FormatContext opened;
  ASSERT_FALSE(opened.OpenInput(FixturePath("h264_aac.mp4")));
  opened.Free();
  EXPECT_EQ(opened.CPtr(), nullptr);
  opened.Free();
  EXPECT_EQ(opened.NbStreams(), 0);
}

TEST(FormatContextTest, ContainerValuesAfterFindStreamInfo) {
  // Duration and start time are in FFmpeg's microsecond units, so 1000000 is one second and a
  // start of 1429089 is about 1.43 seconds. The bit rate of h264_aac.mp4 is its 12434 bytes times
  // 8 over one second, 99472 bits per second.
  struct Case {
    const char* name;
    int64_t nb_streams;
    int64_t duration;
    int64_t start_time;
    std::optional<int64_t> bit_rate;  // checked where it is simply size / duration
  };
  const Case cases[] = {
      {"h264_aac.mp4", 2, 1000000, 0, 12434 * 8},
      {"three_streams.mkv", 3, 1023000, 0, std::nullopt},
      {"mpeg2_mp2.ts", 2, 1010911, 1429089, std::nullopt},
      {"audio_stereo.mp3", 1, 1044898, 25057, std::nullopt},
      // No timing is known: both values pass AV_NOPTS_VALUE through.
      {"audio_mono.wav", 1, 1000000, AV_NOPTS_VALUE, std::nullopt},
      {"no_streams.ffmeta", 0, AV_NOPTS_VALUE, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FormatContext ctx = AllocFormatContext();
    ASSERT_FALSE(ctx.OpenInput(FixturePath(c.name)));
    ASSERT_FALSE(ctx.FindStreamInfo());
    EXPECT_EQ(ctx.NbStreams(), c.nb_streams);
    EXPECT_EQ(ctx.Duration(), c.duration);
    EXPECT_EQ(ctx.StartTime(), c.start_time);
    if (c.bit_rate) {
      EXPECT_EQ(ctx.BitRate(), *c.bit_rate);
    }
    // The list and the count must agree for every file, including the one with no streams.
    EXPECT_EQ(static_cast<int64_t>(ctx.Streams().size()), c.nb_streams);
  }
}

TEST(FormatContextTest, ContainerValuesAreTheFieldsUnchanged) {
  // An unopened context with chosen values: nothing is converted or clamped.
  FormatContext ctx = AllocFormatContext();
  ASSERT_NE(ctx.CPtr(), nullptr);
  // The values are written straight into the FFmpeg struct, so no demuxer is involved and the
  // getters alone are tested. A negative start must not become 0, and 1 << 40 would be lost if the
  // bit rate passed through 32 bits.
  ctx.CPtr()->duration = AV_NOPTS_VALUE;
  ctx.CPtr()->start_time = -5;
  ctx.CPtr()->bit_rate = int64_t{1} << 40;
  EXPECT_EQ(ctx.Duration(), AV_NOPTS_VALUE);
  EXPECT_EQ(ctx.StartTime(), -5);
  EXPECT_EQ(ctx.BitRate(), int64_t{1} << 40);
}

TEST(FormatContextStreamsTest, ThreeStreamsInIndexOrder) {
  FormatContext ctx = AllocFormatContext();
  ASSERT_FALSE(ctx.OpenInput(FixturePath("three_streams.mkv")));
  ASSERT_FALSE(ctx.FindStreamInfo());

  // The list is indexed like FFmpeg's own array: entry i must report index i and hold the very
  // pointer in streams[i], not a copy of the stream.
  std::vector<Stream> first = ctx.Streams();
  ASSERT_EQ(first.size(), 3u);
  const CodecType types[] = {CodecTypeVideo, CodecTypeAudio, CodecTypeSubtitle};
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(first[i].Index(), static_cast<int64_t>(i));
    EXPECT_EQ(first[i].Type(), types[i]);
    EXPECT_EQ(first[i].CPtr(), ctx.CPtr()->streams[i]);
  }

  // Asking again must give the same pointers and values, so building the list may not change the
  // context.
  std::vector<Stream> second = ctx.Streams();
  ASSERT_EQ(second.size(), first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(second[i].CPtr(), first[i].CPtr());
    EXPECT_EQ(second[i].Index(), first[i].Index());
    EXPECT_EQ(second[i].Type(), first[i].Type());
    EXPECT_EQ(second[i].TimeBase(), first[i].TimeBase());
  }
}

TEST(FormatContextStreamsTest, NoStreamsGivesEmptyList) {
  FormatContext ctx = AllocFormatContext();
  ASSERT_FALSE(ctx.OpenInput(FixturePath("no_streams.ffmeta")));
  ASSERT_FALSE(ctx.FindStreamInfo());
  EXPECT_EQ(ctx.NbStreams(), 0);
  EXPECT_TRUE(ctx.Streams().empty());
}

TEST(FormatContextTest, MovesLeaveTheSourceAbsent) {
  FormatContext a = AllocFormatContext();
  ASSERT_FALSE(a.OpenInput(FixturePath("h264_aac.mp4")));
  // Remembering the raw pointer shows that a move hands over the same context rather than opening
  // or copying another.
  AVFormatContext* raw = a.CPtr();

  FormatContext b(std::move(a));
  EXPECT_EQ(a.CPtr(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.CPtr(), raw);
  EXPECT_EQ(a.NbStreams(), 0);  // NOLINT(bugprone-use-after-move)

  // Assigning over an opened handle releases its old context (ASan's leak
  // check sees it otherwise).
  FormatContext c;
  ASSERT_FALSE(c.OpenInput(FixturePath("three_streams.mkv")));
  c = std::move(b);
  EXPECT_EQ(b.CPtr(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.CPtr(), raw);
  // Two streams show that c now answers for the MP4, as its former Matroska file had three.
  EXPECT_EQ(c.NbStreams(), 2);

  // The reference hides from the compiler that this is a self-move, which it may warn about.
  // Assignment that released its target first would free the context it is about to keep.
  FormatContext& same = c;
  c = std::move(same);
  EXPECT_EQ(c.CPtr(), raw);
}

// A kept input I/O context answers for what was read after a failed open,
// through moves, and is closed with the handle (ASan's leak check sees it
// otherwise); without KeepInputIO a failed open tells nothing, and a
// described input's count is the same either way.
TEST(FormatContextTest, KeptInputIOTellsWhatAFailedOpenRead) {
  // FFmpeg reads the whole file while probing for a format, so the expected count is the file's
  // size. ReadFile's result is dereferenced unchecked, so the fixture has to exist.
  const int64_t garbage_size = static_cast<int64_t>(ReadFile(FixturePath("garbage.bin"))->size());
  {
    FormatContext plain;
    EXPECT_TRUE(plain.OpenInput(FixturePath("garbage.bin")));
    EXPECT_EQ(plain.BytesRead(), std::nullopt);
  }
  FormatContext a;
  // KeepInputIO has to come before OpenInput, because after a failed open the context that held
  // the I/O is gone.
  a.KeepInputIO();
  EXPECT_TRUE(a.OpenInput(FixturePath("garbage.bin")));
  EXPECT_EQ(a.CPtr(), nullptr);
  EXPECT_EQ(a.BytesRead(), garbage_size);
  FormatContext b(std::move(a));
  EXPECT_EQ(a.BytesRead(), std::nullopt);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.BytesRead(), garbage_size);
  // Assigning over a failed handle closes what it kept.
  FormatContext c;
  // c keeps the I/O of a different failed file, so the count read afterwards can only be b's if
  // the assignment replaced it.
  c.KeepInputIO();
  EXPECT_TRUE(c.OpenInput(FixturePath("truncated.mp4")));
  c = std::move(b);
  EXPECT_EQ(c.BytesRead(), garbage_size);

  FormatContext missing;
  missing.KeepInputIO();
  EXPECT_TRUE(missing.OpenInput(FixturePath("does-not-exist.mp4")));
  // The file never opened, so there was no I/O context to keep. The answer is nullopt rather than
  // 0, which would claim an input that was opened and gave nothing.
  EXPECT_EQ(missing.BytesRead(), std::nullopt);

  FormatContext kept;
  kept.KeepInputIO();
  ASSERT_FALSE(kept.OpenInput(FixturePath("h264_aac.mp4")));
  ASSERT_FALSE(kept.FindStreamInfo());
  FormatContext own;
  ASSERT_FALSE(own.OpenInput(FixturePath("h264_aac.mp4")));
  ASSERT_FALSE(own.FindStreamInfo());
  // Both handles do the same work on the same file, so keeping the I/O must not change how much is
  // read. The check for more than 0 rules out two equal but empty answers.
  EXPECT_EQ(kept.BytesRead(), own.BytesRead());
  EXPECT_GT(kept.BytesRead().value_or(0), 0);
}

// Every allocation of the binding layer that fails ends the program with
// one line, as the rest of reelsift does, rather than handing back an error
// that would read as "invalid input". FFmpeg's own allocator is capped so
// that nothing larger than a byte can be had.
TEST(AllocationFailureDeathTest, EndsTheProgram) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MemoryByteSource source(std::vector<std::byte>{}, {});
  struct Case {
    const char* what;
    std::function<void()> allocate;
  };
  const Case cases[] = {
      {"AllocFormatContext", [] { AllocFormatContext(); }},
      {"OpenInput on an absent handle", [] { (void)FormatContext().OpenInput("x.mp4"); }},
      {"AttachIO on an absent handle",
       [&] {
         IOContext io = IOContextFromSource(source);
         av_max_alloc(33);
         (void)FormatContext().AttachIO(io);
       }},
      {"AllocPacket", [] { AllocPacket(); }},
      {"IOContextFromSource", [&] { IOContextFromSource(source); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The statement runs only in the child, so the allocation cap ends with it and neither the
    // next case nor later tests are affected. The pattern is anchored at both ends, so any extra
    // output fails the case.
    EXPECT_DEATH(
        {
          av_max_alloc(33);  // av_malloc refuses anything above max - 32 bytes
          c.allocate();
        },
        "^out of memory\n$");
  }
}

// An output context whose pb is open for writing on `path`, holding `text`
// in its (not yet flushed) buffer.
OutputFormatContext OpenOutput(const std::string& path, const std::string& text) {
  // Built with the C API, because the wrapper is what is under test. The checks are EXPECT, as
  // ASSERT cannot be used in a function that returns a value, so the null cases are handled by
  // hand.
  AVFormatContext* raw = avformat_alloc_context();
  EXPECT_NE(raw, nullptr);
  if (!raw) return OutputFormatContext();
  EXPECT_GE(avio_open(&raw->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
  // When avio_open fails, pb stays null and there is nothing to write to. The caller's own checks
  // then report it.
  if (raw->pb) {
    avio_write(raw->pb, reinterpret_cast<const unsigned char*>(text.data()),
               static_cast<int>(text.size()));
  }
  // From here the wrapper owns both the context and its pb, and `raw` must not be freed
  // separately.
  return OutputFormatContextFromC(raw);
}

TEST(OutputFormatContextTest, CloseOutputClosesPbOnce) {
  const TempDir dir;
  const std::string path = dir.Join("out.bin");
  OutputFormatContext out = OpenOutput(path, "payload");
  ASSERT_NE(out.CPtr(), nullptr);
  ASSERT_NE(out.CPtr()->pb, nullptr);
  // avio_open has already created the file, so it reads as empty rather than missing. Without this
  // check the later comparison could not tell that closing wrote the text.
  ASSERT_EQ(ReadFile(path), "");  // still buffered

  out.CloseOutput();
  // Closing clears pb but keeps the context, and the null pb is what lets later calls see that
  // nothing is left to close.
  EXPECT_EQ(out.CPtr()->pb, nullptr);
  EXPECT_EQ(ReadFile(path), "payload");  // avio_close flushed it

  // Neither a second close nor Free may close pb again (ASan sees a double
  // free otherwise).
  out.CloseOutput();
  EXPECT_NE(out.CPtr(), nullptr);
  out.Free();
  EXPECT_EQ(out.CPtr(), nullptr);
  // Now even the context is gone, so both calls have to cope with a null pointer.
  out.CloseOutput();
  out.Free();
}

TEST(OutputFormatContextTest, FreeWithoutCloseOutputStillClosesPb) {
  const TempDir dir;
  const std::string path = dir.Join("out.bin");
  OutputFormatContext out = OpenOutput(path, "abc");
  ASSERT_NE(out.CPtr(), nullptr);
  out.Free();
  EXPECT_EQ(out.CPtr(), nullptr);
  // The text was only in the buffer, so finding it on disk proves that Free closed pb and did not
  // merely drop the context.
  EXPECT_EQ(ReadFile(path), "abc");
}

TEST(OutputFormatContextTest, CloseOutputWithoutPbOrContextDoesNothing) {
  // A context from avformat_alloc_context has a null pb until someone sets it, which is the state
  // CloseOutput must leave alone.
  OutputFormatContext no_pb = OutputFormatContextFromC(avformat_alloc_context());
  ASSERT_NE(no_pb.CPtr(), nullptr);
  no_pb.CloseOutput();
  EXPECT_NE(no_pb.CPtr(), nullptr);
  EXPECT_EQ(no_pb.CPtr()->pb, nullptr);

  OutputFormatContext absent;
  absent.CloseOutput();
  EXPECT_EQ(absent.CPtr(), nullptr);
}

}  // namespace
}  // namespace reelsift::ffmpeg
