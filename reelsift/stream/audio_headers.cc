/*
 * Reads just enough of AAC, AC-3/E-AC-3, TrueHD and DTS headers to tell which commercial format a
 * stream is. Each reader takes raw bytes and returns a small struct of flags, or nullopt when the
 * bytes do not start as that format should; the matching name function then turns the struct into
 * a label. The AAC, E-AC-3 and DTS core fields are walked with BitReader, where one skipped field
 * of the wrong width shifts everything after it. TrueHD and the DTS extensions are recognised by
 * sync words at byte offsets instead. No state is kept between calls.
 */
#include "reelsift/stream/audio_headers.h"

#include <cstddef>

#include "reelsift/stream/bit_reader.h"

namespace reelsift::stream {
namespace {

constexpr int kAacSbr = 5;
constexpr int kAacPs = 29;
constexpr int kAacUsac = 42;

// Five bits hold types up to 30; the value 31 is an escape, with six more bits counted from 32.
// USAC, type 42, is thus coded as 31 followed by 10.
int ObjectType(BitReader& br) {
  const int type = static_cast<int>(br.Bits(5));
  return type == 31 ? 32 + static_cast<int>(br.Bits(6)) : type;
}

// Index 15 means that the rate itself follows as a 24-bit number; any other index stands alone.
void SkipSampleRate(BitReader& br) {
  if (br.Bits(4) == 15) br.Skip(24);
}

// GASpecificConfig; false where its length cannot be known here (a
// program config element), so nothing after it can be read.
bool SkipGaSpecificConfig(BitReader& br, int type, int channels) {
  br.Skip(1);                 // frameLengthFlag
  if (br.Bit()) br.Skip(14);  // coreCoderDelay
  const uint32_t extension = br.Bit();
  if (channels == 0) return false;
  if (type == 6 || type == 20) br.Skip(3);  // layerNr
  if (extension) {
    if (type == 22) br.Skip(5 + 11);
    if (type == 17 || type == 19 || type == 20 || type == 23) br.Skip(3);
    br.Skip(1);  // extensionFlag3
  }
  return br.Ok();
}

// Object types whose config continues with a GASpecificConfig. For others, such as 42, the layout
// after the common fields differs, so the caller stops there and searches no sync extension.
bool IsGeneralAudio(int type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23: return true;
    default: return false;
  }
}

// Does no bounds check: the caller must make sure that at + 4 <= b.size().
uint32_t Be32(std::span<const uint8_t> b, size_t at) {
  return (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) | (uint32_t{b[at + 2]} << 8) |
         b[at + 3];
}

// The core word is accepted only at the start of a frame and the substream word only at the start
// or right after the core; the rest are searched for inside the substream.
constexpr uint32_t kDtsCore = 0x7ffe8001;
constexpr uint32_t kDtsSubstream = 0x64582025;
constexpr uint32_t kDtsXll = 0x41a29547;
constexpr uint32_t kDtsXllX = 0x02000850;
constexpr uint32_t kDtsXllXImax = 0xf14000d0;
constexpr uint32_t kDtsXbr = 0x655e315e;
constexpr uint32_t kDtsX96 = 0x1d95f262;
constexpr uint32_t kDtsLbr = 0x0a801921;

// At most this much of a DTS frame is searched for extension sync words.
constexpr size_t kDtsSearchLimit = 64 * 1024;

}  // namespace

std::optional<AacConfig> ReadAudioSpecificConfig(std::span<const uint8_t> config) {
  BitReader br(config);
  AacConfig out;
  out.ObjectType = ObjectType(br);
  SkipSampleRate(br);
  const int channels = static_cast<int>(br.Bits(4));
  if (!br.Ok() || out.ObjectType == 0) return std::nullopt;
  // Explicit signalling: the first type names the extension, and the extension's sample rate and
  // the core's type follow. Ps must be set before ObjectType is overwritten: 29 followed by 2 ends
  // as ObjectType 2 with Sbr and Ps both true.
  if (out.ObjectType == kAacSbr || out.ObjectType == kAacPs) {
    out.Sbr = true;
    out.Ps = out.ObjectType == kAacPs;
    SkipSampleRate(br);
    out.ObjectType = ObjectType(br);
    if (out.ObjectType == 22) br.Skip(4);
    // The core under SBR must be a real object type.
    if (!br.Ok() || out.ObjectType == 0) return std::nullopt;
    return out;
  }
  if (!IsGeneralAudio(out.ObjectType) || !SkipGaSpecificConfig(br, out.ObjectType, channels)) {
    return out;
  }
  // Backward compatible signalling: a sync extension after the core.
  if (br.BitsLeft() >= 16 && br.Bits(11) == 0x2b7) {
    if (ObjectType(br) == kAacSbr) {
      out.Sbr = br.Bit() != 0;
      if (out.Sbr) {
        SkipSampleRate(br);
        // PS has its own 11-bit sync word and one flag bit, hence 12. It is read only when SBR is
        // on, so Ps never stands without Sbr.
        if (br.BitsLeft() >= 12 && br.Bits(11) == 0x548) out.Ps = br.Bit() != 0;
      }
    }
    // A config cut off inside the extension loses both flags but keeps the core's object type,
    // which was read in full.
    if (!br.Ok()) out.Sbr = out.Ps = false;
  }
  return out;
}

// The bitstream id is in the top five bits of byte 5 for both AC-3 and E-AC-3, so it is read
// before choosing a layout. For E-AC-3 the whole bit stream information must then be walked, since
// the wanted flag comes at its end. A header cut short still returns its Bsid, with ExtensionTypeA
// false.
std::optional<Ac3Frame> ReadAc3Frame(std::span<const uint8_t> frame) {
  if (frame.size() < 6 || frame[0] != 0x0b || frame[1] != 0x77) return std::nullopt;
  Ac3Frame out;
  out.Bsid = frame[5] >> 3;
  if (out.Bsid <= 10 || out.Bsid > 16) return out;

  BitReader br(frame.subspan(2));
  const uint64_t strmtyp = br.Bits(2);
  br.Skip(3 + 11);  // substreamid, frmsiz
  const uint64_t fscod = br.Bits(2);
  // With fscod 3 these two bits hold a reduced sample rate code instead, and the frame has six
  // blocks. Otherwise codes 0, 1, 2 and 3 mean 1, 2, 3 and 6 blocks.
  const uint64_t numblkscod = fscod == 3 ? (br.Skip(2), 3) : br.Bits(2);
  const int blocks = numblkscod == 3 ? 6 : static_cast<int>(numblkscod) + 1;
  const uint64_t acmod = br.Bits(3);
  const uint32_t lfeon = br.Bit();
  br.Skip(5);  // bsid
  // acmod 0 is dual mono: two independent programs, so per-program fields come twice here and
  // below.
  for (int i = 0; i < (acmod == 0 ? 2 : 1); ++i) {
    br.Skip(5);                // dialnorm
    if (br.Bit()) br.Skip(8);  // compr
  }
  // The order of the operands matters: the flag bit exists only in dependent substreams (strmtyp
  // 1), and reading it for others would shift the rest.
  if (strmtyp == 1 && br.Bit()) br.Skip(16);  // chanmap
  if (br.Bit()) {                             // mixmdate
    if (acmod > 2) br.Skip(2);
    if ((acmod & 1) && acmod > 2) br.Skip(6);
    if (acmod & 4) br.Skip(6);
    if (lfeon && br.Bit()) br.Skip(5);
    if (strmtyp == 0) {
      for (int i = 0; i < (acmod == 0 ? 2 : 1); ++i) {
        if (br.Bit()) br.Skip(6);  // pgmscl
      }
      if (br.Bit()) br.Skip(6);  // extpgmscl
      switch (br.Bits(2)) {      // mixdef
        case 1: br.Skip(5); break;
        case 2: br.Skip(12); break;
        // The five bits give a length in bytes, less two: a value of 0 skips 16 bits.
        case 3: br.Skip((br.Bits(5) + 2) * 8); break;
        default: break;
      }
      if (acmod < 2) {
        for (int i = 0; i < (acmod == 0 ? 2 : 1); ++i) {
          if (br.Bit()) br.Skip(14);  // panmean, paninfo
        }
      }
      if (br.Bit()) {  // frmmixcfginfoe
        for (int blk = 0; blk < blocks; ++blk) {
          // A one-block frame has no flag per block, so its five bits follow directly.
          if (blocks == 1 || br.Bit()) br.Skip(5);
        }
      }
    }
  }
  if (br.Bit()) {  // infomdate
    br.Skip(3 + 1 + 1);
    if (acmod == 2) br.Skip(4);
    if (acmod >= 6) br.Skip(2);
    for (int i = 0; i < (acmod == 0 ? 2 : 1); ++i) {
      if (br.Bit()) br.Skip(8);  // mixlevel, roomtyp, adconvtyp
    }
    if (fscod < 3) br.Skip(1);  // sourcefscod
  }
  if (strmtyp == 0 && blocks != 6) br.Skip(1);                // convsync
  // A six-block frame carries the size code without a flag; shorter ones spend a bit to say
  // whether it is there.
  if (strmtyp == 2 && (blocks == 6 || br.Bit())) br.Skip(6);  // frmsizecod
  if (br.Bit()) {                                             // addbsie
    br.Skip(6);                                               // addbsil
    // The flag is the lowest bit of the first additional byte, so the seven bits above it are
    // passed over.
    br.Skip(7);
    out.ExtensionTypeA = br.Bit() != 0;
  }
  if (!br.Ok()) out.ExtensionTypeA = false;
  return out;
}

std::optional<TrueHdSync> ReadTrueHdMajorSync(std::span<const uint8_t> au) {
  // 4 bytes of access unit header, then the major sync: F8 72 6F BA for
  // TrueHD (BB is MLP), the substream count in the high nibble of its 17th
  // byte and substream_info in the 18th.
  if (au.size() < 4 + 18) return std::nullopt;
  if (Be32(au, 4) != 0xf8726fba) return std::nullopt;
  TrueHdSync out;
  out.Substreams = au[4 + 16] >> 4;
  // The top bit counts only with four substreams: bytes 0x40 and 0x80 at offsets 20 and 21 give
  // true.
  out.SixteenChannelPresentation = out.Substreams == 4 && (au[4 + 17] >> 7) == 1;
  return out;
}

std::optional<DtsFrame> ReadDtsFrame(std::span<const uint8_t> frame) {
  if (frame.size() < 4) return std::nullopt;
  DtsFrame out;
  size_t substream_at = 0;
  if (Be32(frame, 0) == kDtsCore) {
    // The last field read below ends at bit 84, so 11 bytes cover them all and the reader cannot
    // overrun.
    if (frame.size() < 11) return std::nullopt;
    out.Core = true;
    // Bit 80 on: EXT_AUDIO_ID (3 bits), EXT_AUDIO (1); the frame size
    // (FSIZE + 1 bytes) at bits 46..59.
    BitReader br(frame.subspan(4));
    br.Skip(1 + 5 + 1 + 7);
    const uint64_t size = br.Bits(14) + 1;
    br.Skip(6 + 4 + 5 + 1 + 1 + 1 + 1 + 1);
    const uint64_t ext_id = br.Bits(3);
    const bool ext = br.Bit() != 0;
    if (ext) {
      out.CoreXch = ext_id == 0;
      out.CoreX96 = ext_id == 2;
    }
    // The substream starts where the core ends: a size field of 2011 means 2012 bytes, so the
    // search starts at offset 2012. Without a core it stays 0.
    substream_at = size;
  }
  // Also guards the subtraction below: a core size reaching beyond the frame means no substream is
  // looked for.
  if (substream_at + 4 <= frame.size() && Be32(frame, substream_at) == kDtsSubstream) {
    out.Substream = true;
    const size_t end = frame.size() - substream_at > kDtsSearchLimit
                           ? substream_at + kDtsSearchLimit
                           : frame.size();
    // Tries every byte offset rather than parsing the substream's headers, and does not stop at a
    // hit, since one frame can carry several extensions.
    for (size_t i = substream_at + 4; i + 4 <= end; ++i) {
      switch (Be32(frame, i)) {
        case kDtsXll: out.Xll = true; break;
        case kDtsXllX:
        case kDtsXllXImax: out.XllX = true; break;
        case kDtsXbr:
        case kDtsX96: out.HighResolution = true; break;
        case kDtsLbr: out.Lbr = true; break;
        default: break;
      }
    }
  }
  if (!out.Core && !out.Substream) return std::nullopt;
  return out;
}

// Ps implies Sbr, so it must be asked first or HE-AACv2 would be named HE-AAC.
std::optional<std::string> AacCommercialName(const AacConfig& config) {
  if (config.ObjectType == kAacUsac) return "xHE-AAC";
  if (config.Ps) return "HE-AACv2";
  if (config.Sbr) return "HE-AAC";
  return std::nullopt;
}

std::string Ac3CommercialName(const Ac3Frame& frame) {
  if (frame.Bsid <= 10) return "Dolby Digital";
  return frame.ExtensionTypeA ? "Dolby Digital Plus with Dolby Atmos" : "Dolby Digital Plus";
}

std::string TrueHdCommercialName(const TrueHdSync& sync) {
  return sync.SixteenChannelPresentation ? "Dolby TrueHD with Dolby Atmos" : "Dolby TrueHD";
}

// Goes from the most specific format down: a frame with both XllX and Xll is DTS:X. LBR counts as
// Express only without a core; with one, the core's own extensions decide the name.
std::string DtsCommercialName(const DtsFrame& frame) {
  if (frame.XllX) return "DTS:X";
  if (frame.Xll) return "DTS-HD Master Audio";
  if (frame.HighResolution) return "DTS-HD High Resolution Audio";
  if (frame.Lbr && !frame.Core) return "DTS Express";
  if (frame.CoreXch) return "DTS-ES";
  if (frame.CoreX96) return "DTS 96/24";
  return "DTS";
}

}  // namespace reelsift::stream
