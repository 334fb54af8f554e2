// The header facts of the fixtures made for them (HDR10 from libx265 in
// three containers, HDR10+ and Dolby Vision inserted by the project's
// generator, Dolby and DTS audio from FFmpeg's encoders), the same with a
// frame pass before them, and through the stream reader's bridge.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "reelsift/stream/probe.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/memory_byte_source.h"

namespace reelsift::stream {
namespace {

using reelsift::testing::FixturePath;

struct Want {
  std::vector<std::string> formats = {};
  std::optional<HeaderSource> static_source = std::nullopt;
  std::optional<std::string> hdr_plus_profile = std::nullopt;
  std::optional<std::string> dv_codec = std::nullopt;
  std::optional<std::string> commercial = std::nullopt;
  bool x265 = false;
};

struct Case {
  const char* file;
  size_t stream;
  Want want;
};

const Case kCases[] = {
    {"hdr10_hevc.mkv",
     0,
     {.formats = {"hdr10"},
      .static_source = HeaderSource::kCodecConfiguration,
      .commercial = "HDR10",
      .x265 = true}},
    {"hdr10_hevc.mp4",
     0,
     {.formats = {"hdr10"},
      .static_source = HeaderSource::kCodecConfiguration,
      .commercial = "HDR10",
      .x265 = true}},
    // TS carries no configuration record, and the raw HEVC the generator
    // remuxes none with SEI in it: the SEI of the first packet.
    {"hdr10_hevc.ts",
     0,
     {.formats = {"hdr10"},
      .static_source = HeaderSource::kBitstream,
      .commercial = "HDR10",
      .x265 = true}},
    {"hdr10plus_hevc.mkv",
     0,
     {.formats = {"hdr10_plus", "hdr10"},
      .static_source = HeaderSource::kBitstream,
      .hdr_plus_profile = "B",
      .commercial = "HDR10+",
      .x265 = true}},
    {"dovi_hevc.mp4",
     0,
     {.formats = {"dolby_vision", "hdr10"},
      .static_source = HeaderSource::kBitstream,
      .dv_codec = "dvh1.08.01",
      .commercial = "Dolby Vision Profile 8.1",
      .x265 = true}},
    {"dolby_dts.mkv", 0, {.commercial = "Dolby Digital"}},
    {"dolby_dts.mkv", 1, {.commercial = "Dolby Digital Plus"}},
    {"dolby_dts.mkv", 2, {.commercial = "Dolby TrueHD"}},
    {"dolby_dts.mkv", 3, {.commercial = "DTS"}},
    // x264's settings, no HDR; FFmpeg's AAC encoder writes LC.
    {"h264_aac.mp4", 1, {}},
    // Container side data (mdcv, clli) on an SDR transfer: no HDR format.
    {"side_data.mp4", 0, {.static_source = HeaderSource::kContainer}},
    {"interlaced_anamorphic.mkv", 0, {.formats = {"pq"}}},
};

void ExpectFacts(const HeaderFacts& got, const Want& want) {
  EXPECT_EQ(got.HdrFormats, want.formats);
  EXPECT_EQ(got.CommercialName, want.commercial);
  if (want.static_source) {
    ASSERT_TRUE(got.Mastering);
    EXPECT_EQ(got.Mastering->Source, *want.static_source);
    ASSERT_TRUE(got.LightLevel);
    EXPECT_EQ(got.LightLevel->Source, *want.static_source);
    EXPECT_EQ(got.LightLevel->MaxCll, 1000);
    EXPECT_EQ(got.LightLevel->MaxFall, 400);
    ASSERT_TRUE(got.Mastering->Light);
    EXPECT_EQ(got.Mastering->Light->Max.num * 10000 / got.Mastering->Light->Max.den, 10000000);
  } else {
    EXPECT_FALSE(got.Mastering);
    EXPECT_FALSE(got.LightLevel);
  }
  EXPECT_EQ(got.HdrPlus.has_value(), want.hdr_plus_profile.has_value());
  if (got.HdrPlus) {
    EXPECT_EQ(got.HdrPlus->ApplicationVersion, 1);
    EXPECT_EQ(got.HdrPlus->Profile, want.hdr_plus_profile);
  }
  EXPECT_EQ(got.DolbyVision.has_value(), want.dv_codec.has_value());
  if (got.DolbyVision) {
    EXPECT_EQ(got.DolbyVision->CodecString, want.dv_codec);
    EXPECT_EQ(got.DolbyVision->BlCompatibility, "hdr10");
    EXPECT_EQ(got.DolbyVision->RpuInBitstream, true);
    EXPECT_EQ(got.DolbyVision->ElInBitstream, false);
  }
  if (want.x265) {
    ASSERT_TRUE(got.Encoder);
    EXPECT_EQ(got.Encoder->rfind("x265 - 3.5", 0), 0u) << *got.Encoder;
    ASSERT_TRUE(got.EncoderSettings);
    EXPECT_NE(got.EncoderSettings->find(" / master-display=G(13250,34500)B(7500,3000)"
                                        "R(34000,16000)WP(15635,16450)L(10000000,1) / "
                                        "cll=1000,400 / "),
              std::string::npos);
  }
}

TEST(HeaderFactsTest, FixturesFromHeadersAndFirstPackets) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream));
    auto got = ProbeInput(FixturePath(c.file), ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_LT(c.stream, got->Streams.size());
    ExpectFacts(got->Streams[c.stream].Headers, c.want);
  }
}

TEST(HeaderFactsTest, X264SettingsFromItsSei) {
  auto got = ProbeInput(FixturePath("h264_aac.mp4"), ProbeOptions{.LocalOnly = true});
  ASSERT_TRUE(got.ok()) << got.error().Text();
  const HeaderFacts& h = got->Streams[0].Headers;
  EXPECT_EQ(h.Encoder, "x264 - core 164 r3095 baee400");
  ASSERT_TRUE(h.EncoderSettings);
  EXPECT_EQ(h.EncoderSettings->rfind("cabac=1 / ref=", 0), 0u) << *h.EncoderSettings;
  EXPECT_TRUE(h.HdrFormats.empty());
  EXPECT_FALSE(h.CommercialName);
}

// A frame pass reads every packet first; the facts are read again from the
// start, the same. Through the bridge (no file name), the same again.
TEST(HeaderFactsTest, SameAfterAFramePassAndThroughTheBridge) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.file) + " stream " + std::to_string(c.stream));
    auto plain = ProbeInput(FixturePath(c.file), ProbeOptions{.LocalOnly = true});
    auto frames = ProbeInput(FixturePath(c.file), ProbeOptions{.LocalOnly = true, .Frames = true});
    ASSERT_TRUE(plain.ok() && frames.ok());
    EXPECT_EQ(frames->Streams[c.stream].Headers, plain->Streams[c.stream].Headers);
    reelsift::testing::MemoryByteSource source(
        reelsift::testing::ReadFileBytes(FixturePath(c.file)),
        {.seek = reelsift::testing::SeekPolicy::kPastEnd});
    auto bridged = ProbeSource(source, ProbeOptions{});
    ASSERT_TRUE(bridged.ok()) << bridged.error().Text();
    EXPECT_EQ(bridged->Streams[c.stream].Headers, plain->Streams[c.stream].Headers);
  }
}

}  // namespace
}  // namespace reelsift::stream
