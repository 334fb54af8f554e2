// Cut and zeroed files whose demuxer says nothing of the cut: the verdict
// rests on what the file's own pages, frame headers and counts say, and
// the intact fixtures stay intact at every level.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "reelsift/stream/integrity.h"
#include "reelsift/stream/probe.h"
#include "tests/stream/verified_input.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

namespace reelsift::stream {
namespace {

using reelsift::testing::FixturePath;
using reelsift::testing::TempDir;
using E = IntegrityEvidence;

using test::Has;

Integrity Verify(const std::string& path, VerifyLevel level = VerifyLevel::kStructure) {
  return test::VerifyAt(path, level);
}

std::string EvidenceText(const Integrity& v) { return test::EvidenceNames(v); }

std::string Fixture(const char* name) {
  std::optional<std::string> whole = reelsift::testing::ReadFile(FixturePath(name));
  EXPECT_TRUE(whole.has_value()) << name;
  return whole.value_or("");
}

// The byte offset of the first packet FFmpeg reads from the fixture.
int64_t FirstPacketPos(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
  int64_t pos = -1;
  AVPacket* pkt = av_packet_alloc();
  if (pkt != nullptr && avformat_find_stream_info(ctx, nullptr) >= 0) {
    while (pos < 0 && av_read_frame(ctx, pkt) >= 0) {
      pos = pkt->pos;
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return pos;
}

// A fixture cut to its first `kept` bytes, with the evidence the verdict
// must rest on and, where the cut lies inside a page or frame whose start
// is known, that start and the bytes of it that are missing.
struct Cut {
  const char* fixture;
  int64_t kept;
  IntegrityEvidence evidence;
  std::optional<int64_t> cut_at_byte = std::nullopt;
  std::optional<int64_t> missing = std::nullopt;
};

void ExpectCutsFound(const std::vector<Cut>& cuts) {
  TempDir dir;
  for (const Cut& c : cuts) {
    SCOPED_TRACE(std::string(c.fixture) + " kept " + std::to_string(c.kept));
    const std::string whole = Fixture(c.fixture);
    ASSERT_LT(c.kept, static_cast<int64_t>(whole.size()));
    const std::string path = dir.Write(std::string("cut_") + std::to_string(c.kept) + c.fixture,
                                       whole.substr(0, static_cast<size_t>(c.kept)));
    const Integrity v = Verify(path);
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
    EXPECT_TRUE(Has(v, c.evidence)) << EvidenceText(v);
    if (c.cut_at_byte) {
      EXPECT_EQ(v.TruncatedAtByte, c.cut_at_byte);
    }
    if (c.missing) {
      EXPECT_EQ(v.MissingBytes, c.missing);
    }
    if (v.TruncatedAtByte) {
      EXPECT_LT(*v.TruncatedAtByte, c.kept);
    }
  }
}

// Pages of audio_opus_long.ogg start at 0, 47, 121, 926, 1665, 2392, 3130,
// 3857, 4598, 5321 and 6039 (the end-of-stream page, 43 bytes); a page
// header gives its own length, so a cut inside one says how much of it is
// gone, and a cut between pages leaves a last page that does not end the
// stream. FFmpeg opens all of these and returns every whole page's packets.
TEST(CutEndsTest, OggCutAnywhereIsTruncated) {
  ExpectCutsFound({
      {.fixture = "audio_opus_long.ogg", .kept = 1665, .evidence = E::kNoEndOfStream},
      {.fixture = "audio_opus_long.ogg",
       .kept = 2000,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 1665,
       .missing = 2392 - 2000},
      {.fixture = "audio_opus_long.ogg",
       .kept = 4000,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 3857,
       .missing = 4598 - 4000},
      {.fixture = "audio_opus_long.ogg", .kept = 5321, .evidence = E::kNoEndOfStream},
      {.fixture = "audio_opus_long.ogg", .kept = 6039, .evidence = E::kNoEndOfStream},
      {.fixture = "audio_opus_long.ogg",
       .kept = 6075,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 6039,
       .missing = 6082 - 6075},
      // A cut inside the 27-byte header: its length is not known.
      {.fixture = "audio_opus_long.ogg",
       .kept = 5330,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 5321},
      // The short fixtures: FFmpeg fails to open these, the pages still tell.
      {.fixture = "audio_opus.ogg", .kept = 4000, .evidence = E::kPartialFrame},
      {.fixture = "audio_vorbis.ogg", .kept = 5000, .evidence = E::kPartialFrame},
  });
}

// The same pages zeroed from there to the end, the size kept: the zeros
// after the last page are no page.
TEST(CutEndsTest, OggZeroedToTheEndIsTruncated) {
  struct Zero {
    int64_t from;
    IntegrityEvidence evidence;
  };
  const Zero cases[] = {
      {.from = 1665, .evidence = E::kNoEndOfStream},
      {.from = 2000, .evidence = E::kPartialFrame},
      {.from = 6039, .evidence = E::kNoEndOfStream},
  };
  TempDir dir;
  for (const Zero& c : cases) {
    SCOPED_TRACE("zeroed from " + std::to_string(c.from));
    std::string bytes = Fixture("audio_opus_long.ogg");
    std::fill(bytes.begin() + c.from, bytes.end(), '\0');
    const Integrity v = Verify(dir.Write("zeroed" + std::to_string(c.from) + ".ogg", bytes));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
    EXPECT_TRUE(Has(v, c.evidence)) << EvidenceText(v);
    EXPECT_FALSE(v.MissingBytes.has_value());
  }
}

// audio_stereo.mp3: LAME's Info frame, then 209-byte frames (some 208)
// from byte 228 to the last ones at 8169 and 8378. A cut inside a frame
// leaves a last frame shorter than its header says; a cut between frames
// leaves fewer frames than the Info header counts.
TEST(CutEndsTest, Mp3CutInsideAFrameOrBetweenFramesIsTruncated) {
  ExpectCutsFound({
      {.fixture = "audio_stereo.mp3",
       .kept = 700,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 645},
      {.fixture = "audio_stereo.mp3",
       .kept = 8500,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 8378},
      {.fixture = "audio_stereo.mp3",
       .kept = 8586,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 8378},
      // The last two frames gone; one would be within what writers differ
      // on (whether the header's frame counts).
      {.fixture = "audio_stereo.mp3", .kept = 8169, .evidence = E::kShortOfSamples},
      {.fixture = "audio_stereo.mp3", .kept = 854, .evidence = E::kShortOfSamples},
  });
}

// audio_71.flac: frames from byte 8256 (after 8 KiB of padding) to the last
// at 13951. STREAMINFO counts the samples exactly, and each frame ends with
// a CRC-16 over it.
TEST(CutEndsTest, FlacShortOfItsSamplesIsTruncated) {
  ExpectCutsFound({
      {.fixture = "audio_71.flac", .kept = 13951, .evidence = E::kShortOfSamples},
      {.fixture = "audio_71.flac",
       .kept = 14000,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 13951},
      {.fixture = "audio_71.flac",
       .kept = 14350,
       .evidence = E::kPartialFrame,
       .cut_at_byte = 13951},
      {.fixture = "audio_71.flac", .kept = 11000, .evidence = E::kShortOfSamples},
      {.fixture = "audio_quad.flac", .kept = 19900, .evidence = E::kPartialFrame},
  });
}

// A short transport stream cut: FFmpeg 5.1 takes 1,955 bytes of it for raw
// MPEG video; the sync bytes every 188 bytes say what it is.
TEST(CutEndsTest, TransportStreamTakenForAnotherFormatIsTruncated) {
  ExpectCutsFound({
      {.fixture = "mpeg2_mp2.ts", .kept = 1955, .evidence = E::kPartialPacket},
      {.fixture = "mpeg2_mp2.ts", .kept = 1000, .evidence = E::kPartialPacket},
      // 112 packets of 192 bytes, but this file's are 188.
      {.fixture = "mpeg2_mp2.ts", .kept = 21504, .evidence = E::kPartialPacket},
      {.fixture = "two_programs.ts", .kept = 1955, .evidence = E::kPartialPacket},
      {.fixture = "late_program.ts", .kept = 1955, .evidence = E::kPartialPacket},
  });
}

// Zeros from `from` of the fixture's packet bytes to the end, the size kept:
// 0 is from 8 bytes before the first packet.
struct Zeroed {
  const char* fixture;
  double from = 0;
  // The streams that must be found short; the others stay intact.
  std::set<int> short_streams;
};

TEST(CutEndsTest, ZeroedMediaIsTruncatedStreamByStream) {
  const Zeroed cases[] = {
      {.fixture = "three_streams.mkv", .short_streams = {0, 1}},
      {.fixture = "vp9.webm", .short_streams = {0}},
      {.fixture = "vp8.webm", .short_streams = {0}},
      {.fixture = "audio_71.flac", .short_streams = {0}},
      {.fixture = "chapters.mkv", .short_streams = {0, 1}},
      // A subtitle cue reaches the declared end: the audio and the video do
      // not, on their own.
      {.fixture = "three_streams.mkv", .from = 2.0 / 3, .short_streams = {0, 1}},
      {.fixture = "three_streams.mkv", .from = 1.0 / 3, .short_streams = {0, 1}},
      {.fixture = "interlaced_anamorphic.mkv", .from = 1.0 / 3, .short_streams = {0}},
  };
  TempDir dir;
  int n = 0;
  for (const Zeroed& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " zeroed from " + std::to_string(c.from));
    std::string bytes = Fixture(c.fixture);
    const int64_t first = FirstPacketPos(FixturePath(c.fixture));
    ASSERT_GT(first, 8);
    const auto size = static_cast<int64_t>(bytes.size());
    const int64_t at =
        c.from == 0 ? first - 8
                    : first + static_cast<int64_t>(static_cast<double>(size - first) * c.from);
    std::fill(bytes.begin() + at, bytes.end(), '\0');
    const Integrity v = Verify(dir.Write("zeroed" + std::to_string(n++) + c.fixture, bytes));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
    EXPECT_TRUE(Has(v, E::kShortOfDuration)) << EvidenceText(v);
    EXPECT_EQ(v.FileSize, size);
    for (const StreamIntegrity& s : v.Streams) {
      SCOPED_TRACE("stream " + std::to_string(s.Index));
      EXPECT_EQ(s.Verdict, c.short_streams.contains(s.Index) ? IntegrityVerdict::kTruncated
                                                             : IntegrityVerdict::kIntact);
    }
  }
}

// The fixture as M2TS: each 188-byte packet after a 4-byte arrival time.
std::string AsM2ts(const std::string& ts) {
  std::string out;
  for (size_t at = 0; at + 188 <= ts.size(); at += 188) {
    const auto n = static_cast<uint32_t>(at / 188 * 300);
    for (int b = 3; b >= 0; --b) out += static_cast<char>((n >> (8 * b)) & 0xff);
    out += ts.substr(at, 188);
  }
  return out;
}

// audio_stereo.mp3 without its Info frame (bytes 0-227): MPEG audio with
// no VBR header, which the demuxer reads across zeros as across junk.
std::string Mp3WithoutVbrHeader() { return Fixture("audio_stereo.mp3").substr(228); }

// A preallocated download that stopped: zeros from `from` of the fixture's
// bytes after its first packet to the end (0: from 8 bytes before it), the
// size kept. MP4's sample table lists the zeros as packets; the demuxers of
// MPEG-TS and MPEG audio skip them as junk between packets and frames, so
// the file's tail tells, from where its zeros start.
TEST(CutEndsTest, ZeroedTailIsTruncated) {
  struct Tail {
    const char* name;
    std::string bytes;
    double from = 0;
    // The zeros begin at truncated_at_byte (the file's tail), or before
    // the first packet of zeros it points to.
    bool exact = false;
  };
  const std::string ts = Fixture("mpeg2_mp2.ts");
  const Tail cases[] = {
      {.name = "faststart.mp4", .bytes = Fixture("h264_aac_faststart.mp4"), .from = 0.5},
      {.name = "faststart.mp4", .bytes = Fixture("h264_aac_faststart.mp4"), .from = 0.9},
      {.name = "fragmented.mp4", .bytes = Fixture("fragmented.mp4"), .from = 0.5},
      {.name = "fragmented.mp4", .bytes = Fixture("fragmented.mp4"), .from = 0.9},
      {.name = "fragmented.mp4", .bytes = Fixture("fragmented.mp4"), .from = 0},
      {.name = "mpeg2_mp2.ts", .bytes = ts, .from = 0.5, .exact = true},
      {.name = "mpeg2_mp2.ts", .bytes = ts, .from = 0.9, .exact = true},
      {.name = "hdr10_hevc.ts", .bytes = Fixture("hdr10_hevc.ts"), .from = 0.5, .exact = true},
      {.name = "mpeg2_mp2.m2ts", .bytes = AsM2ts(ts), .from = 0.5, .exact = true},
      {.name = "mpeg2_mp2.m2ts", .bytes = AsM2ts(ts), .from = 0.9, .exact = true},
      {.name = "noxing.mp3", .bytes = Mp3WithoutVbrHeader(), .from = 0.5, .exact = true},
      {.name = "noxing.mp3", .bytes = Mp3WithoutVbrHeader(), .from = 0.9, .exact = true},
  };
  TempDir dir;
  int n = 0;
  for (const Tail& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " zeroed from " + std::to_string(c.from));
    const std::string whole = dir.Write("whole" + std::to_string(n) + c.name, c.bytes);
    // Intact as it is: the zeros make the difference.
    const Integrity before = Verify(whole);
    EXPECT_EQ(before.Verdict, IntegrityVerdict::kIntact) << EvidenceText(before);
    const int64_t first = FirstPacketPos(whole);
    ASSERT_GE(first, c.from == 0 ? 8 : 0);
    std::string bytes = c.bytes;
    const auto size = static_cast<int64_t>(bytes.size());
    const int64_t at =
        c.from == 0 ? first - 8
                    : first + static_cast<int64_t>(static_cast<double>(size - first) * c.from);
    std::fill(bytes.begin() + at, bytes.end(), '\0');
    int64_t zeros_from = at;
    while (zeros_from > 0 && bytes[static_cast<size_t>(zeros_from - 1)] == '\0') --zeros_from;
    const Integrity v = Verify(dir.Write("zeroed" + std::to_string(n++) + c.name, bytes));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
    if (c.from != 0) {
      EXPECT_TRUE(Has(v, E::kZeroedTail)) << EvidenceText(v);
    }
    EXPECT_EQ(v.FileSize, size);
    EXPECT_TRUE(v.TruncatedAtByte.has_value()) << EvidenceText(v);
    if (!v.TruncatedAtByte) continue;
    if (c.exact) {
      EXPECT_EQ(*v.TruncatedAtByte, zeros_from);
    } else {
      EXPECT_GE(*v.TruncatedAtByte, zeros_from);
      EXPECT_LT(*v.TruncatedAtByte, size);
    }
  }
}

// Zeros that are media, not a stop: PCM's and IMA ADPCM's silence, and
// zeros short of an MPEG audio frame after the last frame are not taken
// for a zeroed tail.
TEST(CutEndsTest, ZerosThatAreMediaAreNoZeroedTail) {
  TempDir dir;
  std::string wav = Fixture("audio_mono.wav");
  std::fill(wav.begin() + static_cast<std::ptrdiff_t>(wav.size() / 2), wav.end(), '\0');
  const Integrity silent = Verify(dir.Write("silent.wav", wav));
  EXPECT_FALSE(Has(silent, E::kZeroedTail)) << EvidenceText(silent);
  EXPECT_EQ(silent.Verdict, IntegrityVerdict::kIntact) << EvidenceText(silent);
  const Integrity padded =
      Verify(dir.Write("padded.mp3", Mp3WithoutVbrHeader() + std::string(200, '\0')));
  EXPECT_FALSE(Has(padded, E::kZeroedTail)) << EvidenceText(padded);
}

// FFmpeg's MP3 decoder only logs the cut frame's "invalid new backstep -1"
// and goes on: counted, it makes the verdict damaged.
TEST(CutEndsTest, ErrorsTheDecoderOnlyLogsAreCounted) {
  TempDir dir;
  const std::string path = dir.Write("cut.mp3", Fixture("audio_stereo.mp3").substr(0, 2341));
  const Integrity v = Verify(path, VerifyLevel::kDecode);
  EXPECT_EQ(v.Verdict, IntegrityVerdict::kDamaged) << EvidenceText(v);
  EXPECT_TRUE(Has(v, E::kDecodeErrors)) << EvidenceText(v);
  ASSERT_EQ(v.Streams.size(), 1u);
  ASSERT_TRUE(v.Streams[0].Decode.has_value());
  EXPECT_GT(v.Streams[0].Decode->LoggedErrors, 0);
}

// Every offset and count a record gives lies within the cut file, over a
// sweep of cuts of files with cover art (whose picture no index lists) and
// of a fast-start MP4, whose sample table reaches past any cut.
TEST(CutEndsTest, NoOffsetOrCountTheCutFileCannotHave) {
  TempDir dir;
  for (const char* name : {"cover_art.m4a", "cover_art.mp3", "h264_aac_faststart.mp4",
                           "audio_opus_long.ogg", "three_streams.mkv", "mpeg2_mp2.ts"}) {
    const std::string whole = Fixture(name);
    const auto size = static_cast<int64_t>(whole.size());
    // Fine enough to cut a fast-start MP4 inside its first samples, whose
    // sample table then lists only entries past the end.
    constexpr int kCuts = 96;
    for (int k = 1; k < kCuts; ++k) {
      const int64_t kept = size * k / kCuts;
      SCOPED_TRACE(std::string(name) + " kept " + std::to_string(kept));
      const Integrity v =
          Verify(dir.Write(std::to_string(k) + name, whole.substr(0, static_cast<size_t>(kept))));
      EXPECT_NE(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
      if (v.FileSize) {
        EXPECT_EQ(*v.FileSize, kept);
      }
      if (v.TruncatedAtByte) {
        EXPECT_GE(*v.TruncatedAtByte, 0);
        EXPECT_LT(*v.TruncatedAtByte, kept);
      }
      if (v.FirstCorruptByte) {
        EXPECT_LT(*v.FirstCorruptByte, kept);
      }
      if (v.MissingBytes) {
        EXPECT_GT(*v.MissingBytes, 0);
        EXPECT_LE(*v.MissingBytes, size - kept);
      }
      if (v.ReadError && v.ReadError->AtByte) {
        EXPECT_LE(*v.ReadError->AtByte, kept);
      }
    }
  }
}

// Taggers append ID3v1 and APEv2 tags after the last frame of MP3 and FLAC
// files: the parser hands them out with the last frame, whose length and
// checksum must still hold. Bytes after Ogg's last page are no page.
TEST(CutEndsTest, TagsAfterTheLastFrameAreNoCut) {
  std::string id3v1 = "TAG";
  id3v1.resize(128, '\0');
  const std::string items = std::string("\4\0\0\0\0\0\0\0Year\0", 13) + "2024";
  std::string ape = "APETAGEX";
  for (const uint32_t field : {2000u, static_cast<uint32_t>(items.size() + 32), 1u, 0u}) {
    for (int b = 0; b < 4; ++b) ape += static_cast<char>((field >> (8 * b)) & 0xff);
  }
  ape.resize(32, '\0');
  struct Tagged {
    const char* fixture;
    std::string after;
  };
  const Tagged cases[] = {
      {.fixture = "audio_71.flac", .after = id3v1},
      {.fixture = "audio_71.flac", .after = items + ape},
      {.fixture = "audio_stereo.mp3", .after = id3v1},
      {.fixture = "audio_stereo.mp3", .after = items + ape + id3v1},
  };
  TempDir dir;
  int n = 0;
  for (const Tagged& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " with " + std::to_string(c.after.size()) + " bytes");
    const Integrity v =
        Verify(dir.Write("tagged" + std::to_string(n++) + c.fixture, Fixture(c.fixture) + c.after));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
  }
  const Integrity ogg = Verify(dir.Write("junk.ogg", Fixture("audio_opus_long.ogg") + "\0\0\0\0"));
  EXPECT_FALSE(Has(ogg, E::kPartialFrame)) << EvidenceText(ogg);
  EXPECT_FALSE(Has(ogg, E::kNoEndOfStream)) << EvidenceText(ogg);
}

bool Succeeds(const std::string& command) {
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "did not run: " << command;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One second of tone written by Debian's ffmpeg with `codec` into `name`.
std::optional<std::string> MakeTone(const TempDir& dir, const std::string& name,
                                    const std::string& codec) {
  const std::string path = dir.Join(name);
  if (!Succeeds("ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i "
                "sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -map_metadata -1 "
                "-fflags +bitexact -flags:a +bitexact -strict -2 -c:a " +
                codec + " '" + path + "'")) {
    return std::nullopt;
  }
  return reelsift::testing::ReadFile(path);
}

// The start of the last packet FFmpeg reads from `path`.
int64_t LastPacketPos(const std::string& path) {
  AVFormatContext* ctx = nullptr;
  if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return -1;
  int64_t pos = -1;
  AVPacket* pkt = av_packet_alloc();
  if (pkt != nullptr && avformat_find_stream_info(ctx, nullptr) >= 0) {
    while (av_read_frame(ctx, pkt) >= 0) {
      pos = pkt->pos;
      av_packet_unref(pkt);
    }
  }
  av_packet_free(&pkt);
  avformat_close_input(&ctx);
  return pos;
}

// A raw ADTS stream zeroed from the middle of a frame: the parser hands out
// that frame reaching into the zeros, and resyncs over the rest of them
// without a packet; the zeros after the frame are the tail.
TEST(CutEndsTest, ZeroedTailOfARawAdtsStreamIsTruncated) {
  TempDir dir;
  const std::optional<std::string> whole = MakeTone(dir, "tone.aac", "aac");
  if (!whole) GTEST_SKIP() << "no AAC encoder in this ffmpeg";
  for (double from : {0.5, 0.9}) {
    SCOPED_TRACE(from);
    std::string bytes = *whole;
    const auto at = static_cast<size_t>(static_cast<double>(bytes.size()) * from);
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end(), '\0');
    const Integrity v = Verify(dir.Write("zeroed.aac", bytes));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
    EXPECT_TRUE(Has(v, E::kZeroedTail)) << EvidenceText(v);
  }
}

// Raw ADTS, AC-3, E-AC-3 and DTS streams: the demuxer's parser hands out
// the bytes left after a cut as a last frame, and FFmpeg says nothing. The
// frame's header gives its length (a cut inside the header, after the sync
// word, leaves it short too). A cut between frames leaves no trace, nor
// one in the first 8 bytes of an ADTS frame: its parser hands out no fewer.
TEST(CutEndsTest, RawAudioFramesCutAnywhereAreTruncated) {
  struct Raw {
    const char* name;
    const char* codec;
    int64_t header;  // the first cut into the last frame that is found
  };
  const Raw cases[] = {
      {.name = "tone.aac", .codec = "aac", .header = 8},
      {.name = "tone.ac3", .codec = "ac3", .header = 3},
      {.name = "tone.eac3", .codec = "eac3", .header = 3},
      {.name = "tone.dts", .codec = "dca", .header = 5},
  };
  TempDir dir;
  for (const Raw& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> whole = MakeTone(dir, c.name, c.codec);
    ASSERT_TRUE(whole.has_value());
    const auto size = static_cast<int64_t>(whole->size());
    const Integrity intact = Verify(dir.Join(c.name));
    EXPECT_EQ(intact.Verdict, IntegrityVerdict::kIntact) << EvidenceText(intact);
    const int64_t last = LastPacketPos(dir.Join(c.name));
    ASSERT_GT(last, 0);
    // Inside the last frame's header, and inside its payload.
    std::vector<int64_t> kept = {last + c.header, last + c.header + 1, size - 1};
    for (const int percent : {25, 50, 75, 95, 99}) kept.push_back(size * percent / 100 + 3);
    for (const int64_t k : kept) {
      SCOPED_TRACE("kept " + std::to_string(k));
      const std::string path =
          dir.Write("cut_" + std::to_string(k) + c.name, whole->substr(0, static_cast<size_t>(k)));
      const Integrity v = Verify(path);
      EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
      EXPECT_TRUE(Has(v, E::kPartialFrame)) << EvidenceText(v);
      ASSERT_TRUE(v.TruncatedAtByte.has_value());
      EXPECT_LT(*v.TruncatedAtByte, k);
      if (k == size - 1 || (k > last && k <= last + c.header + 1)) {
        EXPECT_EQ(v.TruncatedAtByte, last);
      }
    }
  }
}

// AIFF's FORM and SSND chunks and AU's data size declare the file's size:
// a cut anywhere, the last 1% included, is missing bytes. An AU written
// where it could not seek back leaves the size all ones: no evidence.
TEST(CutEndsTest, AiffAndAuShortOfTheirDeclaredSizesAreTruncated) {
  struct Pcm {
    const char* name;
    const char* codec;
  };
  const Pcm cases[] = {
      {.name = "tone.aiff", .codec = "pcm_s16be"},
      {.name = "tone.au", .codec = "pcm_s16be"},
  };
  TempDir dir;
  for (const Pcm& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> whole = MakeTone(dir, c.name, c.codec);
    ASSERT_TRUE(whole.has_value());
    const auto size = static_cast<int64_t>(whole->size());
    const Integrity intact = Verify(dir.Join(c.name));
    EXPECT_EQ(intact.Verdict, IntegrityVerdict::kIntact) << EvidenceText(intact);
    EXPECT_EQ(intact.DeclaredSize, size);
    for (const int64_t k : {size / 4, size / 2, size * 99 / 100, size - 2}) {
      SCOPED_TRACE("kept " + std::to_string(k));
      const Integrity v = Verify(
          dir.Write("cut_" + std::to_string(k) + c.name, whole->substr(0, static_cast<size_t>(k))));
      EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
      EXPECT_TRUE(Has(v, E::kDeclaredPastEnd)) << EvidenceText(v);
      EXPECT_EQ(v.MissingBytes, size - k);
    }
  }
  std::optional<std::string> au = reelsift::testing::ReadFile(dir.Join("tone.au"));
  ASSERT_TRUE(au.has_value());
  std::string unknown = au->substr(0, au->size() / 2);
  std::fill(unknown.begin() + 8, unknown.begin() + 12, '\xff');
  const Integrity v = Verify(dir.Write("unknown.au", unknown));
  EXPECT_FALSE(Has(v, E::kDeclaredPastEnd)) << EvidenceText(v);
  EXPECT_FALSE(v.MissingBytes.has_value());
}

// The other direction: every media fixture is intact at every level, with
// no evidence, the new end checks included.
TEST(CutEndsTest, EveryIntactFixtureIsIntactAtEveryLevel) {
  const std::set<std::string> not_media = {"garbage.bin", "truncated.mp4", "no_streams.ffmeta"};
  const std::set<std::string> recipes = {".sh", ".py", ".md"};
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(reelsift::testing::TestDataDir())) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || not_media.contains(name) ||
        recipes.contains(entry.path().extension().string())) {
      continue;
    }
    for (const VerifyLevel level :
         {VerifyLevel::kStructure, VerifyLevel::kPayload, VerifyLevel::kDecode}) {
      SCOPED_TRACE(name + " at " + std::string(VerifyLevelName(level)));
      const Integrity v = Verify(entry.path().string(), level);
      EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
      EXPECT_TRUE(v.Evidence.empty()) << EvidenceText(v);
      EXPECT_FALSE(v.MissingBytes.has_value());
      for (const StreamIntegrity& s : v.Streams) {
        EXPECT_EQ(s.Verdict, IntegrityVerdict::kIntact) << "stream " << s.Index;
        if (s.Decode) {
          EXPECT_EQ(s.Decode->LoggedErrors, 0) << "stream " << s.Index;
        }
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

}  // namespace
}  // namespace reelsift::stream
