#include "reelsift/stream/video_sei.h"

#include <cstddef>
#include <vector>

extern "C" {
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/mem.h>
}

#include "reelsift/ffmpeg/version_compat.h"
#include "reelsift/stream/bit_reader.h"

namespace reelsift::stream {
namespace {

// At most this many NAL units are looked at per packet or record, so a
// packet of a million empty units costs no more than a normal one.
constexpr int kMaxNalUnits = 256;

constexpr int kHevcPrefixSei = 39;
constexpr int kHevcSuffixSei = 40;
constexpr int kHevcDolbyVisionRpu = 62;
constexpr int kHevcDolbyVisionEl = 63;
constexpr int kH264Sei = 6;

uint32_t Be16(std::span<const uint8_t> b, size_t at) { return (uint32_t{b[at]} << 8) | b[at + 1]; }

// The RBSP of a NAL unit: its emulation prevention bytes (the 3 in
// 00 00 03) taken out.
std::vector<uint8_t> Unescape(std::span<const uint8_t> nal) {
  std::vector<uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (uint8_t byte : nal) {
    if (zeros >= 2 && byte == 3) {
      zeros = 0;
      continue;
    }
    zeros = byte == 0 ? zeros + 1 : 0;
    out.push_back(byte);
  }
  return out;
}

int NalType(NalCodec codec, std::span<const uint8_t> nal) {
  if (nal.empty()) return -1;
  return codec == NalCodec::kHevc ? (nal[0] >> 1) & 0x3f : nal[0] & 0x1f;
}

size_t NalHeaderSize(NalCodec codec) { return codec == NalCodec::kHevc ? 2 : 1; }

ffmpeg::Rational Over(uint64_t num, int64_t den) {
  return ffmpeg::Rational{static_cast<int64_t>(num), den};
}

// ST 2086 in SEI: chromaticities in 0.00002 steps, green, blue, red, then
// the white point; luminances in 0.0001 cd/m2, max before min.
void ReadMasteringDisplay(std::span<const uint8_t> p, VideoBitstreamFacts& facts) {
  if (facts.Mastering || p.size() < 24) return;
  BitReader br(p);
  uint64_t xy[4][2];
  for (auto& point : xy) {
    point[0] = br.Bits(16);
    point[1] = br.Bits(16);
  }
  const uint64_t max = br.Bits(32);
  const uint64_t min = br.Bits(32);
  MasteringDisplay m;
  m.Colour = MasteringDisplay::Primaries{
      .RedX = Over(xy[2][0], 50000),
      .RedY = Over(xy[2][1], 50000),
      .GreenX = Over(xy[0][0], 50000),
      .GreenY = Over(xy[0][1], 50000),
      .BlueX = Over(xy[1][0], 50000),
      .BlueY = Over(xy[1][1], 50000),
      .WhiteX = Over(xy[3][0], 50000),
      .WhiteY = Over(xy[3][1], 50000),
  };
  m.Light = MasteringDisplay::Luminance{.Min = Over(min, 10000), .Max = Over(max, 10000)};
  facts.Mastering = m;
}

void ReadContentLight(std::span<const uint8_t> p, VideoBitstreamFacts& facts) {
  if (facts.LightLevel || p.size() < 4) return;
  facts.LightLevel = ContentLightLevel{.MaxCll = Be16(p, 0), .MaxFall = Be16(p, 2)};
}

void ReadUserDataUnregistered(std::span<const uint8_t> p, VideoBitstreamFacts& facts) {
  // A 16-byte UUID, then the encoder's text, usually ended by a zero.
  if (facts.UserDataText || p.size() <= 16) return;
  std::string text;
  for (size_t i = 16; i < p.size() && p[i] != 0; ++i) {
    // Binary user data (not an encoder's banner) is left alone.
    if (p[i] < 0x20 || p[i] > 0x7e) return;
    text.push_back(static_cast<char>(p[i]));
  }
  if (text.size() >= 4) facts.UserDataText = std::move(text);
}

// Skips the geometry of one processing window after the first.
void SkipWindowGeometry(BitReader& br) { br.Skip(16 * 6 + 8 + 16 * 3 + 1); }

void SkipPeakLuminanceTable(BitReader& br) {
  if (br.Bit() == 0) return;
  const uint64_t rows = br.Bits(5);
  const uint64_t cols = br.Bits(5);
  br.Skip(rows * cols * 4);
}

// The profile from the first window's tone mapping flag (ST 2094-40's
// syntax, from the application version on).
std::optional<std::string> OwnHdrPlusProfile(std::span<const uint8_t> from_version) {
  BitReader br(from_version);
  br.Skip(8);  // application_version
  const uint64_t windows = br.Bits(2);
  if (windows == 0) return std::nullopt;
  for (uint64_t w = 1; w < windows; ++w) SkipWindowGeometry(br);
  br.Skip(27);  // targeted_system_display_maximum_luminance
  SkipPeakLuminanceTable(br);
  for (uint64_t w = 0; w < windows; ++w) {
    br.Skip(17 * 3 + 17);  // maxscl, average_maxrgb
    const uint64_t percentiles = br.Bits(4);
    br.Skip(percentiles * (7 + 17));
    br.Skip(10);  // fraction_bright_pixels
  }
  SkipPeakLuminanceTable(br);
  const uint32_t tone_mapping = br.Bit();
  if (!br.Ok()) return std::nullopt;
  return tone_mapping ? "B" : "A";
}

// libavutil's own parser where it has one; ours, which reads the same
// fields, where it has none or refuses the message.
std::optional<std::string> HdrPlusProfile(std::span<const uint8_t> from_version) {
#if REELSIFT_HAS_HDR_PLUS_FROM_T35
  size_t size = 0;
  AVDynamicHDRPlus* s = av_dynamic_hdr_plus_alloc(&size);
  if (s != nullptr) {
    std::optional<std::string> profile;
    if (av_dynamic_hdr_plus_from_t35(s, from_version.data(), from_version.size()) >= 0 &&
        s->num_windows >= 1) {
      profile = s->params[0].tone_mapping_flag ? "B" : "A";
    }
    av_free(s);
    if (profile) return profile;
  }
#endif
  return OwnHdrPlusProfile(from_version);
}

void ReadRegisteredT35(std::span<const uint8_t> p, VideoBitstreamFacts& facts) {
  if (facts.HdrPlus) return;
  if (auto hdr_plus = ReadHdrPlusT35(p)) facts.HdrPlus = std::move(hdr_plus);
}

// The SEI messages of one SEI RBSP: type and size as runs of 0xFF plus a
// last byte, each payload within the RBSP.
void ReadSeiRbsp(std::span<const uint8_t> rbsp, VideoBitstreamFacts& facts) {
  size_t at = 0;
  // The RBSP ends in its stop bit: a last byte of 0x80 holds no message.
  while (at < rbsp.size() && !(at + 1 == rbsp.size() && rbsp[at] == 0x80)) {
    uint64_t type = 0, size = 0;
    while (at < rbsp.size() && rbsp[at] == 0xff) type += rbsp[at++];
    if (at >= rbsp.size()) return;
    type += rbsp[at++];
    while (at < rbsp.size() && rbsp[at] == 0xff) size += rbsp[at++];
    if (at >= rbsp.size()) return;
    size += rbsp[at++];
    if (size > rbsp.size() - at) return;
    const std::span<const uint8_t> payload = rbsp.subspan(at, size);
    switch (type) {
      case 4: ReadRegisteredT35(payload, facts); break;
      case 5: ReadUserDataUnregistered(payload, facts); break;
      case 137: ReadMasteringDisplay(payload, facts); break;
      case 144: ReadContentLight(payload, facts); break;
      default: break;
    }
    at += size;
  }
}

void ReadNal(NalCodec codec, std::span<const uint8_t> nal, VideoBitstreamFacts& facts) {
  const int type = NalType(codec, nal);
  if (codec == NalCodec::kHevc) {
    if (type == kHevcDolbyVisionRpu) facts.DolbyVisionRpu = true;
    if (type == kHevcDolbyVisionEl) facts.DolbyVisionEl = true;
    if (type != kHevcPrefixSei && type != kHevcSuffixSei) return;
  } else if (type != kH264Sei) {
    return;
  }
  if (nal.size() <= NalHeaderSize(codec)) return;
  const std::vector<uint8_t> rbsp = Unescape(nal.subspan(NalHeaderSize(codec)));
  ReadSeiRbsp(rbsp, facts);
}

void ReadAnnexB(NalCodec codec, std::span<const uint8_t> bytes, VideoBitstreamFacts& facts) {
  // A unit starts after 00 00 01 and ends at the next start code; the zero
  // of a four-byte start code belongs to no unit (trailing zeros are cut).
  size_t start = std::string_view::npos;
  int units = 0;
  auto flush = [&](size_t end) {
    if (start == std::string_view::npos) return;
    while (end > start && bytes[end - 1] == 0) --end;
    if (end > start) ReadNal(codec, bytes.subspan(start, end - start), facts);
    ++units;
  };
  for (size_t i = 0; i + 2 < bytes.size() && units < kMaxNalUnits; ++i) {
    if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) {
      flush(i);
      start = i + 3;
      i += 2;
    }
  }
  if (units < kMaxNalUnits) flush(bytes.size());
}

void ReadLengthPrefixed(NalCodec codec, std::span<const uint8_t> bytes, int length_size,
                        VideoBitstreamFacts& facts) {
  size_t at = 0;
  for (int units = 0; units < kMaxNalUnits; ++units) {
    if (bytes.size() - at < static_cast<size_t>(length_size)) return;
    uint64_t length = 0;
    for (int i = 0; i < length_size; ++i) length = (length << 8) | bytes[at + i];
    at += length_size;
    if (length > bytes.size() - at) return;
    ReadNal(codec, bytes.subspan(at, length), facts);
    at += length;
  }
}

bool StartsWithStartCode(std::span<const uint8_t> b) {
  return (b.size() >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
         (b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

// hvcC: 22 bytes of profile and format, then arrays of NAL units, each unit
// with a 16-bit length.
NalFraming ReadHvcc(std::span<const uint8_t> b, VideoBitstreamFacts& facts) {
  if (b.size() < 23) return {};
  NalFraming framing{.LengthSize = (b[21] & 3) + 1};
  const int arrays = b[22];
  size_t at = 23;
  for (int a = 0; a < arrays; ++a) {
    if (b.size() - at < 3) break;
    const uint32_t count = Be16(b, at + 1);
    at += 3;
    for (uint32_t n = 0; n < count; ++n) {
      if (b.size() - at < 2) return framing;
      const uint32_t length = Be16(b, at);
      at += 2;
      if (length > b.size() - at) return framing;
      ReadNal(NalCodec::kHevc, b.subspan(at, length), facts);
      at += length;
    }
  }
  return framing;
}

// avcC: 5 bytes, the SPS list and the PPS list (SEI rarely, but the
// framing matters).
NalFraming ReadAvcc(std::span<const uint8_t> b, VideoBitstreamFacts& facts) {
  if (b.size() < 7) return {};
  NalFraming framing{.LengthSize = (b[4] & 3) + 1};
  size_t at = 5;
  for (int list = 0; list < 2; ++list) {
    if (at >= b.size()) return framing;
    const uint32_t count = list == 0 ? b[at] & 0x1f : b[at];
    ++at;
    for (uint32_t n = 0; n < count; ++n) {
      if (b.size() - at < 2) return framing;
      const uint32_t length = Be16(b, at);
      at += 2;
      if (length > b.size() - at) return framing;
      ReadNal(NalCodec::kH264, b.subspan(at, length), facts);
      at += length;
    }
  }
  return framing;
}

void SetSource(VideoBitstreamFacts& facts, HeaderSource source) {
  if (facts.Mastering) facts.Mastering->Source = source;
  if (facts.LightLevel) facts.LightLevel->Source = source;
  if (facts.HdrPlus) facts.HdrPlus->Source = source;
}

}  // namespace

std::optional<HdrPlusFacts> ReadHdrPlusT35(std::span<const uint8_t> p) {
  // Country 0xB5 (United States), provider 0x003C (Samsung), oriented code
  // 0x0001, application 4 (ST 2094-40), then its version.
  if (p.size() < 7) return std::nullopt;
  if (p[0] != 0xb5 || Be16(p, 1) != 0x003c || Be16(p, 3) != 0x0001 || p[5] != 4) {
    return std::nullopt;
  }
  HdrPlusFacts out;
  out.ApplicationVersion = p[6];
  out.Profile = HdrPlusProfile(p.subspan(6));
  return out;
}

NalFraming ReadVideoConfiguration(NalCodec codec, std::span<const uint8_t> extradata,
                                  HeaderSource source, VideoBitstreamFacts& facts) {
  if (extradata.empty()) return {};
  // Only what this record adds takes its source.
  VideoBitstreamFacts found;
  NalFraming framing;
  if (StartsWithStartCode(extradata)) {
    ReadAnnexB(codec, extradata, found);
  } else if (extradata[0] == 1) {
    framing = codec == NalCodec::kHevc ? ReadHvcc(extradata, found) : ReadAvcc(extradata, found);
  }
  SetSource(found, source);
  if (!facts.Mastering) facts.Mastering = found.Mastering;
  if (!facts.LightLevel) facts.LightLevel = found.LightLevel;
  if (!facts.HdrPlus) facts.HdrPlus = found.HdrPlus;
  if (!facts.UserDataText) facts.UserDataText = found.UserDataText;
  facts.DolbyVisionRpu = facts.DolbyVisionRpu || found.DolbyVisionRpu;
  facts.DolbyVisionEl = facts.DolbyVisionEl || found.DolbyVisionEl;
  return framing;
}

void ReadVideoPacket(NalCodec codec, std::span<const uint8_t> packet, NalFraming framing,
                     VideoBitstreamFacts& facts) {
  // Some muxers store Annex B in a container that announces lengths; the
  // start code tells.
  if (framing.LengthSize == 0 || StartsWithStartCode(packet)) {
    ReadAnnexB(codec, packet, facts);
  } else if (framing.LengthSize == 1 || framing.LengthSize == 2 || framing.LengthSize == 4) {
    ReadLengthPrefixed(codec, packet, framing.LengthSize, facts);
  }
}

EncoderText SplitEncoderText(std::string_view text) {
  EncoderText out;
  constexpr std::string_view kOptions = " - options: ";
  const size_t options = text.find(kOptions);
  const std::string_view banner = text.substr(0, options);
  if (options != std::string_view::npos) {
    std::string settings;
    std::string_view rest = text.substr(options + kOptions.size());
    while (!rest.empty()) {
      const size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      if (!word.empty()) {
        if (!settings.empty()) settings += " / ";
        settings += word;
      }
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    if (!settings.empty()) out.Settings = std::move(settings);
  }
  // The name and the version: the banner's first two parts.
  const size_t first = banner.find(" - ");
  std::string_view name = banner.substr(0, first);
  if (const size_t build = name.find(" (build "); build != std::string_view::npos) {
    name = name.substr(0, build);
  }
  std::string encoder(name);
  if (first != std::string_view::npos) {
    const std::string_view after = banner.substr(first + 3);
    const std::string_view version = after.substr(0, after.find(" - "));
    if (!version.empty()) encoder += " - " + std::string(version);
  }
  if (!encoder.empty()) out.Name = std::move(encoder);
  return out;
}

}  // namespace reelsift::stream
