/*
 * Reads packets from fixture files and compares their payloads, joined in read order, with the
 * reference payloads for the same file. OpenProbed prepares a context, FirstPayload reads one
 * packet on a separate context as a yardstick, and ExpectReadsLikeDump runs the whole loop to the
 * end of input. The remaining cases cover refusals and the packet handle itself: a refused read
 * must change neither the packet nor the read position, copied data must outlast its packet, and
 * empty or moved-from handles must answer neutrally.
 */
#include "reelsift/ffmpeg/packet.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include "reelsift/ffmpeg/format_context.h"
#include "tests/support/fixture_path.h"
#include "tests/support/reference_payloads.h"

namespace reelsift::ffmpeg {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::ReferencePayloads;

// Failures are recorded but do not stop the test, since a function returning a value cannot use
// ASSERT. The context goes to the caller by move.
FormatContext OpenProbed(const char* name) {
  FormatContext ctx = AllocFormatContext();
  EXPECT_FALSE(ctx.OpenInput(FixturePath(name)));
  EXPECT_FALSE(ctx.FindStreamInfo());
  return ctx;
}

// The payload of the first packet of `name`, read on a context of its own.
std::vector<std::byte> FirstPayload(const char* name) {
  // A context of its own means that the caller's read position does not move.
  FormatContext ctx = OpenProbed(name);
  Packet pkt = AllocPacket();
  EXPECT_FALSE(ctx.ReadPacket(pkt));
  return pkt.Data();
}

void ExpectEndOfInput(const Error& err) {
  const auto* rec = err.As<FFmpegError>();
  ASSERT_NE(rec, nullptr) << err.Text();
  EXPECT_EQ(rec->Code(), AVERROR_EOF);
  // AVERROR_EOF is the negated tag of the letters E, O, F and a space, lowest byte first:
  // 0x20464F45 is 541478725. The number is pinned because it appears in the error text.
  EXPECT_EQ(rec->Code(), -541478725);
  EXPECT_EQ(rec->Op(), "ReadPacket");
  EXPECT_EQ(err.Text(), "ReadPacket: failed to read packet (code: -541478725)");
}

// Reads `name` to the end with a fresh packet per read, as the stream reader
// does, and holds the result against the independent dump.
void ExpectReadsLikeDump(const char* name) {
  FormatContext ctx = OpenProbed(name);
  std::vector<std::byte> payloads;
  Error err;
  for (;;) {
    Packet pkt = AllocPacket();
    ASSERT_NE(pkt.CPtr(), nullptr);
    err = ctx.ReadPacket(pkt);
    if (err) break;
    ASSERT_GE(pkt.StreamIndex(), 0);
    // NbStreams is asked after each read, because some demuxers add streams while reading.
    ASSERT_LT(pkt.StreamIndex(), ctx.NbStreams());
    // Data is copied out before Unref, which drops the packet's hold on its buffer.
    std::vector<std::byte> data = pkt.Data();
    payloads.insert(payloads.end(), data.begin(), data.end());
    pkt.Unref();
    pkt.Free();
  }
  // The loop stops on any error, so this check is what tells a real end of input from a read that
  // failed midway.
  ExpectEndOfInput(err);
  EXPECT_EQ(payloads, ReferencePayloads(FixturePath(name)));

  // The context stays open; reading again reports the end again.
  Packet again = AllocPacket();
  ExpectEndOfInput(ctx.ReadPacket(again));
}

TEST(ReadPacketTest, ReadsEveryPayloadThenReportsEndOfInput) {
  for (const char* name :
       {"h264_aac.mp4", "h264_aac_faststart.mp4", "three_streams.mkv", "mpeg2_mp2.ts",
        "data_stream.mp4", "audio_opus.ogg", "no_streams.ffmeta"}) {
    SCOPED_TRACE(name);
    ExpectReadsLikeDump(name);
  }
}

TEST(ReadPacketTest, OnePacketReusedAfterUnrefReadsTheSameBytes) {
  FormatContext ctx = OpenProbed("three_streams.mkv");
  Packet pkt = AllocPacket();
  std::vector<std::byte> payloads;
  // This loop also stops on any error, and a premature stop shows as missing bytes in the
  // comparison below. Unref between reads releases the old payload before the packet is filled
  // again.
  while (!ctx.ReadPacket(pkt)) {
    std::vector<std::byte> data = pkt.Data();
    payloads.insert(payloads.end(), data.begin(), data.end());
    pkt.Unref();
  }
  EXPECT_EQ(payloads, ReferencePayloads(FixturePath("three_streams.mkv")));
}

TEST(ReadPacketTest, AbsentContextLeavesPacketUntouched) {
  FormatContext source = OpenProbed("h264_aac.mp4");
  Packet pkt = AllocPacket();
  ASSERT_FALSE(source.ReadPacket(pkt));
  // The packet is filled first, so that a refusal that blanked it would be noticed.
  const int64_t index = pkt.StreamIndex();
  const std::vector<std::byte> data = pkt.Data();
  ASSERT_FALSE(data.empty());

  FormatContext absent;
  EXPECT_TRUE(absent.ReadPacket(pkt) == ErrInvalidInput);
  EXPECT_EQ(pkt.StreamIndex(), index);
  EXPECT_EQ(pkt.Data(), data);
}

TEST(ReadPacketTest, AbsentPacketIsRefusedWithoutReading) {
  FormatContext ctx = OpenProbed("h264_aac.mp4");
  Packet absent;
  EXPECT_TRUE(ctx.ReadPacket(absent) == ErrInvalidInput);
  EXPECT_EQ(absent.CPtr(), nullptr);

  // Nothing was consumed: the next read still gets the first packet.
  Packet pkt = AllocPacket();
  ASSERT_FALSE(ctx.ReadPacket(pkt));
  EXPECT_EQ(pkt.Data(), FirstPayload("h264_aac.mp4"));
}

TEST(PacketTest, DataCopyOutlivesUnrefAndFree) {
  FormatContext ctx = OpenProbed("mpeg2_mp2.ts");
  Packet pkt = AllocPacket();
  ASSERT_FALSE(ctx.ReadPacket(pkt));
  std::vector<std::byte> copy = pkt.Data();
  ASSERT_FALSE(copy.empty());
  ASSERT_EQ(copy.size(), pkt.Payload().size());
  // Equal sizes but different addresses show that Data copies, while Payload only views the
  // packet's buffer.
  EXPECT_NE(static_cast<const void*>(copy.data()), static_cast<const void*>(pkt.Payload().data()));

  // The expected bytes come from a second read, because a view into `pkt` would be gone after
  // Unref.
  const std::vector<std::byte> expected = FirstPayload("mpeg2_mp2.ts");
  pkt.Unref();
  EXPECT_TRUE(pkt.Data().empty());
  EXPECT_EQ(copy, expected);
  pkt.Free();
  EXPECT_EQ(copy, expected);
}

TEST(PacketTest, NoPayloadGivesEmptyData) {
  std::byte buffer[8] = {};
  // Each row lacks either a positive size or a data pointer, and a payload needs both. The -1 row
  // matters because a negative size converted to size_t would become a huge length.
  const struct {
    const char* what;
    int size;
    bool with_data;
  } cases[] = {
      {"fresh packet", 0, false},
      {"size 0 with data", 0, true},
      {"negative size with data", -1, true},
      {"size without data", 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Packet pkt = AllocPacket();
    ASSERT_NE(pkt.CPtr(), nullptr);
    // No buffer reference is set, so freeing leaves `buffer` alone.
    pkt.CPtr()->size = c.size;
    pkt.CPtr()->data = c.with_data ? reinterpret_cast<uint8_t*>(buffer) : nullptr;
    EXPECT_TRUE(pkt.Data().empty());
    EXPECT_TRUE(pkt.Payload().empty());
  }
}

TEST(PacketTest, AbsentPacketIsInert) {
  Packet pkt;
  // An index of 0 would name a real stream, so an empty packet answers -1.
  EXPECT_EQ(pkt.StreamIndex(), -1);
  EXPECT_TRUE(pkt.Data().empty());
  EXPECT_TRUE(pkt.Payload().empty());
  pkt.Unref();
  pkt.Free();
  EXPECT_EQ(pkt.CPtr(), nullptr);
}

TEST(PacketTest, FreeTwiceAndMovesLeaveAbsentHandles) {
  Packet a = AllocPacket();
  ASSERT_NE(a.CPtr(), nullptr);
  // The raw pointer is followed through both moves to show that one packet changes hands and none
  // is copied.
  AVPacket* raw = a.CPtr();

  Packet b(std::move(a));
  EXPECT_EQ(a.CPtr(), nullptr);    // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.StreamIndex(), -1);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.CPtr(), raw);

  Packet c = AllocPacket();
  c = std::move(b);              // releases c's own packet
  EXPECT_EQ(b.CPtr(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.CPtr(), raw);

  c.Free();
  EXPECT_EQ(c.CPtr(), nullptr);
  c.Free();
  EXPECT_EQ(c.CPtr(), nullptr);
}

}  // namespace
}  // namespace reelsift::ffmpeg
