#ifndef REELSIFT_STREAM_BIT_READER_H_
#define REELSIFT_STREAM_BIT_READER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace reelsift::stream {

// Reads big-endian bit fields from a byte span. Reading past the end yields
// zeros and marks the reader overrun, so a parser reads a whole header and
// checks Ok() once instead of testing every field.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}

  // Up to 64 bits.
  uint64_t Bits(int count) noexcept {
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 1) | Bit();
    return value;
  }

  uint32_t Bit() noexcept {
    if (position_ >= bytes_.size() * 8) {
      overrun_ = true;
      return 0;
    }
    const uint32_t bit = (bytes_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return bit;
  }

  void Skip(size_t count) noexcept {
    if (count > BitsLeft()) {
      overrun_ = true;
      position_ = bytes_.size() * 8;
      return;
    }
    position_ += count;
  }

  // An Exp-Golomb code (ue(v)); a code longer than 32 bits overruns.
  uint32_t ExpGolomb() noexcept {
    int zeros = 0;
    while (Bit() == 0) {
      if (overrun_ || ++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + Bits(zeros));
  }

  void AlignToByte() noexcept { Skip((8 - position_ % 8) % 8); }

  [[nodiscard]] size_t BitsLeft() const noexcept { return bytes_.size() * 8 - position_; }
  [[nodiscard]] size_t BitPosition() const noexcept { return position_; }
  [[nodiscard]] bool Ok() const noexcept { return !overrun_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  bool overrun_ = false;
};

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_BIT_READER_H_
