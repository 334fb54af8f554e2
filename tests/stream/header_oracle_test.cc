// The header facts of every fixture made for them against two oracles:
// Debian's MediaInfo (mediainfo --Output=JSON), for the HDR format, the
// mastering and light-level values, the commercial name and the encoder
// settings; and ffprobe's first decoded frame (-show_frames -read_intervals
// %+#1), for the side data FFmpeg's decoder exports.
//
// Deliberate differences from MediaInfo, each checked as such below:
// - "hdr10" needs the PQ transfer; MediaInfo calls ST 2086 metadata on any
//   transfer HDR10-compatible (side_data.mp4 is SDR with mdcv/clli boxes).
// - MediaInfo names HDR10 video no commercial format; the record says
//   HDR10, HDR10+ or "Dolby Vision Profile N[.C]" (a server's one key).
// - A plain DTS core has no Format_Commercial_IfAny in MediaInfo; the
//   record says "DTS", as it says DTS-ES or DTS-HD for the others.
// - MediaInfo writes every HEVC Dolby Vision profile as "dvhe.PP"; the
//   codec string follows the sample entry (hvc1 gives "dvh1.PP.LL").
// - MediaInfo leaves x265's "bitdepth=" and "fps=" out of the settings;
//   the record keeps every option the encoder wrote.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "reelsift/stream/probe.h"
#include "tests/support/command_output.h"
#include "tests/support/fixture_path.h"

namespace reelsift::stream {
namespace {

using Json = nlohmann::json;
using reelsift::testing::CommandOutput;
using reelsift::testing::FixturePath;

constexpr const char* kMediaInfo = "/usr/bin/mediainfo";
constexpr const char* kFFprobe = "/usr/bin/ffprobe";

const char* const kFixtures[] = {
    "hdr10_hevc.mkv", "hdr10_hevc.mp4", "hdr10_hevc.ts", "hdr10plus_hevc.mkv",
    "dovi_hevc.mp4",  "dolby_dts.mkv",  "h264_aac.mp4",  "side_data.mp4",
};

std::string Text(const Json& track, const char* key) {
  auto it = track.find(key);
  return it != track.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The settings without the options MediaInfo leaves out of x265's.
std::string WithoutBitDepthAndRate(const std::string& settings) {
  std::string out;
  size_t at = 0;
  while (at <= settings.size()) {
    size_t end = settings.find(" / ", at);
    if (end == std::string::npos) end = settings.size();
    const std::string item = settings.substr(at, end - at);
    if (item.rfind("bitdepth=", 0) != 0 && item.rfind("fps=", 0) != 0) {
      if (!out.empty()) out += " / ";
      out += item;
    }
    at = end + 3;
  }
  return out;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// MediaInfo's "min: 0.0001 cd/m2, max: 1000 cd/m2": four decimals for the
// minimum, none for a whole maximum.
std::string LuminanceText(const MasteringDisplay::Luminance& l) {
  char text[96];
  const double max = static_cast<double>(l.Max.num) / static_cast<double>(l.Max.den);
  std::snprintf(text, sizeof text, "min: %.4f cd/m2, max: %.0f cd/m2",
                static_cast<double>(l.Min.num) / static_cast<double>(l.Min.den), max);
  return text;
}

// The primaries MediaInfo names, in ST 2086's 1/50000 units.
std::string PrimariesName(const MasteringDisplay::Primaries& p) {
  auto u = [](const ffmpeg::Rational& r) { return std::lround(50000.0 * r.num / r.den); };
  const long got[8] = {u(p.RedX),  u(p.RedY),  u(p.GreenX), u(p.GreenY),
                       u(p.BlueX), u(p.BlueY), u(p.WhiteX), u(p.WhiteY)};
  struct Named {
    const char* name;
    long xy[8];
  } known[] = {
      {"Display P3", {34000, 16000, 13250, 34500, 7500, 3000, 15635, 16450}},
      {"BT.2020", {35400, 14600, 8500, 39850, 6550, 2300, 15635, 16450}},
      {"BT.709", {32000, 16500, 15000, 30000, 7500, 3000, 15635, 16450}},
  };
  for (const Named& n : known) {
    if (std::equal(std::begin(got), std::end(got), std::begin(n.xy))) return n.name;
  }
  return "other";
}

// The tracks of one MediaInfo type, in order, beside the record's streams
// of the same type.
std::vector<std::pair<const Json*, const ProbedStream*>> Pairs(const Json& tracks,
                                                               const Probe& probe) {
  std::vector<std::pair<const Json*, const ProbedStream*>> out;
  for (const char* type : {"Video", "Audio"}) {
    std::vector<const Json*> theirs;
    for (const Json& t : tracks) {
      if (Text(t, "@type") == type) theirs.push_back(&t);
    }
    std::vector<const ProbedStream*> ours;
    for (const ProbedStream& s : probe.Streams) {
      if ((s.Type == "video") == (std::string(type) == "Video") &&
          (s.Type == "video" || s.Type == "audio")) {
        ours.push_back(&s);
      }
    }
    EXPECT_EQ(theirs.size(), ours.size()) << type;
    for (size_t i = 0; i < std::min(theirs.size(), ours.size()); ++i) {
      out.emplace_back(theirs[i], ours[i]);
    }
  }
  return out;
}

void CompareVideo(const Json& t, const ProbedStream& s, const std::string& file) {
  const HeaderFacts& h = s.Headers;
  const std::string hdr = Text(t, "HDR_Format");
  const std::string compat = Text(t, "HDR_Format_Compatibility");
  const bool has_hdr10 =
      std::find(h.HdrFormats.begin(), h.HdrFormats.end(), "hdr10") != h.HdrFormats.end();
  if (file == "side_data.mp4") {
    EXPECT_TRUE(Has(compat, "HDR10"));  // the PQ difference
    EXPECT_FALSE(has_hdr10);
  } else {
    EXPECT_EQ(Has(compat, "HDR10") || Has(hdr, "SMPTE ST 2094 App 4"), has_hdr10) << compat;
  }
  // Luminance and primaries, whichever format MediaInfo leads with.
  const std::string luminance = Text(t, "MasteringDisplay_Luminance");
  EXPECT_EQ(!luminance.empty(), h.Mastering.has_value());
  if (h.Mastering && h.Mastering->Light) {
    EXPECT_EQ(LuminanceText(*h.Mastering->Light), luminance);
  }
  if (h.Mastering && h.Mastering->Colour) {
    EXPECT_EQ(PrimariesName(*h.Mastering->Colour), Text(t, "MasteringDisplay_ColorPrimaries"));
  }
  const std::string max_cll = Text(t, "MaxCLL");
  EXPECT_EQ(!max_cll.empty(), h.LightLevel.has_value());
  if (h.LightLevel) {
    EXPECT_EQ(std::to_string(h.LightLevel->MaxCll) + " cd/m2", max_cll);
    EXPECT_EQ(std::to_string(h.LightLevel->MaxFall) + " cd/m2", Text(t, "MaxFALL"));
  }
  EXPECT_EQ(Has(hdr, "SMPTE ST 2094 App 4"), h.HdrPlus.has_value()) << hdr;
  if (h.HdrPlus) {
    EXPECT_EQ(Text(t, "HDR_Format_Version").substr(0, 1),
              std::to_string(h.HdrPlus->ApplicationVersion));
  }
  EXPECT_EQ(Has(hdr, "Dolby Vision"), h.DolbyVision.has_value()) << hdr;
  if (h.DolbyVision) {
    char profile[16];
    std::snprintf(profile, sizeof profile, "dvhe.%02d", static_cast<int>(h.DolbyVision->Profile));
    EXPECT_EQ(Text(t, "HDR_Format_Profile").rfind(profile, 0), 0u);
    char level[8];
    std::snprintf(level, sizeof level, "%02d", static_cast<int>(h.DolbyVision->Level));
    EXPECT_EQ(Text(t, "HDR_Format_Level").rfind(level, 0), 0u);
    EXPECT_EQ(compat.rfind("HDR10", 0) == 0, h.DolbyVision->BlCompatibility == "hdr10");
  }
  EXPECT_EQ(Text(t, "Format_Commercial_IfAny"), "");  // the naming difference
  const std::string library = Text(t, "Encoded_Library");
  EXPECT_EQ(h.Encoder.value_or(""), library);
  // Not EXPECT_EQ: the texts are long, and only a difference matters.
  const std::string settings = WithoutBitDepthAndRate(h.EncoderSettings.value_or(""));
  EXPECT_TRUE(settings == Text(t, "Encoded_Library_Settings"))
      << "record: " << settings.substr(0, 200)
      << "\nmediainfo: " << Text(t, "Encoded_Library_Settings").substr(0, 200);
}

void CompareAudio(const Json& t, const ProbedStream& s) {
  const std::string theirs = Text(t, "Format_Commercial_IfAny");
  const std::string ours = s.Headers.CommercialName.value_or("");
  if (s.CodecName == "dts" && ours == "DTS") {
    EXPECT_EQ(theirs, "");  // the DTS core difference
    return;
  }
  EXPECT_EQ(ours, theirs);
}

TEST(HeaderOracleTest, FactsEqualMediaInfos) {
  if (access(kMediaInfo, X_OK) != 0) {
    GTEST_SKIP() << kMediaInfo << " is missing (scripts/install-deps.sh test installs it)";
  }
  for (const char* file : kFixtures) {
    SCOPED_TRACE(file);
    const auto out = CommandOutput(std::string(kMediaInfo) + " --Output=JSON '" +
                                   FixturePath(file) + "' 2>/dev/null");
    ASSERT_TRUE(out);
    const Json info = Json::parse(*out, nullptr, false);
    ASSERT_FALSE(info.is_discarded());
    auto probe = ProbeInput(FixturePath(file), ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(probe.ok()) << probe.error().Text();
    for (const auto& [track, stream] : Pairs(info["media"]["track"], *probe)) {
      SCOPED_TRACE("stream " + std::to_string(stream->Index));
      if (stream->Type == "video") {
        CompareVideo(*track, *stream, file);
      } else {
        CompareAudio(*track, *stream);
      }
    }
  }
}

std::string FFprobeFormatVersion() {
  const auto out = CommandOutput(std::string(kFFprobe) + " -hide_banner -version 2>/dev/null");
  if (!out) return "";
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("libavformat") == std::string::npos) continue;
    std::string digits;
    for (char ch : line.substr(line.find('/') + 1)) {
      if (ch != ' ') digits += ch;
    }
    return digits;
  }
  return "";
}

std::string FractionText(const ffmpeg::Rational& r) {
  return std::to_string(r.num) + "/" + std::to_string(r.den);
}

// Against Debian's ffprobe, whose libraries are 5.1; another release's
// decoder may export other side data, so the test then skips.
TEST(HeaderOracleTest, FactsEqualTheFirstDecodedFramesSideData) {
  if (access(kFFprobe, X_OK) != 0) GTEST_SKIP() << kFFprobe << " is missing";
  const unsigned v = avformat_version();
  const std::string ours = std::to_string(AV_VERSION_MAJOR(v)) + "." +
                           std::to_string(AV_VERSION_MINOR(v)) + "." +
                           std::to_string(AV_VERSION_MICRO(v));
  if (FFprobeFormatVersion() != ours) GTEST_SKIP() << "ffprobe runs other libraries";
  for (const char* file : {"hdr10_hevc.mkv", "hdr10_hevc.mp4", "hdr10_hevc.ts",
                           "hdr10plus_hevc.mkv", "dovi_hevc.mp4"}) {
    SCOPED_TRACE(file);
    const auto out =
        CommandOutput(std::string(kFFprobe) +
                      " -v error -show_frames -read_intervals %+#1 -select_streams v:0 "
                      "-of json '" +
                      FixturePath(file) + "'");
    ASSERT_TRUE(out);
    const Json frames = Json::parse(*out, nullptr, false);
    ASSERT_FALSE(frames.is_discarded());
    ASSERT_FALSE(frames["frames"].empty());
    auto probe = ProbeInput(FixturePath(file), ProbeOptions{.LocalOnly = true});
    ASSERT_TRUE(probe.ok());
    const HeaderFacts& h = probe->Streams[0].Headers;
    bool mastering = false, light = false, hdr_plus = false;
    for (const Json& sd : frames["frames"][0].value("side_data_list", Json::array())) {
      const std::string type = sd.value("side_data_type", "");
      if (type == "Mastering display metadata") {
        mastering = true;
        ASSERT_TRUE(h.Mastering && h.Mastering->Colour && h.Mastering->Light);
        EXPECT_EQ(sd.value("red_x", ""), FractionText(h.Mastering->Colour->RedX));
        EXPECT_EQ(sd.value("green_y", ""), FractionText(h.Mastering->Colour->GreenY));
        EXPECT_EQ(sd.value("blue_x", ""), FractionText(h.Mastering->Colour->BlueX));
        EXPECT_EQ(sd.value("white_point_y", ""), FractionText(h.Mastering->Colour->WhiteY));
        EXPECT_EQ(sd.value("min_luminance", ""), FractionText(h.Mastering->Light->Min));
        EXPECT_EQ(sd.value("max_luminance", ""), FractionText(h.Mastering->Light->Max));
      } else if (type == "Content light level metadata") {
        light = true;
        ASSERT_TRUE(h.LightLevel);
        EXPECT_EQ(sd.value("max_content", -1), h.LightLevel->MaxCll);
        EXPECT_EQ(sd.value("max_average", -1), h.LightLevel->MaxFall);
      } else if (type == "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)") {
        hdr_plus = true;
        ASSERT_TRUE(h.HdrPlus);
        EXPECT_EQ(sd.value("application version", -1), h.HdrPlus->ApplicationVersion);
        // ffprobe prints the curve's knee point only with tone mapping.
        EXPECT_EQ(sd.contains("knee_point_x") ? "B" : "A", h.HdrPlus->Profile.value_or(""));
      }
    }
    EXPECT_EQ(mastering, h.Mastering.has_value());
    EXPECT_EQ(light, h.LightLevel.has_value());
    EXPECT_EQ(hdr_plus, h.HdrPlus.has_value());
  }
}

// With FirstFrame, the decoded frame's own facts: its colour properties
// and every side data type the record carries, present exactly where
// ffprobe's first frame has them (Dolby Vision metadata only where this
// FFmpeg's decoder exports it).
TEST(HeaderOracleTest, FirstFrameEqualsFFprobesFirstFrame) {
  if (access(kFFprobe, X_OK) != 0) GTEST_SKIP() << kFFprobe << " is missing";
  const unsigned v = avformat_version();
  const std::string ours = std::to_string(AV_VERSION_MAJOR(v)) + "." +
                           std::to_string(AV_VERSION_MINOR(v)) + "." +
                           std::to_string(AV_VERSION_MICRO(v));
  if (FFprobeFormatVersion() != ours) GTEST_SKIP() << "ffprobe runs other libraries";
  for (const char* file : {"hdr10_hevc.mkv", "hdr10_hevc.mp4", "hdr10_hevc.ts",
                           "hdr10plus_hevc.mkv", "dovi_hevc.mp4", "h264_aac.mp4"}) {
    SCOPED_TRACE(file);
    const auto out = CommandOutput(std::string(kFFprobe) +
                                " -v quiet -show_frames -read_intervals %+#1 -select_streams v:0 "
                                "-of json '" +
                                FixturePath(file) + "'");
    ASSERT_TRUE(out);
    const Json frames = Json::parse(*out, nullptr, false);
    ASSERT_FALSE(frames.is_discarded());
    ASSERT_FALSE(frames["frames"].empty());
    const Json& want = frames["frames"][0];
    auto probe = ProbeInput(FixturePath(file), ProbeOptions{.LocalOnly = true, .FirstFrame = true});
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe->Streams[0].FirstFrame);
    const FirstFrameFacts& f = *probe->Streams[0].FirstFrame;
    EXPECT_TRUE(f.Decoded);
    const struct {
      const char* key;
      const std::optional<std::string>& got;
    } colours[] = {{"pix_fmt", f.PixelFormat},           {"color_range", f.ColourRange},
                   {"color_space", f.ColourSpace},       {"color_primaries", f.ColourPrimaries},
                   {"color_transfer", f.ColourTransfer}, {"chroma_location", f.ChromaLocation}};
    for (const auto& c : colours) {
      SCOPED_TRACE(c.key);
      // ffprobe writes "unknown" or "unspecified" where the record says nothing.
      const std::string text = want.value(c.key, "unknown");
      const bool said = text != "unknown" && text != "unspecified";
      EXPECT_EQ(c.got, said ? std::optional<std::string>(text) : std::nullopt);
    }
    bool mastering = false, light = false, hdr_plus = false, dovi = false;
    for (const Json& sd : want.value("side_data_list", Json::array())) {
      const std::string type = sd.value("side_data_type", "");
      if (type == "Mastering display metadata") {
        mastering = true;
        ASSERT_TRUE(f.MasteringColour && f.MasteringLight);
        EXPECT_EQ(sd.value("red_x", ""), FractionText(f.MasteringColour->RedX));
        EXPECT_EQ(sd.value("red_y", ""), FractionText(f.MasteringColour->RedY));
        EXPECT_EQ(sd.value("green_x", ""), FractionText(f.MasteringColour->GreenX));
        EXPECT_EQ(sd.value("green_y", ""), FractionText(f.MasteringColour->GreenY));
        EXPECT_EQ(sd.value("blue_x", ""), FractionText(f.MasteringColour->BlueX));
        EXPECT_EQ(sd.value("blue_y", ""), FractionText(f.MasteringColour->BlueY));
        EXPECT_EQ(sd.value("white_point_x", ""), FractionText(f.MasteringColour->WhiteX));
        EXPECT_EQ(sd.value("white_point_y", ""), FractionText(f.MasteringColour->WhiteY));
        EXPECT_EQ(sd.value("min_luminance", ""), FractionText(f.MasteringLight->Min));
        EXPECT_EQ(sd.value("max_luminance", ""), FractionText(f.MasteringLight->Max));
      } else if (type == "Content light level metadata") {
        light = true;
        EXPECT_EQ(sd.value("max_content", -1), f.MaxCll.value_or(-2));
        EXPECT_EQ(sd.value("max_average", -1), f.MaxFall.value_or(-2));
      } else if (type == "HDR Dynamic Metadata SMPTE2094-40 (HDR10+)") {
        hdr_plus = true;
        ASSERT_TRUE(f.HdrPlusMetadata);
        EXPECT_EQ(sd.value("application version", -1), f.HdrPlusMetadata->ApplicationVersion);
        EXPECT_EQ(sd.value("num_windows", -1), f.HdrPlusMetadata->NumWindows);
      } else if (type == "Dolby Vision Metadata") {
        dovi = true;
        ASSERT_TRUE(f.DoviMetadata);
        EXPECT_EQ(sd.value("rpu_type", -1), f.DoviMetadata->RpuType);
        EXPECT_EQ(sd.value("vdr_rpu_profile", -1), f.DoviMetadata->VdrRpuProfile);
        EXPECT_EQ(sd.value("bl_bit_depth", -1), f.DoviMetadata->BlBitDepth);
      }
    }
    EXPECT_EQ(mastering, f.MasteringColour.has_value());
    EXPECT_EQ(light, f.MaxCll.has_value());
    EXPECT_EQ(hdr_plus, f.HdrPlusMetadata.has_value());
    EXPECT_EQ(dovi, f.DoviMetadata.has_value());
  }
}

}  // namespace
}  // namespace reelsift::stream
