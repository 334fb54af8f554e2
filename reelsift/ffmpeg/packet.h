#ifndef REELSIFT_FFMPEG_PACKET_H_
#define REELSIFT_FFMPEG_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

extern "C" {
struct AVPacket;
}

namespace reelsift::ffmpeg {

// Owns one AVPacket. Move-only; a move leaves the source absent. Free()
// (also run by the destructor) releases it and may be called any number of
// times. Accessors on an absent packet answer -1 or an empty payload.
class Packet {
 public:
  Packet() noexcept = default;  // absent
  explicit Packet(AVPacket* owned) noexcept : ptr_(owned) {}
  Packet(const Packet&) = delete;
  Packet& operator=(const Packet&) = delete;
  Packet(Packet&& other) noexcept;
  Packet& operator=(Packet&& other) noexcept;
  ~Packet() { Free(); }

  int64_t StreamIndex() const noexcept;

  // A copy of the payload that belongs to the caller and outlives Unref and
  // Free; empty when there is no payload.
  std::vector<std::byte> Data() const;

  // The payload in FFmpeg's memory, valid until Unref or Free.
  std::span<const std::byte> Payload() const noexcept;

  // Drops the payload; the packet stays allocated for the next read.
  void Unref() noexcept;
  void Free() noexcept;

  AVPacket* CPtr() const noexcept { return ptr_; }

 private:
  AVPacket* ptr_ = nullptr;
};

// A new packet; never absent (allocation failure ends the program).
Packet AllocPacket() noexcept;

}  // namespace reelsift::ffmpeg

#endif  // REELSIFT_FFMPEG_PACKET_H_
