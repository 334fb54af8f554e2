#ifndef REELSIFT_STREAM_FIRST_FRAME_H_
#define REELSIFT_STREAM_FIRST_FRAME_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/stream/header_facts.h"

namespace reelsift::stream {

// What a video stream's first decoded frame carries: its colour properties
// and the side data the decoder attached to it. Every member is absent when
// the frame does not carry it.
struct FirstFrameFacts {
  // Whether a frame came out of the decoder within the bound; false also
  // where no decoder opened or the input could not be read from its start.
  bool Decoded = false;
  std::optional<std::string> PixelFormat;
  // FFmpeg's names (av_color_*_name); left out when unspecified.
  std::optional<std::string> ColourRange;
  std::optional<std::string> ColourSpace;
  std::optional<std::string> ColourPrimaries;
  std::optional<std::string> ColourTransfer;
  std::optional<std::string> ChromaLocation;
  std::optional<MasteringDisplay::Primaries> MasteringColour;
  std::optional<MasteringDisplay::Luminance> MasteringLight;
  std::optional<int64_t> MaxCll;
  std::optional<int64_t> MaxFall;
  // HDR10+ (AV_FRAME_DATA_DYNAMIC_HDR_PLUS).
  struct HdrPlus {
    int64_t ApplicationVersion = 0;
    int64_t NumWindows = 0;
    friend bool operator==(const HdrPlus&, const HdrPlus&) = default;
  };
  std::optional<HdrPlus> HdrPlusMetadata;
  // Dolby Vision RPU, as the decoder parsed it (AV_FRAME_DATA_DOVI_METADATA).
  struct DoviHeader {
    int64_t RpuType = 0;
    int64_t RpuFormat = 0;
    int64_t VdrRpuProfile = 0;
    int64_t VdrRpuLevel = 0;
    int64_t BlBitDepth = 0;
    int64_t ElBitDepth = 0;
    int64_t VdrBitDepth = 0;
    friend bool operator==(const DoviHeader&, const DoviHeader&) = default;
  };
  std::optional<DoviHeader> DoviMetadata;
  // The raw RPU was attached (AV_FRAME_DATA_DOVI_RPU_BUFFER).
  bool DoviRpuBuffer = false;

  friend bool operator==(const FirstFrameFacts&, const FirstFrameFacts&) = default;
};

// Decodes at most one frame of each video stream (attached pictures left
// out) from the input's start, reading a bounded number of packets, single
// threaded. The result has one entry per stream of `fc`, none for streams
// that are not video. Leaves the read position wherever it stopped.
[[nodiscard]] std::vector<std::optional<FirstFrameFacts>> DecodeFirstFrames(
    ffmpeg::FormatContext& fc);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_FIRST_FRAME_H_
