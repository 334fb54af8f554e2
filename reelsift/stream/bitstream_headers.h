#ifndef REELSIFT_STREAM_BITSTREAM_HEADERS_H_
#define REELSIFT_STREAM_BITSTREAM_HEADERS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

extern "C" {
struct AVFormatContext;
struct AVPacket;
struct AVStream;
struct AVDynamicHDRPlus;
}

#include "reelsift/ffmpeg/format_context.h"
#include "reelsift/stream/audio_headers.h"
#include "reelsift/stream/header_facts.h"
#include "reelsift/stream/video_sei.h"

namespace reelsift::stream {

// Gathers one stream's header facts: from its side data and codec
// configuration at once, then from the first packets fed to it, nothing
// decoded.
class StreamHeaderReader {
 public:
  // A null stream, or one without parameters, gives no facts.
  explicit StreamHeaderReader(const AVStream* stream);

  // Whether a further packet of this stream could add a fact.
  [[nodiscard]] bool WantsPackets() const noexcept { return packets_wanted_ > 0; }
  void ReadPacket(std::span<const uint8_t> packet);
  // HDR10+ metadata the demuxer attached to a packet (Matroska block
  // additions); the first wins, over what the bitstream holds.
  void ReadHdrPlusSideData(const AVDynamicHDRPlus& metadata);

  // The facts, with the summary list and the commercial name settled.
  [[nodiscard]] HeaderFacts Facts() const;

 private:
  enum class Family { kOther, kH264, kHevc, kAac, kAc3, kTrueHd, kDts };

  Family family_ = Family::kOther;
  int packets_wanted_ = 0;
  bool packets_seen_ = false;
  NalFraming framing_;
  VideoBitstreamFacts video_;
  // What the container's side data gave; wins over the bitstream.
  std::optional<MasteringDisplay> container_mastering_;
  std::optional<ContentLightLevel> container_light_;
  std::optional<DolbyVisionFacts> dolby_vision_;
  std::optional<HdrPlusFacts> container_hdr_plus_;
  bool pq_ = false;
  bool hlg_ = false;
  std::optional<std::string> audio_name_;
};

inline constexpr int64_t kHeaderPacketBytes = 1024 * 1024;

// The header facts of every stream of an opened and probed input, by
// stream index: from side data and codec configuration at once, then from
// the packets handed to it by whoever reads them (a frame pass, or
// ReadHeaderFacts), at most the first few of each stream that needs them
// and at most kHeaderPacketBytes of packets in all.
class HeaderFactsReader {
 public:
  explicit HeaderFactsReader(const AVFormatContext* ctx);

  // Whether a further packet could add a fact.
  [[nodiscard]] bool WantsPackets() const;
  void Take(const AVPacket& packet);
  [[nodiscard]] std::vector<HeaderFacts> Facts() const;

 private:
  std::vector<StreamHeaderReader> readers_;
  int taken_ = 0;
  int64_t bytes_ = 0;
};

// Reads packets from where the input stands into `reader` while it wants
// them.
void ReadHeaderPackets(ffmpeg::FormatContext& fc, HeaderFactsReader& reader);

// The header facts, from the packets read from where the input stands
// (ReadHeaderPackets) or, with `read_packets` false, from side data and
// codec configuration only.
[[nodiscard]] std::vector<HeaderFacts> ReadHeaderFacts(ffmpeg::FormatContext& fc,
                                                       bool read_packets);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_BITSTREAM_HEADERS_H_
