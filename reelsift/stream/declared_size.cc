#include "reelsift/stream/declared_size.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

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

// ISO BMFF (MP4, MOV, 3GP): top-level boxes one after another, each with
// its size; the first that ends past the file's end says how large the file
// was meant to be at least.
std::optional<int64_t> BoxesSize(const Bytes& bytes, const unsigned char* head, size_t n) {
  if (n < 8 || !IsBoxType(head + 4)) return std::nullopt;
  int64_t at = 0;
  for (int boxes = 0; boxes < kMaxBoxes; ++boxes) {
    if (at == bytes.Size()) return at;
    std::array<unsigned char, 16> box{};
    const size_t got = bytes.ReadAt(at, box.data(), box.size());
    if (got < 8) return at + 8;  // a box header cut short
    uint64_t size = BigEndian(box.data(), 4);
    if (size == 1) {
      if (got < 16) return at + 16;
      size = BigEndian(box.data() + 8, 8);
      if (size < 16) return std::nullopt;
    } else if (size == 0) {
      return std::nullopt;  // to the end of the file, whatever it is
    } else if (size < 8) {
      return std::nullopt;
    }
    if (size > static_cast<uint64_t>(INT64_MAX - at)) return std::nullopt;
    at += static_cast<int64_t>(size);
    if (at > bytes.Size()) return at;
  }
  return std::nullopt;
}

}  // namespace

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
  if (!out.Declared) out.Declared = EbmlSize(head.data(), n);
  if (!out.Declared) out.Declared = BoxesSize(bytes, head.data(), n);
  return out;
}

}  // namespace reelsift::stream
