#include "reelsift/stream/stream_end.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "reelsift/base/descriptor.h"

namespace reelsift::stream {
namespace {

// The largest Ogg page: a 27-byte header, 255 lacing values of 255 bytes.
constexpr int64_t kMaxOggPage = 27 + 255 + 255 * 255;
// Two of them, so the tail of a file longer than that holds a whole page.
constexpr int64_t kOggTail = 2 * kMaxOggPage;
// Sync bytes this many packets apart make a transport stream.
constexpr int kTransportPackets = 3;
constexpr size_t kHead = 4096;

size_t ReadAt(int fd, int64_t at, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Ogg's CRC-32: polynomial 0x04c11db7, not reflected, over the page with
// its checksum field as zero.
uint32_t OggCrc(const unsigned char* page, size_t n) {
  static const std::array<uint32_t, 256> kTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) != 0 ? (r << 1) ^ 0x04c11db7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = i >= 22 && i < 26 ? 0 : page[i];
    crc = (crc << 8) ^ kTable[((crc >> 24) ^ b) & 0xff];
  }
  return crc;
}

bool IsOggPageStart(const unsigned char* p, size_t n) {
  return n >= 5 && std::memcmp(p, "OggS", 4) == 0 && p[4] == 0;
}

// Where the file's bytes end but for zeros after them (a preallocated file
// whose writing stopped): 0 for a file of zeros.
int64_t EndOfNonZero(int fd, int64_t size) {
  constexpr int64_t kChunk = 64 * 1024;
  std::vector<unsigned char> chunk(kChunk);
  for (int64_t end = size; end > 0;) {
    const int64_t from = end > kChunk ? end - kChunk : 0;
    const size_t n = ReadAt(fd, from, chunk.data(), static_cast<size_t>(end - from));
    if (n < static_cast<size_t>(end - from)) return size;  // unreadable: judged as it is
    for (size_t i = n; i-- > 0;) {
      if (chunk[i] != 0) return from + static_cast<int64_t>(i) + 1;
    }
    end = from;
  }
  return 0;
}

// The pages at the file's end, zeros after them aside: the last one whose
// checksum holds, and a page begun after it that the file does not hold
// whole. A last page that does not end its stream says so whatever follows
// it (zeros, bytes that are no page).
OggEnd ReadOggEnd(int fd, int64_t file_size) {
  OggEnd out;
  const int64_t size = EndOfNonZero(fd, file_size);
  const int64_t from = size > kOggTail ? size - kOggTail : 0;
  std::vector<unsigned char> tail(static_cast<size_t>(size - from));
  const size_t n = ReadAt(fd, from, tail.data(), tail.size());
  tail.resize(n);
  std::optional<int64_t> partial_at;
  int64_t partial_missing = -1;  // unknown while the header itself is cut
  for (size_t at = n < 5 ? 0 : n - 4; at-- > 0;) {
    if (!IsOggPageStart(&tail[at], n - at)) continue;
    const size_t held = n - at;
    const int64_t start = from + static_cast<int64_t>(at);
    if (held < 27 || held < 27 + size_t{tail[at + 26]}) {
      partial_at = start;  // the header itself is cut
      partial_missing = -1;
      continue;
    }
    const size_t segments = tail[at + 26];
    size_t length = 27 + segments;
    for (size_t k = 0; k < segments; ++k) length += tail[at + 27 + k];
    if (length > held) {
      partial_at = start;
      partial_missing = static_cast<int64_t>(length - held);
      continue;
    }
    const uint32_t stored = uint32_t{tail[at + 22]} | (uint32_t{tail[at + 23]} << 8) |
                            (uint32_t{tail[at + 24]} << 16) | (uint32_t{tail[at + 25]} << 24);
    if (OggCrc(&tail[at], length) != stored) {
      continue;  // "OggS" inside a packet's data
    }
    const int64_t end = start + static_cast<int64_t>(length);
    if (partial_at && *partial_at >= end) {
      out.PartialPageAt = partial_at;
      // Zeros in place of the rest of the page are missing too.
      if (partial_missing > 0) out.PartialPageMissing = partial_missing - (file_size - size);
      if (out.PartialPageMissing && *out.PartialPageMissing <= 0) out.PartialPageMissing.reset();
    } else {
      out.NoEndOfStream = (tail[at + 5] & 0x04) == 0;
    }
    return out;
  }
  return out;
}

std::optional<int> TransportPacketSize(const unsigned char* head, size_t n, int64_t size) {
  for (const int packet : {188, 192}) {
    const size_t first = packet == 192 ? 4 : 0;
    int syncs = 0;
    bool all = true;
    for (size_t at = first; at < n && static_cast<int64_t>(at) < size; at += packet) {
      if (head[at] != 0x47) {
        all = false;
        break;
      }
      ++syncs;
    }
    if (all && syncs >= kTransportPackets) return packet;
  }
  return std::nullopt;
}

struct MpegHeader {
  int version = 0;  // 1, 2, or 25 for MPEG-2.5
  int layer = 0;
  int length = 0;
  bool mono = false;
};

std::optional<MpegHeader> ParseMpegHeader(const unsigned char* p, size_t n) {
  if (n < 4 || p[0] != 0xff || (p[1] & 0xe0) != 0xe0) return std::nullopt;
  const int version_bits = (p[1] >> 3) & 3;
  const int layer_bits = (p[1] >> 1) & 3;
  const int bitrate_index = p[2] >> 4;
  const int rate_index = (p[2] >> 2) & 3;
  if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 ||
      rate_index == 3) {
    return std::nullopt;
  }
  static constexpr int kBitrates[2][3][15] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
  static constexpr int kRates[3] = {44100, 48000, 32000};
  MpegHeader h;
  h.version = version_bits == 3 ? 1 : version_bits == 2 ? 2 : 25;
  h.layer = 4 - layer_bits;
  h.mono = (p[3] >> 6) == 3;
  const bool lsf = h.version != 1;
  const int64_t bitrate = int64_t{kBitrates[lsf ? 1 : 0][h.layer - 1][bitrate_index]} * 1000;
  const int rate = kRates[rate_index] >> (h.version == 1 ? 0 : h.version == 2 ? 1 : 2);
  const int padding = (p[2] >> 1) & 1;
  if (h.layer == 1) {
    h.length = static_cast<int>((12 * bitrate / rate + padding) * 4);
  } else if (h.layer == 3 && lsf) {
    h.length = static_cast<int>(72 * bitrate / rate + padding);
  } else {
    h.length = static_cast<int>(144 * bitrate / rate + padding);
  }
  return h;
}

// After an ID3v2 tag, the first frame; its Xing/Info header sits after the
// side information, a VBRI header 32 bytes after the frame header.
std::optional<Mp3Totals> ReadMp3Totals(int fd) {
  std::array<unsigned char, 10> id3{};
  int64_t start = 0;
  // Tags one after another, as some writers leave them.
  for (int tags = 0; tags < 8; ++tags) {
    if (ReadAt(fd, start, id3.data(), id3.size()) < id3.size() ||
        std::memcmp(id3.data(), "ID3", 3) != 0) {
      break;
    }
    const int64_t tag = (int64_t{id3[6] & 0x7f} << 21) | (int64_t{id3[7] & 0x7f} << 14) |
                        (int64_t{id3[8] & 0x7f} << 7) | int64_t{id3[9] & 0x7f};
    start += 10 + tag + ((id3[5] & 0x10) != 0 ? 10 : 0);
  }
  std::array<unsigned char, 512> frame{};
  const size_t n = ReadAt(fd, start, frame.data(), frame.size());
  std::optional<MpegHeader> h = ParseMpegHeader(frame.data(), n);
  if (!h || h->layer != 3) return std::nullopt;
  Mp3Totals out;
  const size_t side = h->version == 1 ? (h->mono ? 17 : 32) : (h->mono ? 9 : 17);
  const size_t xing = 4 + side;
  if (n >= xing + 16 &&
      (std::memcmp(&frame[xing], "Xing", 4) == 0 || std::memcmp(&frame[xing], "Info", 4) == 0)) {
    // Flags: 1 frames, 2 bytes, 4 table of contents, 8 quality.
    const uint32_t flags = BigEndian32(&frame[xing + 4]);
    if ((flags & 1) != 0) out.Frames = BigEndian32(&frame[xing + 8]);
    return out;
  }
  constexpr size_t kVbri = 4 + 32;
  if (n >= kVbri + 18 && std::memcmp(&frame[kVbri], "VBRI", 4) == 0) {
    out.Frames = BigEndian32(&frame[kVbri + 14]);
    return out;
  }
  return std::nullopt;
}

// A raw audio frame header: the bytes it needs to give the frame's length
// and, when they are there, that length; none for bytes that start no
// such header.
struct RawFrameHeader {
  size_t sync = 0;  // the bytes of the sync word
  size_t need = 0;  // the bytes that give the length
};

RawFrameHeader RawHeaderShape(RawAudioFrames kind) {
  switch (kind) {
    case RawAudioFrames::kAdts: return {.sync = 2, .need = 6};
    case RawAudioFrames::kAc3: return {.sync = 2, .need = 6};
    case RawAudioFrames::kDtsCore: return {.sync = 4, .need = 8};
  }
  return {};
}

bool RawSyncAt(RawAudioFrames kind, const uint8_t* p) {
  switch (kind) {
    case RawAudioFrames::kAdts: return p[0] == 0xff && (p[1] & 0xf6) == 0xf0;
    case RawAudioFrames::kAc3: return p[0] == 0x0b && p[1] == 0x77;
    case RawAudioFrames::kDtsCore: return BigEndian32(p) == 0x7ffe8001u;
  }
  return false;
}

// AC-3's frame size in 16-bit words, by sample rate code and bit rate:
// 1536 samples at the bit rate, 44.1 kHz's rounded down, and its odd codes
// one word more.
std::optional<int64_t> Ac3FrameBytes(unsigned fscod, unsigned frmsizecod) {
  constexpr std::array<int64_t, 19> kKbps = {32,  40,  48,  56,  64,  80,  96,  112, 128, 160,
                                             192, 224, 256, 320, 384, 448, 512, 576, 640};
  if (frmsizecod >= 2 * kKbps.size()) return std::nullopt;
  const int64_t kbps = kKbps[frmsizecod / 2];
  int64_t words = 0;
  switch (fscod) {
    case 0: words = kbps * 2; break;
    case 1: words = kbps * 960 / 441 + (frmsizecod & 1); break;
    case 2: words = kbps * 3; break;
    default: return std::nullopt;
  }
  return words * 2;
}

// The length of the frame whose header (`need` bytes of it) starts at `p`.
std::optional<int64_t> RawFrameLength(RawAudioFrames kind, const uint8_t* p) {
  switch (kind) {
    case RawAudioFrames::kAdts: {
      const int64_t length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
      if (length < 7) return std::nullopt;
      return length;
    }
    case RawAudioFrames::kAc3: {
      const unsigned bsid = p[5] >> 3;
      if (bsid <= 10) return Ac3FrameBytes(p[4] >> 6, p[4] & 0x3f);
      if (bsid > 16) return std::nullopt;
      // E-AC-3: frmsiz counts the frame's 16-bit words, less one.
      const int64_t length = ((((p[2] & 0x07) << 8) | p[3]) + 1) * 2;
      if (length < 6) return std::nullopt;
      return length;
    }
    case RawAudioFrames::kDtsCore: {
      // FSIZE: 14 bits from bit 46, the frame's bytes less one; below 95
      // is invalid.
      const int64_t fsize = ((p[5] & 0x03) << 12) | (p[6] << 4) | (p[7] >> 4);
      if (fsize < 95) return std::nullopt;
      return fsize + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> FrameRunningPastEnd(RawAudioFrames kind, std::span<const uint8_t> bytes) {
  const RawFrameHeader shape = RawHeaderShape(kind);
  const auto size = static_cast<int64_t>(bytes.size());
  int64_t at = 0;
  while (at < size) {
    const auto left = static_cast<size_t>(size - at);
    const uint8_t* p = bytes.data() + at;
    // The parser may hand out the first bytes of a cut sync word with the
    // frame before.
    if (left < shape.sync) {
      return left >= 2 && kind == RawAudioFrames::kDtsCore && p[0] == 0x7f && p[1] == 0xfe
                 ? std::optional<int64_t>(at)
                 : std::nullopt;
    }
    if (!RawSyncAt(kind, p)) return std::nullopt;
    if (left < shape.need) return at;
    const std::optional<int64_t> length = RawFrameLength(kind, p);
    if (!length) return std::nullopt;
    if (*length > size - at) return at;
    at += *length;
  }
  return std::nullopt;
}

std::optional<int> MpegAudioFrameLength(std::span<const uint8_t> bytes) {
  std::optional<MpegHeader> h = ParseMpegHeader(bytes.data(), bytes.size());
  if (!h) return std::nullopt;
  return h->length;
}

std::optional<TrailingZeros> ReadTrailingZeros(const std::string& path) {
  base::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  TrailingZeros out;
  out.FileSize = static_cast<int64_t>(st.st_size);
  // An intact file ends in a non-zero byte within the first small read;
  // only a zeroed one reads further, and never more than the bound.
  constexpr int64_t kFirst = 4096;
  constexpr int64_t kBound = 16 * 1024 * 1024;
  std::vector<unsigned char> chunk(static_cast<size_t>(kFirst));
  for (int64_t end = out.FileSize, step = kFirst; end > 0;) {
    if (out.Zeros >= kBound) {
      out.Bounded = true;
      return out;
    }
    const int64_t from = end > step ? end - step : 0;
    const auto n = static_cast<size_t>(end - from);
    chunk.resize(n);
    if (ReadAt(fd.Get(), from, chunk.data(), n) < n) return std::nullopt;
    for (size_t i = n; i-- > 0;) {
      if (chunk[i] != 0) {
        out.Zeros += static_cast<int64_t>(n - i - 1);
        return out;
      }
    }
    out.Zeros += static_cast<int64_t>(n);
    end = from;
    step = std::min<int64_t>(step * 4, 1024 * 1024);
  }
  return out;
}

std::optional<StreamEnd> ReadStreamEnd(const std::string& path, bool mp3) {
  base::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  StreamEnd out;
  out.FileSize = static_cast<int64_t>(st.st_size);
  std::array<unsigned char, kHead> head{};
  const size_t n = ReadAt(fd.Get(), 0, head.data(), head.size());
  if (IsOggPageStart(head.data(), n)) out.Ogg = ReadOggEnd(fd.Get(), out.FileSize);
  out.TransportPacketSize = TransportPacketSize(head.data(), n, out.FileSize);
  if (mp3) out.Mp3 = ReadMp3Totals(fd.Get());
  return out;
}

}  // namespace reelsift::stream
