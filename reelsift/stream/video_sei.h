#ifndef REELSIFT_STREAM_VIDEO_SEI_H_
#define REELSIFT_STREAM_VIDEO_SEI_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "reelsift/stream/header_facts.h"

namespace reelsift::stream {

enum class NalCodec { kH264, kHevc };

// What the SEI messages and NAL unit types of H.264/HEVC headers and
// packets tell. The first message of each kind wins.
struct VideoBitstreamFacts {
  std::optional<MasteringDisplay> Mastering;    // payload type 137
  std::optional<ContentLightLevel> LightLevel;  // 144
  std::optional<HdrPlusFacts> HdrPlus;          // 4, ITU-T T.35 of ST 2094-40
  std::optional<std::string> UserDataText;      // 5, printable text after the UUID
  bool DolbyVisionRpu = false;                  // HEVC NAL type 62
  bool DolbyVisionEl = false;                   // HEVC NAL type 63
};

// How the NAL units of a stream's packets are delimited: by a start code
// (Annex B, 0) or by a big-endian length of 1, 2 or 4 bytes.
struct NalFraming {
  int LengthSize = 0;
};

// Reads the SEI NAL units of a configuration record: an hvcC or avcC box,
// or Annex B extradata. Returns the framing of the packets that the record
// announces (Annex B when the extradata is Annex B or unreadable). Every
// length is checked; a record cut short gives what came before the cut.
NalFraming ReadVideoConfiguration(NalCodec codec, std::span<const uint8_t> extradata,
                                  HeaderSource source, VideoBitstreamFacts& facts);

// Reads the SEI NAL units and NAL types of one packet.
void ReadVideoPacket(NalCodec codec, std::span<const uint8_t> packet, NalFraming framing,
                     VideoBitstreamFacts& facts);

// Reads one T.35 payload (from the country code on) as HDR10+ metadata;
// none when it is another provider's or is cut short before its version.
std::optional<HdrPlusFacts> ReadHdrPlusT35(std::span<const uint8_t> payload);

// An encoder's user data text split as MediaInfo does for x264 and x265:
// "x264 - core 164 r3095 baee400 - H.264/MPEG-4 AVC codec - ... - options:
// cabac=1 ref=3" is the encoder "x264 - core 164 r3095 baee400" and the
// settings "cabac=1 / ref=3". x265's "(build N)" is left out of the name.
struct EncoderText {
  std::optional<std::string> Name;
  std::optional<std::string> Settings;
};
EncoderText SplitEncoderText(std::string_view text);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_VIDEO_SEI_H_
