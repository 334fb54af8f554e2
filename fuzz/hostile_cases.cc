#include "fuzz/hostile_cases.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>

namespace reelsift::hostile {
namespace {

using Bytes = std::vector<std::byte>;

// Most fields each format family overwrites; the rest are skipped evenly.
constexpr size_t kMaxLengthFieldsPerSeed = 24;
constexpr size_t kHeaderBytesFlipped = 32;

uint8_t At(std::span<const std::byte> d, size_t i) { return std::to_integer<uint8_t>(d[i]); }

uint32_t Be32(std::span<const std::byte> d, size_t i) {
  return uint32_t{At(d, i)} << 24 | uint32_t{At(d, i + 1)} << 16 | uint32_t{At(d, i + 2)} << 8 |
         At(d, i + 3);
}

uint32_t Le32(std::span<const std::byte> d, size_t i) {
  return uint32_t{At(d, i + 3)} << 24 | uint32_t{At(d, i + 2)} << 16 | uint32_t{At(d, i + 1)} << 8 |
         At(d, i);
}

bool HasTag(std::span<const std::byte> d, size_t i, std::string_view tag) {
  if (i + tag.size() > d.size()) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    if (At(d, i + k) != static_cast<uint8_t>(tag[k])) return false;
  }
  return true;
}

std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// xorshift64*, so the cases do not depend on the standard library's engines.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed ? seed : 0x9E3779B97F4A7C15u) {}
  uint64_t Next() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 0x2545F4914F6CDD1Du;
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

uint64_t HashOf(std::string_view text) {
  uint64_t h = 1469598103934665603u;  // FNV-1a
  for (char c : text) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211u;
  return h;
}

// ---- ISO BMFF (mp4, mov, m4a): size(4) type(4) [largesize(8)] body.

bool IsBmffContainer(std::string_view type) {
  static constexpr std::string_view kContainers[] = {"moov", "trak", "mdia", "minf", "stbl",
                                                     "edts", "dinf", "udta", "mvex", "moof",
                                                     "traf", "mfra", "meta", "ilst", "sinf"};
  return std::find(std::begin(kContainers), std::end(kContainers), type) != std::end(kContainers);
}

// Tables whose entry count follows version and flags: a count of all ones
// asks for more entries than any file holds.
bool IsBmffTable(std::string_view type) {
  static constexpr std::string_view kTables[] = {"stts", "stsc", "stsz", "stco", "co64",
                                                 "stss", "ctts", "elst", "dref", "stsd",
                                                 "trun", "sgpd", "sbgp"};
  return std::find(std::begin(kTables), std::end(kTables), type) != std::end(kTables);
}

void WalkBmff(std::span<const std::byte> d, size_t begin, size_t end, int depth,
              std::vector<LengthField>& out) {
  size_t pos = begin;
  while (pos + 8 <= end && depth < 8) {
    uint64_t size = Be32(d, pos);
    const std::string type(reinterpret_cast<const char*>(d.data() + pos + 4), 4);
    size_t header = 8;
    if (size == 1) {
      if (pos + 16 > end) return;
      size = uint64_t{Be32(d, pos + 8)} << 32 | Be32(d, pos + 12);
      header = 16;
    } else if (size == 0) {
      size = end - pos;
    }
    if (size < header || size > end - pos) return;
    out.push_back({pos, 4, type});
    if (IsBmffTable(type) && size >= header + 8) {
      out.push_back({pos + header + 4, 4, type + "-count"});
      if (type == "stsz" && size >= header + 12) {
        out.push_back({pos + header + 8, 4, "stsz-count"});
      }
    }
    // meta is a full box: its children start after version and flags.
    const size_t skip = type == "meta" ? 4 : 0;
    if (IsBmffContainer(type)) WalkBmff(d, pos + header + skip, pos + size, depth + 1, out);
    pos += size;
  }
}

bool LooksLikeBmff(std::span<const std::byte> d) {
  return d.size() >= 8 && (HasTag(d, 4, "ftyp") || HasTag(d, 4, "moov") || HasTag(d, 4, "mdat") ||
                           HasTag(d, 4, "free"));
}

// ---- EBML (mkv, webm): ID vint (marker kept), size vint, body.

// Length of the vint at `pos`, from its first byte's leading zeros; 0 when
// invalid.
size_t VintLength(std::span<const std::byte> d, size_t pos) {
  if (pos >= d.size()) return 0;
  const uint8_t first = At(d, pos);
  for (size_t len = 1; len <= 8; ++len) {
    if (first & (0x80 >> (len - 1))) return pos + len <= d.size() ? len : 0;
  }
  return 0;
}

uint64_t VintValue(std::span<const std::byte> d, size_t pos, size_t len) {
  uint64_t v = At(d, pos) & (0xFF >> len);
  for (size_t k = 1; k < len; ++k) v = v << 8 | At(d, pos + k);
  return v;
}

bool IsEbmlMaster(uint64_t id) {
  switch (id) {
    case 0x1A45DFA3:  // EBML header
    case 0x18538067:  // Segment
    case 0x114D9B74:  // SeekHead
    case 0x4DBB:      // Seek
    case 0x1549A966:  // Info
    case 0x1654AE6B:  // Tracks
    case 0xAE:        // TrackEntry
    case 0xE0:        // Video
    case 0xE1:        // Audio
    case 0x6D80:      // ContentEncodings
    case 0x1F43B675:  // Cluster
    case 0xA0:        // BlockGroup
    case 0x1C53BB6B:  // Cues
    case 0xBB:        // CuePoint
    case 0xB7:        // CueTrackPositions
    case 0x1941A469:  // Attachments
    case 0x61A7:      // AttachedFile
    case 0x1254C367:  // Tags
    case 0x7373:      // Tag
    case 0x67C8:      // SimpleTag
      return true;
    default: return false;
  }
}

void WalkEbml(std::span<const std::byte> d, size_t begin, size_t end, int depth,
              std::vector<LengthField>& out) {
  size_t pos = begin;
  while (pos < end && depth < 8) {
    const size_t id_len = VintLength(d, pos);
    if (id_len == 0 || id_len > 4) return;
    uint64_t id = 0;
    for (size_t k = 0; k < id_len; ++k) id = id << 8 | At(d, pos + k);
    const size_t size_pos = pos + id_len;
    const size_t size_len = VintLength(d, size_pos);
    if (size_len == 0) return;
    const uint64_t size = VintValue(d, size_pos, size_len);
    const size_t body = size_pos + size_len;
    const bool unknown = size == (uint64_t{1} << (7 * size_len)) - 1;
    if (body > end) return;
    const size_t body_end = unknown || size > end - body ? end : body + size;
    out.push_back({size_pos, size_len, "ebml-" + Hex(id), /*ebml_vint=*/true});
    if (IsEbmlMaster(id)) WalkEbml(d, body, body_end, depth + 1, out);
    pos = body_end;
  }
}

// ---- RIFF (avi, wav): id(4) size(4, little-endian) body, padded to even.

void WalkRiff(std::span<const std::byte> d, size_t begin, size_t end, int depth,
              std::vector<LengthField>& out) {
  size_t pos = begin;
  while (pos + 8 <= end && depth < 6) {
    const std::string id(reinterpret_cast<const char*>(d.data() + pos), 4);
    const uint64_t size = Le32(d, pos + 4);
    out.push_back({pos + 4, 4, id});
    const size_t body = pos + 8;
    const size_t body_end = size > end - body ? end : body + size;
    if ((id == "RIFF" || id == "LIST") && body + 4 <= body_end) {
      WalkRiff(d, body + 4, body_end, depth + 1, out);
    }
    pos = body_end + ((body_end - body) & 1);
  }
}

// ---- FLAC: "fLaC", then blocks of last-flag/type(1) length(3) body.

void WalkFlac(std::span<const std::byte> d, std::vector<LengthField>& out) {
  size_t pos = 4;
  while (pos + 4 <= d.size()) {
    const uint8_t head = At(d, pos);
    const size_t length =
        size_t{At(d, pos + 1)} << 16 | size_t{At(d, pos + 2)} << 8 | At(d, pos + 3);
    out.push_back({pos + 1, 3, "flac-block-" + std::to_string(head & 0x7F)});
    pos += 4 + length;
    if (head & 0x80) break;
  }
}

// ---- Ogg: pages of a 27-byte header, a segment table, the segments.

void WalkOgg(std::span<const std::byte> d, std::vector<LengthField>& out) {
  size_t pos = 0;
  for (int page = 0; page < 6 && pos + 27 <= d.size() && HasTag(d, pos, "OggS"); ++page) {
    const size_t segments = At(d, pos + 26);
    if (pos + 27 + segments > d.size()) return;
    out.push_back({pos + 26, 1, "ogg-page-segments"});
    size_t body = 0;
    for (size_t k = 0; k < segments; ++k) body += At(d, pos + 27 + k);
    if (segments > 0) out.push_back({pos + 27, 1, "ogg-lacing"});
    pos += 27 + segments + body;
  }
}

// ---- MPEG-TS: 188-byte packets; section_length of PSI tables, the
// PES_packet_length of PES headers, adaptation_field_length.

void WalkTs(std::span<const std::byte> d, std::vector<LengthField>& out) {
  std::set<std::string> seen;
  for (size_t pos = 0; pos + 188 <= d.size() && out.size() < 16; pos += 188) {
    if (At(d, pos) != 0x47) return;
    const bool unit_start = At(d, pos + 1) & 0x40;
    const unsigned pid = (At(d, pos + 1) & 0x1F) << 8 | At(d, pos + 2);
    const unsigned control = (At(d, pos + 3) >> 4) & 0x3;
    size_t payload = pos + 4;
    if (control & 0x2) {
      if (seen.insert("af").second) out.push_back({payload, 1, "ts-adaptation-length"});
      payload += 1 + At(d, payload);
    }
    if (!(control & 0x1) || !unit_start || payload + 9 > pos + 188) continue;
    if (At(d, payload) == 0 && At(d, payload + 1) == 0 && At(d, payload + 2) == 1) {
      const std::string what = "ts-pes-length-" + std::to_string(pid);
      if (seen.insert(what).second) out.push_back({payload + 4, 2, what});
    } else {
      // pointer_field, then table_id and the 12-bit section_length.
      const size_t table = payload + 1 + At(d, payload);
      const std::string what = "ts-section-length-" + std::to_string(pid);
      if (table + 3 <= pos + 188 && seen.insert(what).second) {
        out.push_back({table + 1, 2, what, false, /*low_12_bits=*/true});
      }
    }
  }
}

// Keeps at most `limit` fields, evenly spread, in offset order.
std::vector<LengthField> Spread(std::vector<LengthField> fields, size_t limit) {
  std::sort(fields.begin(), fields.end(),
            [](const LengthField& a, const LengthField& b) { return a.offset < b.offset; });
  if (fields.size() <= limit) return fields;
  std::vector<LengthField> kept;
  for (size_t k = 0; k < limit; ++k) kept.push_back(fields[k * fields.size() / limit]);
  return kept;
}

void SetAllOnes(Bytes& bytes, const LengthField& f) {
  for (size_t k = 0; k < f.width; ++k) {
    std::byte& b = bytes[f.offset + k];
    if (k == 0 && f.ebml_vint) {
      // Keep the length marker: its bit and the zeros before it.
      b |= std::byte{static_cast<uint8_t>(0xFF >> f.width)};
    } else if (k == 0 && f.low_12_bits) {
      b |= std::byte{0x0F};
    } else {
      b = std::byte{0xFF};
    }
  }
}

std::string Padded(size_t v, int width) {
  std::string text = std::to_string(v);
  if (static_cast<int>(text.size()) < width) text.insert(0, width - text.size(), '0');
  return text;
}

}  // namespace

std::string_view ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

std::string_view StemOf(std::string_view name) {
  return name.substr(0, name.size() - ExtensionOf(name).size());
}

std::vector<LengthField> FindLengthFields(std::span<const std::byte> d) {
  std::vector<LengthField> out;
  if (LooksLikeBmff(d)) {
    WalkBmff(d, 0, d.size(), 0, out);
  } else if (d.size() >= 4 && Be32(d, 0) == 0x1A45DFA3) {
    WalkEbml(d, 0, d.size(), 0, out);
  } else if (HasTag(d, 0, "RIFF")) {
    WalkRiff(d, 0, d.size(), 0, out);
  } else if (HasTag(d, 0, "fLaC")) {
    WalkFlac(d, out);
  } else if (HasTag(d, 0, "OggS")) {
    WalkOgg(d, out);
  } else if (d.size() >= 188 && At(d, 0) == 0x47) {
    WalkTs(d, out);
  } else if (HasTag(d, 0, "ID3") && d.size() >= 10) {
    out.push_back({6, 4, "id3-size"});
  }
  return Spread(std::move(out), kMaxLengthFieldsPerSeed);
}

std::vector<Case> VariantsOf(std::string_view seed_name, std::span<const std::byte> seed) {
  const std::string stem(StemOf(seed_name));
  const std::string ext(ExtensionOf(seed_name));
  const Bytes original(seed.begin(), seed.end());
  const size_t size = original.size();
  std::vector<Case> cases;
  auto add = [&](std::string family, std::string detail, Bytes bytes, Expect expect) {
    cases.push_back(
        {stem + "." + family + "-" + detail + ext, std::move(family), std::move(bytes), expect});
  };

  add("pristine", "0", original, Expect::kDescribes);

  // Truncated prefixes: every length up to 64 bytes, then powers of two,
  // then fractions of the whole.
  std::set<size_t> lengths;
  for (size_t n = 0; n <= 64 && n < size; ++n) lengths.insert(n);
  for (size_t n = 128; n < size; n *= 2) lengths.insert(n);
  for (size_t percent : {10, 50, 90}) lengths.insert(size * percent / 100);
  // Even the empty prefix may open: FFmpeg falls back to the name's
  // extension, and some demuxers (flac) then build a stream from nothing.
  for (size_t n : lengths) {
    add("prefix", Padded(n, 6), Bytes(original.begin(), original.begin() + n), Expect::kEither);
  }

  // Each header byte inverted on its own.
  for (size_t i = 0; i < kHeaderBytesFlipped && i < size; ++i) {
    Bytes bytes = original;
    bytes[i] ^= std::byte{0xFF};
    add("flip", Padded(i, 2), std::move(bytes), Expect::kEither);
  }

  // Length fields set to all ones, one at a time.
  for (const LengthField& field : FindLengthFields(original)) {
    Bytes bytes = original;
    SetAllOnes(bytes, field);
    add("ones", Hex(field.offset) + "-" + field.what, std::move(bytes), Expect::kEither);
  }

  // Zeroed ranges: the header, what follows it, the middle, the tail.
  struct Range {
    const char* what;
    size_t begin, end;
  };
  const Range ranges[] = {
      {"head32", 0, 32},
      {"after-head", 32, 512},
      {"middle10pct", size * 45 / 100, size * 55 / 100},
      {"tail10pct", size * 90 / 100, size},
      {"tail50pct", size / 2, size},
  };
  for (const Range& r : ranges) {
    Bytes bytes = original;
    const size_t end = std::min(r.end, size);
    if (r.begin >= end) continue;
    std::fill(bytes.begin() + r.begin, bytes.begin() + end, std::byte{0});
    add("zero", r.what, std::move(bytes), Expect::kEither);
  }

  // Lying bitstream headers the record reads beyond the demuxer: the size
  // byte of an HEVC prefix SEI message set to 255 (past its unit), the
  // windows of an HDR10+ message zeroed, a TrueHD major sync claiming 15
  // substreams, an AC-3 frame's bitstream id all ones. First match of each.
  struct Marker {
    const char* what;
    std::vector<uint8_t> pattern;
    size_t offset;  // from the pattern's start
    uint8_t value;
    size_t count;
  };
  const Marker markers[] = {
      {"sei-mastering-size", {0x4e, 0x01, 0x89}, 3, 0xff, 1},
      {"sei-light-size", {0x4e, 0x01, 0x90}, 3, 0xff, 1},
      {"sei-user-data-size", {0x4e, 0x01, 0x05}, 3, 0xff, 1},
      {"hdr10plus-windows", {0xb5, 0x00, 0x3c, 0x00, 0x01, 0x04}, 7, 0x00, 8},
      {"truehd-substreams", {0xf8, 0x72, 0x6f, 0xba}, 16, 0xf0, 1},
      {"ac3-bsid", {0x0b, 0x77}, 5, 0xff, 1},
  };
  for (const Marker& m : markers) {
    const auto at =
        std::search(original.begin(), original.end(), m.pattern.begin(), m.pattern.end(),
                    [](std::byte a, uint8_t b) { return std::to_integer<uint8_t>(a) == b; });
    const size_t from = static_cast<size_t>(at - original.begin()) + m.offset;
    if (at == original.end() || from >= size) continue;
    Bytes bytes = original;
    std::fill(bytes.begin() + from, bytes.begin() + std::min(size, from + m.count),
              std::byte{m.value});
    add("header", m.what, std::move(bytes), Expect::kEither);
  }

  // Seeded random bytes: scattered over the file, or everything after the
  // first 16 bytes (the magic stays, so the demuxer takes the bait).
  Random random(HashOf(seed_name));
  for (size_t per_mille : {1, 10, 50}) {
    Bytes bytes = original;
    const size_t count = std::max<size_t>(1, size * per_mille / 1000);
    for (size_t k = 0; k < count; ++k) {
      bytes[random.Below(size)] = std::byte{static_cast<uint8_t>(random.Next())};
    }
    add("random", "scatter" + std::to_string(per_mille) + "permille", std::move(bytes),
        Expect::kEither);
  }
  for (int variant = 0; variant < 2; ++variant) {
    Bytes bytes = original;
    for (size_t k = std::min<size_t>(16, size); k < size; ++k) {
      bytes[k] = std::byte{static_cast<uint8_t>(random.Next())};
    }
    add("random", "after-magic" + std::to_string(variant), std::move(bytes), Expect::kEither);
  }
  return cases;
}

std::vector<Case> StandaloneCases() {
  std::vector<Case> cases;
  cases.push_back({"empty.bin", "empty", {}, Expect::kFails});
  for (uint64_t seed : {1, 2, 3}) {
    Random random(seed);
    Bytes bytes(size_t{4096} << seed);
    for (std::byte& b : bytes) b = std::byte{static_cast<uint8_t>(random.Next())};
    cases.push_back(
        {"random-" + std::to_string(seed) + ".bin", "random", std::move(bytes), Expect::kEither});
  }
  return cases;
}

}  // namespace reelsift::hostile
