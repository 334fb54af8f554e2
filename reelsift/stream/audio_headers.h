#ifndef REELSIFT_STREAM_AUDIO_HEADERS_H_
#define REELSIFT_STREAM_AUDIO_HEADERS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace reelsift::stream {

// An MPEG-4 AudioSpecificConfig (ISO/IEC 14496-3 1.6.2.1): the object type
// of the core (2 for LC, 42 for USAC) and whether SBR and PS are signalled,
// explicitly (object types 5 and 29) or by a sync extension after the
// core's config.
struct AacConfig {
  int ObjectType = 0;
  bool Sbr = false;
  bool Ps = false;
};
std::optional<AacConfig> ReadAudioSpecificConfig(std::span<const uint8_t> config);

// The first AC-3 or E-AC-3 sync frame (ETSI TS 102 366): its bitstream id
// (up to 10 AC-3, 11 to 16 E-AC-3) and, for E-AC-3, the flag of extension
// type A (joint object coding, sold as Dolby Atmos) in the first byte of
// its additional bitstream information.
struct Ac3Frame {
  int Bsid = 0;
  bool ExtensionTypeA = false;
};
std::optional<Ac3Frame> ReadAc3Frame(std::span<const uint8_t> frame);

// The major sync of a TrueHD access unit: its substream count and whether
// it carries the 16-channel presentation (four substreams, the top bit of
// substream_info), which Dolby Atmos uses.
struct TrueHdSync {
  int Substreams = 0;
  bool SixteenChannelPresentation = false;
};
std::optional<TrueHdSync> ReadTrueHdMajorSync(std::span<const uint8_t> access_unit);

// What a DTS frame (ETSI TS 102 114) carries: the core and its extension
// (XCh for ES, X96 for 96/24), and in an extension substream lossless
// (XLL, Master Audio), its object extension (DTS:X), XBR or X96 (High
// Resolution) or LBR (Express).
struct DtsFrame {
  bool Core = false;
  bool CoreXch = false;
  bool CoreX96 = false;
  bool Substream = false;
  bool Xll = false;
  bool XllX = false;
  bool HighResolution = false;
  bool Lbr = false;
};
std::optional<DtsFrame> ReadDtsFrame(std::span<const uint8_t> frame);

// The name each format is sold under, or none (AAC LC, plain MPEG audio).
std::optional<std::string> AacCommercialName(const AacConfig& config);
std::string Ac3CommercialName(const Ac3Frame& frame);
std::string TrueHdCommercialName(const TrueHdSync& sync);
std::string DtsCommercialName(const DtsFrame& frame);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_AUDIO_HEADERS_H_
