#include "reelsift/stream/declared_size.h"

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

// A fragmented file has two boxes a fragment; past this many the walk
// gives up rather than read a hostile file's millions of empty boxes.
constexpr int kMaxBoxes = 1 << 20;

class Bytes {
 public:
  Bytes(int fd, int64_t size) : fd_(fd), size_(size) {}

  // Up to `n` bytes at `at`; fewer near the end.
  size_t ReadAt(int64_t at, unsigned char* out, size_t n) const {
    size_t got = 0;
    while (got < n) {
      ssize_t r =
          ::pread(fd_, out + got, n - got, static_cast<off_t>(at) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    return got;
  }

  int64_t Size() const { return size_; }

 private:
  int fd_;
  int64_t size_;
};

uint64_t BigEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// RIFF (little-endian) and RIFX (big-endian): the chunk's size after its
// 8-byte header. 0 and all ones are what writers that could not seek back
// leave.
std::optional<int64_t> RiffSize(const unsigned char* head, size_t n) {
  if (n < 12) return std::nullopt;
  uint32_t size = 0;
  if (std::memcmp(head, "RIFF", 4) == 0) {
    size = static_cast<uint32_t>(head[4]) | (static_cast<uint32_t>(head[5]) << 8) |
           (static_cast<uint32_t>(head[6]) << 16) | (static_cast<uint32_t>(head[7]) << 24);
  } else if (std::memcmp(head, "RIFX", 4) == 0) {
    size = static_cast<uint32_t>(BigEndian(head + 4, 4));
  } else {
    return std::nullopt;
  }
  if (size == 0 || size == UINT32_MAX) return std::nullopt;
  return int64_t{size} + 8;
}

// AIFF and AIFF-C: the FORM chunk's size after its 8-byte header, and the
// end of its SSND chunk (the samples) where that reaches further. 0 and
// all ones are what writers that could not seek back leave.
std::optional<int64_t> AiffSize(const Bytes& bytes, const unsigned char* head, size_t n) {
  if (n < 12 || std::memcmp(head, "FORM", 4) != 0 ||
      (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0)) {
    return std::nullopt;
  }
  const auto form = static_cast<uint32_t>(BigEndian(head + 4, 4));
  if (form == 0 || form == UINT32_MAX) return std::nullopt;
  int64_t declared = int64_t{form} + 8;
  // The chunks, each padded to an even size, up to the SSND chunk.
  int64_t at = 12;
  for (int i = 0; i < kMaxBoxes && at + 8 <= bytes.Size(); ++i) {
    std::array<unsigned char, 8> chunk{};
    if (bytes.ReadAt(at, chunk.data(), chunk.size()) != chunk.size()) break;
    const auto size = static_cast<int64_t>(BigEndian(chunk.data() + 4, 4));
    if (std::memcmp(chunk.data(), "SSND", 4) == 0) {
      if (size != 0 && size != UINT32_MAX) declared = std::max(declared, at + 8 + size);
      break;
    }
    at += 8 + size + (size & 1);
  }
  return declared;
}

// Sun AU: the data offset and the data size after it; all ones is the
// size left unknown.
std::optional<int64_t> AuSize(const unsigned char* head, size_t n) {
  if (n < 24 || std::memcmp(head, ".snd", 4) != 0) return std::nullopt;
  const auto offset = static_cast<uint32_t>(BigEndian(head + 4, 4));
  const auto size = static_cast<uint32_t>(BigEndian(head + 8, 4));
  if (offset < 24 || size == UINT32_MAX) return std::nullopt;
  return int64_t{offset} + size;
}

// An EBML variable-length integer: its length from the leading zeros of its
// first byte, its value with the marker bit taken off (for a size; an ID
// keeps it). `unknown` is set for a size of all ones.
struct Vint {
  uint64_t value = 0;
  size_t length = 0;
  bool unknown = false;
};

std::optional<Vint> ReadVint(const unsigned char* p, size_t n, bool keep_marker) {
  if (n == 0 || p[0] == 0) return std::nullopt;
  size_t length = 1;
  while ((p[0] & (0x80 >> (length - 1))) == 0) ++length;
  if (length > n) return std::nullopt;
  Vint v;
  v.length = length;
  v.value = keep_marker ? p[0] : p[0] & (0xff >> length);
  bool ones = v.value == (0xffu >> length);
  for (size_t i = 1; i < length; ++i) {
    v.value = (v.value << 8) | p[i];
    ones = ones && p[i] == 0xff;
  }
  v.unknown = !keep_marker && ones;
  return v;
}

// Matroska/WebM: the EBML header element, then the Segment, whose size
// covers the rest of the file.
std::optional<int64_t> EbmlSize(const unsigned char* head, size_t n) {
  std::optional<Vint> id = ReadVint(head, n, true);
  if (!id || id->value != 0x1A45DFA3) return std::nullopt;
  std::optional<Vint> size = ReadVint(head + id->length, n - id->length, false);
  if (!size || size->unknown) return std::nullopt;
  const uint64_t segment_at = id->length + size->length + size->value;
  if (segment_at >= n) return std::nullopt;
  std::optional<Vint> seg_id = ReadVint(head + segment_at, n - segment_at, true);
  if (!seg_id || seg_id->value != 0x18538067) return std::nullopt;
  const uint64_t seg_size_at = segment_at + seg_id->length;
  std::optional<Vint> seg_size = ReadVint(head + seg_size_at, n - seg_size_at, false);
  if (!seg_size || seg_size->unknown) return std::nullopt;
  const uint64_t end = seg_size_at + seg_size->length + seg_size->value;
  if (end > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(end);
}

bool IsBoxType(const unsigned char* t) {
  static constexpr std::array<const char*, 8> kFirst = {"ftyp", "styp", "moov", "mdat",
                                                        "free", "skip", "wide", "pdin"};
  for (const char* k : kFirst) {
    if (std::memcmp(t, k, 4) == 0) return true;
  }
  return false;
}

// The boxes a file may hold at its top level after its first.
bool IsTopLevelType(const unsigned char* t) {
  static constexpr std::array<const char*, 15> kTop = {"ftyp", "styp", "moov", "mdat", "free",
                                                       "skip", "wide", "pdin", "moof", "mfra",
                                                       "sidx", "ssix", "uuid", "meta", "emsg"};
  for (const char* k : kTop) {
    if (std::memcmp(t, k, 4) == 0) return true;
  }
  return false;
}

bool IsPrintableType(const unsigned char* t) {
  return std::all_of(t, t + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

struct Boxes {
  std::optional<int64_t> declared;
  std::optional<int64_t> trailing;
};

// ISO BMFF (MP4, MOV, 3GP): top-level boxes one after another, each with
// its size; the first that ends past the file's end says how large the file
// was meant to be at least. Bytes after the last box that cannot start one
// are appended, not cut, once the file holds its index (moov) and media.
Boxes BoxesSize(const Bytes& bytes, const unsigned char* head, size_t n) {
  if (n < 8 || !IsBoxType(head + 4)) return {};
  int64_t at = 0;
  bool index = false;
  bool media = false;
  const auto appended = [&]() -> Boxes {
    if (!index || !media) return {};
    return {.declared = at, .trailing = bytes.Size() - at};
  };
  for (int boxes = 0; boxes < kMaxBoxes; ++boxes) {
    if (at == bytes.Size()) return {.declared = at, .trailing = std::nullopt};
    std::array<unsigned char, 16> box{};
    const size_t got = bytes.ReadAt(at, box.data(), box.size());
    if (got < 8) {
      if (Boxes b = appended(); b.declared) return b;
      return {.declared = at + 8, .trailing = std::nullopt};  // a box header cut short
    }
    if (!IsPrintableType(box.data() + 4)) return appended();
    uint64_t size = BigEndian(box.data(), 4);
    if (size == 1) {
      if (got < 16) return {.declared = at + 16, .trailing = std::nullopt};
      size = BigEndian(box.data() + 8, 8);
      if (size < 16) return {};
    } else if (size == 0) {
      return {};  // to the end of the file, whatever it is
    } else if (size < 8) {
      return appended();
    }
    if (size > static_cast<uint64_t>(INT64_MAX - at)) return {};
    // Text appended to a whole file reads as a box of no known type that
    // runs past the end; a box cut short is one the file had.
    if (static_cast<int64_t>(size) > bytes.Size() - at && !IsTopLevelType(box.data() + 4)) {
      if (Boxes b = appended(); b.declared) return b;
    }
    if (std::memcmp(box.data() + 4, "moov", 4) == 0) index = true;
    if (std::memcmp(box.data() + 4, "mdat", 4) == 0 || std::memcmp(box.data() + 4, "moof", 4) == 0)
      media = true;
    at += static_cast<int64_t>(size);
    if (at > bytes.Size()) return {.declared = at, .trailing = std::nullopt};
  }
  return {};
}

uint64_t LittleEndian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

// ASF (WMA, WMV): the header object's File Properties give the file's size,
// not valid while the broadcast flag is set (a live writer's).
std::optional<int64_t> AsfSize(const Bytes& bytes, const unsigned char* head, size_t n) {
  static constexpr unsigned char kHeader[16] = {0x30, 0x26, 0xb2, 0x75, 0x8e, 0x66, 0xcf, 0x11,
                                                0xa6, 0xd9, 0x00, 0xaa, 0x00, 0x62, 0xce, 0x6c};
  static constexpr unsigned char kFileProperties[16] = {0xa1, 0xdc, 0xab, 0x8c, 0x47, 0xa9,
                                                        0xcf, 0x11, 0x8e, 0xe4, 0x00, 0xc0,
                                                        0x0c, 0x20, 0x53, 0x65};
  constexpr int64_t kObjectsAt = 30;
  constexpr int kMaxObjects = 1024;
  if (n < kObjectsAt || std::memcmp(head, kHeader, 16) != 0) return std::nullopt;
  const uint64_t header_size = LittleEndian(head + 16, 8);
  if (header_size > static_cast<uint64_t>(bytes.Size())) return std::nullopt;
  int64_t at = kObjectsAt;
  for (int k = 0; k < kMaxObjects && at + 24 <= static_cast<int64_t>(header_size); ++k) {
    std::array<unsigned char, 24 + 68> object{};
    const size_t got = bytes.ReadAt(at, object.data(), object.size());
    if (got < 24) return std::nullopt;
    const uint64_t size = LittleEndian(object.data() + 16, 8);
    if (size < 24 || size > header_size) return std::nullopt;
    if (std::memcmp(object.data(), kFileProperties, 16) == 0) {
      if (got < object.size()) return std::nullopt;
      const uint64_t file_size = LittleEndian(object.data() + 24 + 16, 8);
      const uint64_t flags = LittleEndian(object.data() + 24 + 64, 4);
      if ((flags & 1) != 0 || file_size == 0 || file_size > static_cast<uint64_t>(INT64_MAX)) {
        return std::nullopt;
      }
      return static_cast<int64_t>(file_size);
    }
    at += static_cast<int64_t>(size);
  }
  return std::nullopt;
}

bool IsTransportStream(const Bytes& bytes) {
  constexpr int64_t kPacket = 188;
  if (bytes.Size() == 0 || bytes.Size() % kPacket != 0) return false;
  std::vector<unsigned char> block(static_cast<size_t>(kPacket) * 512);
  for (int64_t at = 0; at < bytes.Size(); at += static_cast<int64_t>(block.size())) {
    const size_t got = bytes.ReadAt(at, block.data(), block.size());
    if (got % kPacket != 0 || got == 0) return false;
    for (size_t k = 0; k < got; k += kPacket) {
      if (block[k] != 0x47) return false;
    }
  }
  return true;
}

uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// FLV: the header, then PreviousTagSize and a tag (11 bytes of header and
// its data) one after another, and a last PreviousTagSize.
bool FlvTagsWhole(const Bytes& bytes, const unsigned char* head, size_t n) {
  if (n < 9 || std::memcmp(head, "FLV", 3) != 0) return false;
  int64_t at = static_cast<int64_t>(BigEndian(head + 5, 4));
  for (int tags = 0; tags < kMaxBoxes; ++tags) {
    if (at + 4 == bytes.Size()) return true;
    std::array<unsigned char, 15> tag{};
    if (bytes.ReadAt(at, tag.data(), tag.size()) != tag.size()) return false;
    at += 4 + 11 + static_cast<int64_t>(BigEndian(tag.data() + 5, 3));
    if (at + 4 > bytes.Size()) return false;
  }
  return false;
}

}  // namespace

bool FramedWhole(const std::string& path) {
  base::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const Bytes bytes(fd.Get(), static_cast<int64_t>(st.st_size));
  std::array<unsigned char, 16> head{};
  const size_t n = bytes.ReadAt(0, head.data(), head.size());
  // FWS is an uncompressed SWF; CWS and ZWS give the size uncompressed.
  if (n >= 8 && std::memcmp(head.data(), "FWS", 3) == 0) {
    return LittleEndian32(head.data() + 4) == static_cast<uint64_t>(bytes.Size());
  }
  if (FlvTagsWhole(bytes, head.data(), n)) return true;
  return n > 0 && head[0] == 0x47 && IsTransportStream(bytes);
}

int64_t TrailingTagBytes(const std::string& path) {
  base::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return 0;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const Bytes bytes(fd.Get(), static_cast<int64_t>(st.st_size));
  constexpr int64_t kId3v1 = 128;
  constexpr int64_t kApeFooter = 32;
  int64_t end = bytes.Size();
  std::array<unsigned char, kApeFooter> buf{};
  if (end >= kId3v1 && bytes.ReadAt(end - kId3v1, buf.data(), 3) == 3 &&
      std::memcmp(buf.data(), "TAG", 3) == 0) {
    end -= kId3v1;
  }
  // APEv2's footer gives the tag's size without its header, which the
  // flags say is there.
  if (end >= kApeFooter && bytes.ReadAt(end - kApeFooter, buf.data(), buf.size()) == buf.size() &&
      std::memcmp(buf.data(), "APETAGEX", 8) == 0) {
    const int64_t size = LittleEndian32(buf.data() + 12);
    const bool has_header = (LittleEndian32(buf.data() + 20) & 0x80000000u) != 0;
    const int64_t whole = size + (has_header ? kApeFooter : 0);
    if (size >= kApeFooter && whole <= end) end -= whole;
  }
  return bytes.Size() - end;
}

std::optional<DeclaredSize> ReadDeclaredSize(const std::string& path) {
  base::Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const Bytes bytes(fd.Get(), static_cast<int64_t>(st.st_size));
  std::array<unsigned char, 256> head{};
  const size_t n = bytes.ReadAt(0, head.data(), head.size());
  DeclaredSize out;
  out.FileSize = bytes.Size();
  out.Declared = RiffSize(head.data(), n);
  if (!out.Declared) out.Declared = AiffSize(bytes, head.data(), n);
  if (!out.Declared) out.Declared = AuSize(head.data(), n);
  if (!out.Declared) out.Declared = EbmlSize(head.data(), n);
  if (!out.Declared) out.Declared = AsfSize(bytes, head.data(), n);
  if (!out.Declared) {
    const Boxes boxes = BoxesSize(bytes, head.data(), n);
    out.Declared = boxes.declared;
    out.Trailing = boxes.trailing;
  }
  return out;
}

}  // namespace reelsift::stream
