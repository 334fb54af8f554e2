#ifndef REELSIFT_STREAM_HEADER_FACTS_H_
#define REELSIFT_STREAM_HEADER_FACTS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/ffmpeg/stream.h"

namespace reelsift::stream {

// Where a fact of a stream's headers was found.
enum class HeaderSource {
  kContainer,           // the demuxer's side data (Matroska colour, MP4 mdcv/clli/dvcC)
  kCodecConfiguration,  // the codec's configuration record (hvcC, avcC) or its extradata
  kBitstream,           // the first packets of the stream, not decoded
};

// SMPTE ST 2086 mastering display colour volume, as exact fractions:
// chromaticities (CIE 1931 x, y) and luminances in cd/m2.
struct MasteringDisplay {
  struct Primaries {
    ffmpeg::Rational RedX, RedY, GreenX, GreenY, BlueX, BlueY, WhiteX, WhiteY;
    friend bool operator==(const Primaries&, const Primaries&) = default;
  };
  struct Luminance {
    ffmpeg::Rational Min, Max;
    friend bool operator==(const Luminance&, const Luminance&) = default;
  };
  std::optional<Primaries> Colour;
  std::optional<Luminance> Light;
  HeaderSource Source = HeaderSource::kBitstream;

  friend bool operator==(const MasteringDisplay&, const MasteringDisplay&) = default;
};

// CTA-861.3 content light level, cd/m2.
struct ContentLightLevel {
  int64_t MaxCll = 0;
  int64_t MaxFall = 0;
  HeaderSource Source = HeaderSource::kBitstream;

  friend bool operator==(const ContentLightLevel&, const ContentLightLevel&) = default;
};

// SMPTE ST 2094-40 (HDR10+) dynamic metadata seen in the first packets.
struct HdrPlusFacts {
  int64_t ApplicationVersion = 0;
  // "A" without a tone mapping curve, "B" with one; none when the message
  // is cut short before the first window's tone mapping flag.
  std::optional<std::string> Profile;
  HeaderSource Source = HeaderSource::kBitstream;

  friend bool operator==(const HdrPlusFacts&, const HdrPlusFacts&) = default;
};

// A Dolby Vision configuration record (as FFmpeg decodes it) and what the
// first packets hold of its layers.
struct DolbyVisionFacts {
  int64_t VersionMajor = 0;
  int64_t VersionMinor = 0;
  int64_t Profile = 0;
  int64_t Level = 0;
  bool RpuPresent = false;
  bool ElPresent = false;
  bool BlPresent = false;
  int64_t BlCompatibilityId = 0;
  // RFC 6381 style, e.g. "dvhe.08.06"; none for a codec without a Dolby
  // Vision sample entry name.
  std::optional<std::string> CodecString;
  // "hdr10", "sdr", "hlg" or none, from the compatibility id.
  std::optional<std::string> BlCompatibility;
  // Whether RPU (HEVC NAL type 62) and enhancement layer (63) units were
  // seen in the first packets; none where they were not looked for.
  std::optional<bool> RpuInBitstream;
  std::optional<bool> ElInBitstream;

  friend bool operator==(const DolbyVisionFacts&, const DolbyVisionFacts&) = default;
};

// What a stream's headers and first packets tell beyond FFmpeg's codec
// parameters. Every member is absent when unknown.
struct HeaderFacts {
  // "dolby_vision", "hdr10_plus", "hdr10", "pq", "hlg", in that order, each
  // at most once; empty for SDR or when nothing tells.
  std::vector<std::string> HdrFormats;
  std::optional<MasteringDisplay> Mastering;
  std::optional<ContentLightLevel> LightLevel;
  std::optional<HdrPlusFacts> HdrPlus;
  std::optional<DolbyVisionFacts> DolbyVision;
  // The name a format is sold under ("Dolby Digital Plus with Dolby Atmos",
  // "HE-AACv2", "HDR10").
  std::optional<std::string> CommercialName;
  // From the encoder's user data SEI: its name and version, and its options.
  std::optional<std::string> Encoder;
  std::optional<std::string> EncoderSettings;

  friend bool operator==(const HeaderFacts&, const HeaderFacts&) = default;
};

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_HEADER_FACTS_H_
