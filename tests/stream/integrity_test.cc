// The structural verdict on fixtures as they are and cut short at the
// header, the middle and inside the last packet.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/stream/declared_size.h"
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

// The verdict on `path` as the scan's worker reaches it.
using test::Has;

// Asks for the structure level only; payload hashes and decoding go through VerifyPayload and
// VerifyDecode further down, which call ProbeInput themselves.
Integrity Verify(const std::string& path) { return test::VerifyAt(path, VerifyLevel::kStructure); }

// Streamed into assertions, so a wrong verdict fails with the names of the evidence behind it.
std::string EvidenceText(const Integrity& v) { return test::EvidenceNames(v); }

TEST(IntegrityTest, IntactFixturesAreIntact) {
  for (const char* name : {"h264_aac.mp4",       "h264_aac_faststart.mp4",
                           "fragmented.mp4",     "fragmented_sidx.mp4",
                           "open_gop.mp4",       "vfr.mp4",
                           "side_data.mp4",      "data_stream.mp4",
                           "bframes.mov",        "audio_51_back.m4a",
                           "three_streams.mkv",  "chapters.mkv",
                           "attachment.mkv",     "interlaced_anamorphic.mkv",
                           "vp9.webm",           "mpeg2_mp2.ts",
                           "two_programs.ts",    "audio_stereo.mp3",
                           "cover_art.mp3",      "vbr_estimated.mp3",
                           "adts_estimated.aac", "audio_71.flac",
                           "audio_quad.flac",    "audio_51_side.flac",
                           "audio_vorbis.ogg",   "audio_opus.ogg",
                           "audio_mono.wav",     "mjpeg.avi"}) {
    SCOPED_TRACE(name);
    const Integrity v = Verify(FixturePath(name));
    // An intact verdict has to come with nothing to explain: no evidence, and MissingBytes unset
    // rather than zero.
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    EXPECT_TRUE(v.Evidence.empty());
    EXPECT_FALSE(v.MissingBytes.has_value());
    EXPECT_EQ(v.CorruptPackets, 0);
  }
}

TEST(IntegrityTest, GarbageIsUnreadableAndTheShippedCutFileTruncated) {
  // Bytes of no known format must not pass for a cut file: truncation needs some sign that more
  // was there, such as the box size reaching past the end of truncated.mp4.
  EXPECT_EQ(Verify(FixturePath("garbage.bin")).Verdict, IntegrityVerdict::kUnreadable);
  const Integrity cut = Verify(FixturePath("truncated.mp4"));
  EXPECT_EQ(cut.Verdict, IntegrityVerdict::kTruncated);
  EXPECT_TRUE(Has(cut, IntegrityEvidence::kDeclaredPastEnd));
}

// Where a fixture is cut: its first bytes, half of it, or all but its last
// bytes (inside the last packet or the last element).
enum class Cut { kHeader, kMiddle, kLastPacket };

// The two flags are not symmetric. With missing_is_cut false the test makes no claim about the
// exact number of missing bytes, while has_time false requires that no time is reported. A new row
// must therefore set has_time correctly, not merely leave it out when unsure.
struct CutCase {
  const char* fixture;
  Cut cut;
  // One fact the verdict must rest on.
  IntegrityEvidence evidence;
  // The container's structure reaches to the original end, so the missing
  // bytes are exactly those cut off.
  bool missing_is_cut = false;
  // The time of the cut lies inside the file's span, so it is reported.
  bool has_time = false;
};

// Kept returns this without looking at the size, so a fixture used with kHeader must be longer
// than 300 bytes; a shorter one would be written whole and fail the FileSize check.
constexpr int64_t kHeaderBytes = 300;
constexpr int64_t kLastBytes = 20;

// For a file of 1001 bytes the three cuts keep 300, 500 (the division rounds down) and 981 bytes,
// so 701, 501 and 20 are missing.
int64_t Kept(int64_t size, Cut cut) {
  switch (cut) {
    case Cut::kHeader: return kHeaderBytes;
    case Cut::kMiddle: return size / 2;
    case Cut::kLastPacket: return size - kLastBytes;
  }
  // The enumerators all return above; a value outside the enum would leave the file uncut.
  return size;
}

TEST(IntegrityTest, CutFilesAreTruncatedWithWhereTheyStop) {
  using E = IntegrityEvidence;
  // Whether missing_is_cut holds depends on how far the surviving structure reaches. In
  // h264_aac.mp4 the last cut leaves the start of the moov, whose size runs to the original end;
  // an earlier cut shows only the boxes before it. A fragment likewise declares itself and not the
  // ones that follow. Transport streams, Ogg and FLAC store no overall byte size, so their rows
  // make no claim. Has looks for the named evidence among whatever else was found, so extra
  // evidence does not fail a row.
  const CutCase cases[] = {
      // moov at the end: any cut loses it and the open fails, but the box
      // sizes still tell.
      {.fixture = "h264_aac.mp4", .cut = Cut::kHeader, .evidence = E::kDeclaredPastEnd},
      {.fixture = "h264_aac.mp4", .cut = Cut::kMiddle, .evidence = E::kDeclaredPastEnd},
      {.fixture = "h264_aac.mp4",
       .cut = Cut::kLastPacket,
       .evidence = E::kDeclaredPastEnd,
       .missing_is_cut = true},
      {.fixture = "h264_aac_faststart.mp4", .cut = Cut::kHeader, .evidence = E::kDeclaredPastEnd},
      {.fixture = "h264_aac_faststart.mp4",
       .cut = Cut::kMiddle,
       .evidence = E::kIndexPastEnd,
       .missing_is_cut = true,
       .has_time = true},
      {.fixture = "h264_aac_faststart.mp4",
       .cut = Cut::kLastPacket,
       .evidence = E::kCutPacket,
       .missing_is_cut = true,
       .has_time = true},
      {.fixture = "fragmented.mp4", .cut = Cut::kHeader, .evidence = E::kDeclaredPastEnd},
      {.fixture = "fragmented.mp4",
       .cut = Cut::kMiddle,
       .evidence = E::kIndexPastEnd,
       .has_time = true},
      {.fixture = "fragmented.mp4",
       .cut = Cut::kLastPacket,
       .evidence = E::kDeclaredPastEnd,
       .missing_is_cut = true},
      {.fixture = "three_streams.mkv",
       .cut = Cut::kHeader,
       .evidence = E::kDeclaredPastEnd,
       .missing_is_cut = true},
      {.fixture = "three_streams.mkv",
       .cut = Cut::kMiddle,
       .evidence = E::kShortOfDuration,
       .missing_is_cut = true,
       .has_time = true},
      {.fixture = "three_streams.mkv",
       .cut = Cut::kLastPacket,
       .evidence = E::kDeclaredPastEnd,
       .missing_is_cut = true},
      {.fixture = "vp9.webm",
       .cut = Cut::kHeader,
       .evidence = E::kDeclaredPastEnd,
       .missing_is_cut = true},
      {.fixture = "vp9.webm",
       .cut = Cut::kMiddle,
       .evidence = E::kShortOfDuration,
       .missing_is_cut = true,
       .has_time = true},
      {.fixture = "vp9.webm",
       .cut = Cut::kLastPacket,
       .evidence = E::kDeclaredPastEnd,
       .missing_is_cut = true},
      {.fixture = "mpeg2_mp2.ts", .cut = Cut::kHeader, .evidence = E::kEndWhileOpening},
      {.fixture = "mpeg2_mp2.ts", .cut = Cut::kMiddle, .evidence = E::kPartialPacket},
      {.fixture = "mpeg2_mp2.ts",
       .cut = Cut::kLastPacket,
       .evidence = E::kCutPacket,
       .has_time = true},
      {.fixture = "audio_stereo.mp3",
       .cut = Cut::kMiddle,
       .evidence = E::kShortOfDuration,
       .has_time = true},
      {.fixture = "audio_71.flac", .cut = Cut::kHeader, .evidence = E::kEndWhileOpening},
      {.fixture = "audio_71.flac", .cut = Cut::kMiddle, .evidence = E::kEndWhileOpening},
      {.fixture = "audio_vorbis.ogg", .cut = Cut::kHeader, .evidence = E::kEndWhileOpening},
      {.fixture = "audio_vorbis.ogg", .cut = Cut::kMiddle, .evidence = E::kEndWhileOpening},
      {.fixture = "audio_vorbis.ogg", .cut = Cut::kLastPacket, .evidence = E::kEndWhileOpening},
      {.fixture = "audio_mono.wav",
       .cut = Cut::kHeader,
       .evidence = E::kCutPacket,
       .missing_is_cut = true,
       .has_time = true},
      {.fixture = "audio_mono.wav",
       .cut = Cut::kMiddle,
       .evidence = E::kCutPacket,
       .missing_is_cut = true,
       .has_time = true},
      {.fixture = "audio_mono.wav",
       .cut = Cut::kLastPacket,
       .evidence = E::kCutPacket,
       .missing_is_cut = true,
       .has_time = true},
  };
  TempDir dir;
  for (const CutCase& c : cases) {
    // The trace gives the cut as its enumerator's number: 0 for the header, 1 for the middle, 2
    // for the last packet.
    SCOPED_TRACE(std::string(c.fixture) + " cut " + std::to_string(static_cast<int>(c.cut)));
    std::optional<std::string> whole = reelsift::testing::ReadFile(FixturePath(c.fixture));
    ASSERT_TRUE(whole.has_value());
    const auto size = static_cast<int64_t>(whole->size());
    const int64_t kept = Kept(size, c.cut);
    // The prefix goes in front so that the fixture's extension survives, since FFmpeg weighs the
    // extension when it picks a demuxer.
    const std::string path =
        dir.Write(std::string("cut_") + c.fixture, whole->substr(0, static_cast<size_t>(kept)));
    const Integrity v = Verify(path);
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kTruncated) << EvidenceText(v);
    EXPECT_TRUE(Has(v, c.evidence)) << EvidenceText(v);
    EXPECT_EQ(v.FileSize, kept);
    // Comparing the optional with a number also fails when it is empty, so this demands that the
    // count is reported. A 5000-byte file cut by 20 must give 20 missing and 5000 declared.
    if (c.missing_is_cut) {
      EXPECT_EQ(v.MissingBytes, size - kept);
      EXPECT_EQ(v.DeclaredSize, size);
    }
    // Checked for rows without missing_is_cut too: a count may be absent or too low to cover the
    // whole cut, but a reported one is never zero or negative.
    if (v.MissingBytes) {
      EXPECT_GT(*v.MissingBytes, 0);
    }
    // The position is an offset into the bytes that remain, so the end of the file itself is
    // already out of range.
    if (v.TruncatedAtByte) {
      EXPECT_LT(*v.TruncatedAtByte, kept);
    }
    EXPECT_EQ(v.TruncatedAtMicroseconds.has_value(), c.has_time);
    // Either time can be absent on its own. When both are known, the cut must fall strictly before
    // the declared end, or nothing would be missing in time.
    if (v.TruncatedAtMicroseconds && v.DeclaredEndMicroseconds) {
      EXPECT_LT(*v.TruncatedAtMicroseconds, *v.DeclaredEndMicroseconds);
    }
  }
}

// A transport packet dropped from the middle breaks the continuity count:
// the demuxer flags the packet it was part of, before the end.
TEST(IntegrityTest, ADroppedTransportPacketIsDamageWithItsPosition) {
  std::optional<std::string> whole = reelsift::testing::ReadFile(FixturePath("mpeg2_mp2.ts"));
  ASSERT_TRUE(whole.has_value());
  // Transport packets are 188 bytes, so this is the start of the packet with index 60, byte 11280.
  // Removing exactly one packet keeps the later ones aligned and the length a whole number of
  // packets; a cut of any other length would look like lost sync or a partial packet instead.
  constexpr size_t kAt = 188 * 60;
  TempDir dir;
  const std::string path =
      dir.Write("dropped.ts", whole->substr(0, kAt) + whole->substr(kAt + 188));
  const Integrity v = Verify(path);
  EXPECT_EQ(v.Verdict, IntegrityVerdict::kDamaged);
  EXPECT_TRUE(Has(v, IntegrityEvidence::kCorruptPackets));
  EXPECT_GT(v.CorruptPackets, 0);
  ASSERT_TRUE(v.FirstCorruptByte.has_value());
  // The flagged packet is the one that was being assembled when the gap came, so it starts at or
  // before the gap.
  EXPECT_LE(*v.FirstCorruptByte, static_cast<int64_t>(kAt));
  EXPECT_TRUE(v.FirstCorruptMicroseconds.has_value());
  // The dropped packet belonged to a single stream, so one damaged stream is enough and the others
  // may stay intact.
  const bool a_stream_damaged =
      std::any_of(v.Streams.begin(), v.Streams.end(), [](const StreamIntegrity& s) {
        return s.Verdict == IntegrityVerdict::kDamaged && s.CorruptPackets > 0;
      });
  EXPECT_TRUE(a_stream_damaged);
}

// Uses EXPECT because gtest's fatal assertions cannot be used in a function that returns a value.
// After a failed probe, or one without a verdict, the caller gets a default Integrity and goes on,
// so tests should assert on a field before they dereference or index it.
Integrity VerifyPayload(const std::string& path) {
  base::Result<Probe> probe = ProbeInput(
      path, ProbeOptions{.LocalOnly = true, .Frames = true, .Verify = VerifyLevel::kPayload});
  EXPECT_TRUE(probe.ok());
  if (!probe.ok() || !probe->Verify) return Integrity{};
  return *probe->Verify;
}

// Keeps the streams' order and keeps absent hashes as empty optionals, so comparing two results
// also notices a hash that appears or disappears.
std::vector<std::optional<std::string>> StreamHashes(const Integrity& v) {
  std::vector<std::optional<std::string>> out;
  for (const StreamIntegrity& s : v.Streams) out.push_back(s.PayloadHash);
  return out;
}

// Tags rewritten in place keep every hash; a byte of the coded media
// changed changes the file's.
TEST(IntegrityTest, PayloadHashIgnoresTagsAndSeesTheMedia) {
  struct Case {
    const char* fixture;
    const char* tag;  // text inside a tag, retagged by changing its first byte
    double flip_at;   // where a payload byte is flipped, as a share of the size
  };
  // The flips must land in coded media, not in headers or an index. h264_aac.mp4 has its index at
  // the end, hence the midpoint instead of three quarters.
  const Case cases[] = {
      {.fixture = "cover_art.mp3", .tag = "Tone", .flip_at = 0.75},
      {.fixture = "audio_71.flac", .tag = "ffmpeg", .flip_at = 0.75},
      {.fixture = "three_streams.mkv", .tag = "Lavf", .flip_at = 0.75},
      {.fixture = "h264_aac.mp4", .tag = "Lavc", .flip_at = 0.5},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::optional<std::string> whole = reelsift::testing::ReadFile(FixturePath(c.fixture));
    ASSERT_TRUE(whole.has_value());
    const Integrity original = VerifyPayload(FixturePath(c.fixture));
    ASSERT_TRUE(original.PayloadHash.has_value());
    EXPECT_EQ(original.PayloadHash->size(), 32u);
    EXPECT_EQ(original.Verdict, IntegrityVerdict::kIntact);

    std::string retagged = *whole;
    const size_t at = retagged.find(c.tag);
    ASSERT_NE(at, std::string::npos);
    // Flipping bit 0x20 swaps the case of an ASCII letter, so "Tone" becomes "tone". The length
    // stays the same, which keeps sizes and offsets stored in the container valid; inserting or
    // removing text would break them.
    retagged[at] = static_cast<char>(retagged[at] ^ 0x20);
    const Integrity tags = VerifyPayload(dir.Write(std::string("tags_") + c.fixture, retagged));
    // The original hash was asserted present above, so equality also means the retagged file still
    // has one.
    EXPECT_EQ(tags.PayloadHash, original.PayloadHash);
    EXPECT_EQ(StreamHashes(tags), StreamHashes(original));

    std::string flipped = *whole;
    // At a share of 0.75 an 8000-byte file is changed at byte 6000. XOR with 0xff inverts the
    // whole byte, so it differs whatever its value was.
    const auto flip = static_cast<size_t>(static_cast<double>(flipped.size()) * c.flip_at);
    flipped[flip] = static_cast<char>(flipped[flip] ^ 0xff);
    const Integrity media = VerifyPayload(dir.Write(std::string("flip_") + c.fixture, flipped));
    EXPECT_NE(media.PayloadHash, original.PayloadHash);
  }
}

// Cover art is a stream of its own: a new picture changes its hash but not
// the file's, which stands for the media.
TEST(IntegrityTest, NewCoverArtKeepsTheMediaHash) {
  std::optional<std::string> whole = reelsift::testing::ReadFile(FixturePath("cover_art.mp3"));
  ASSERT_TRUE(whole.has_value());
  const Integrity original = VerifyPayload(FixturePath("cover_art.mp3"));
  std::string art = *whole;
  const size_t png = art.find("IHDR");
  ASSERT_NE(png, std::string::npos);
  // Counting from the chunk type, IHDR has 4 bytes of type, 13 of data and 4 of CRC, so offset 20
  // is the last CRC byte. The picture's bytes change while its dimensions, format and length do
  // not.
  art[png + 20] = static_cast<char>(art[png + 20] ^ 0x01);
  TempDir dir;
  const Integrity changed = VerifyPayload(dir.Write("art.mp3", art));
  EXPECT_EQ(changed.PayloadHash, original.PayloadHash);
  // Guards the indexing below, and shows that the changed picture is still exposed as a stream.
  ASSERT_EQ(changed.Streams.size(), 2u);
  EXPECT_EQ(changed.Streams[0].PayloadHash, original.Streams[0].PayloadHash);  // audio
  EXPECT_NE(changed.Streams[1].PayloadHash, original.Streams[1].PayloadHash);  // the picture
}

TEST(IntegrityTest, FlacReportsItsStreamInfoMd5) {
  const Integrity v = VerifyPayload(FixturePath("audio_71.flac"));
  ASSERT_EQ(v.Streams.size(), 1u);
  ASSERT_TRUE(v.Streams[0].StoredMd5.has_value());
  // STREAMINFO holds the MD5 as 16 bytes; as hex text that is 32 characters.
  EXPECT_EQ(v.Streams[0].StoredMd5->size(), 32u);
  // MP3 has no such field, and its absence must show as an unset value, not as an empty or zero
  // digest.
  EXPECT_FALSE(VerifyPayload(FixturePath("audio_stereo.mp3")).Streams[0].StoredMd5.has_value());
}

// Same contract as VerifyPayload, one level deeper: this level also fills the per-stream Decode
// results that the tests below read.
Integrity VerifyDecode(const std::string& path) {
  base::Result<Probe> probe = ProbeInput(
      path, ProbeOptions{.LocalOnly = true, .Frames = true, .Verify = VerifyLevel::kDecode});
  EXPECT_TRUE(probe.ok());
  if (!probe.ok() || !probe->Verify) return Integrity{};
  return *probe->Verify;
}

TEST(IntegrityTest, CleanFixturesDecodeWithoutErrors) {
  for (const char* name : {"h264_aac.mp4", "fragmented.mp4", "three_streams.mkv", "vp9.webm",
                           "mpeg2_mp2.ts", "audio_stereo.mp3", "audio_71.flac", "audio_quad.flac",
                           "audio_vorbis.ogg", "audio_opus.ogg", "audio_mono.wav", "mjpeg.avi"}) {
    SCOPED_TRACE(name);
    const Integrity v = VerifyDecode(FixturePath(name));
    EXPECT_EQ(v.Verdict, IntegrityVerdict::kIntact) << EvidenceText(v);
    for (const StreamIntegrity& s : v.Streams) {
      // Not every stream need have a decode result; those without one are passed over rather than
      // counted as failures.
      if (!s.Decode) continue;
      EXPECT_TRUE(s.Decode->Decoded);
      EXPECT_EQ(s.Decode->Errors, 0);
      EXPECT_EQ(s.Decode->CorruptFrames, 0);
      // Zero errors would also be the result of a decoder that put out nothing, so some frames are
      // required.
      EXPECT_GT(s.Decode->FramesOut, 0);
      // Applies only to streams that carry a digest to compare with, such as those of the FLAC
      // fixtures.
      if (s.StoredMd5) {
        EXPECT_EQ(s.Decode->Md5Matches, true);
      }
    }
  }
}

// Whether Debian's flac finds the file's audio as its STREAMINFO MD5 says.
bool FlacTestPasses(const std::string& path) {
  // The -t option decodes without writing output and -s keeps it quiet. The path is put in single
  // quotes for the shell, so it must not contain one itself.
  const std::string command = "flac -t -s '" + path + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  // The shell exits with 127 when it cannot find a command. Without this check a machine lacking
  // flac would look like one where the file failed its test.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 127) << "flac did not run";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Bytes changed at several places in a FLAC file: the decode check's MD5
// verdict is flac's, whether the change reached the audio or not.
TEST(IntegrityTest, FlacMd5CheckAgreesWithFlac) {
  std::optional<std::string> whole = reelsift::testing::ReadFile(FixturePath("audio_71.flac"));
  ASSERT_TRUE(whole.has_value());
  // The unchanged file must pass first, or a failure after a change would prove nothing.
  EXPECT_TRUE(FlacTestPasses(FixturePath("audio_71.flac")));
  TempDir dir;
  bool some_fail = false;
  for (double at : {0.3, 0.5, 0.6, 0.75, 0.9}) {
    SCOPED_TRACE(at);
    // Starts from the untouched bytes on each round, so the changes do not add up. For a
    // 10000-byte file a share of 0.5 alters bytes 5000 to 5003.
    std::string bytes = *whole;
    const auto i = static_cast<size_t>(static_cast<double>(bytes.size()) * at);
    for (size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<char>(bytes[i + k] ^ 0x5a);
    const std::string path = dir.Write("changed.flac", bytes);
    const bool flac_passes = FlacTestPasses(path);
    some_fail = some_fail || !flac_passes;
    const Integrity v = VerifyDecode(path);
    ASSERT_EQ(v.Streams.size(), 1u);
    ASSERT_TRUE(v.Streams[0].Decode.has_value());
    // Agreement is required in both directions: a change that flac does not object to must leave
    // the digest matching, and one it rejects must not.
    EXPECT_EQ(v.Streams[0].Decode->Md5Matches, flac_passes);
    EXPECT_EQ(v.Verdict == IntegrityVerdict::kIntact, flac_passes) << EvidenceText(v);
  }
  // If flac accepted each changed file, the comparisons above would hold without a mismatch ever
  // being tested.
  EXPECT_TRUE(some_fail);  // the cases reach the audio at all
}

// The top-level structure read by hand: sizes that leave the end open or
// cannot be a box's give no declared size; a huge one is what it declares.
TEST(IntegrityTest, DeclaredSizeOfHandMadeHeads) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<int64_t> declared;
  };
  // The lengths are passed explicitly because a string built from a plain literal would stop at
  // the first zero byte. The RIFF size is little-endian and leaves out its own 8-byte header: 16 +
  // 8 = 24 declared, though only 12 bytes are written.
  const std::string riff = std::string("RIFF") + std::string("\x10\x00\x00\x00", 4) + "WAVE";
  const std::string riff_open = std::string("RIFF") + std::string("\xff\xff\xff\xff", 4) + "WAVE";
  // A box size of 0 means that the box runs to the end of the file, so it says nothing about where
  // that end should be.
  const std::string box_to_end = std::string("\x00\x00\x00\x00", 4) + "mdat" + "xxxx";
  // A box's size includes its 8-byte header, so 4 cannot be valid.
  const std::string box_too_small = std::string("\x00\x00\x00\x04", 4) + "ftyp" + "xxxx";
  // A size of 1 means that the real size follows the type as a 64-bit number. This one is the
  // largest int64_t, and as the box starts at byte 0, its end still fits without overflow.
  const std::string box_huge = std::string("\x00\x00\x00\x01", 4) + "mdat" +
                               std::string("\x7f\xff\xff\xff\xff\xff\xff\xff", 8);
  // EBML header of 0 bytes, then a segment of unknown size.
  const std::string ebml_open =
      std::string("\x1a\x45\xdf\xa3\x80\x18\x53\x80\x67\x01\xff\xff\xff\xff\xff\xff\xff", 17);
  // The EBML header takes 4 bytes of ID and a size byte 0x80, meaning 0; the segment takes 4 bytes
  // of ID and 0x88, meaning 8. The content starts at byte 10, so 10 + 8 = 18 is declared. In the
  // open variant above, the 8-byte size has all its value bits set, which is EBML's mark for
  // unknown.
  const std::string ebml = std::string("\x1a\x45\xdf\xa3\x80\x18\x53\x80\x67\x88", 10);
  const Case cases[] = {
      {.name = "riff", .bytes = riff, .declared = 24},
      {.name = "riff of open size", .bytes = riff_open, .declared = std::nullopt},
      {.name = "box to the end", .bytes = box_to_end, .declared = std::nullopt},
      {.name = "box smaller than its header", .bytes = box_too_small, .declared = std::nullopt},
      {.name = "box past int64", .bytes = box_huge, .declared = INT64_C(0x7fffffffffffffff)},
      {.name = "segment of unknown size", .bytes = ebml_open, .declared = std::nullopt},
      {.name = "segment", .bytes = ebml, .declared = 18},
      {.name = "other", .bytes = "ID3\x04", .declared = std::nullopt},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name has no extension, so the format has to be recognised from the bytes alone.
    std::optional<DeclaredSize> got = ReadDeclaredSize(dir.Write("head", c.bytes));
    // The outer optional says whether the file could be read and Declared whether it names a size;
    // a readable file without a usable size still gives a result with its actual length.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->FileSize, static_cast<int64_t>(c.bytes.size()));
    EXPECT_EQ(got->Declared, c.declared);
  }
  EXPECT_FALSE(ReadDeclaredSize(dir.Join("missing")).has_value());
}

}  // namespace
}  // namespace reelsift::stream
