/*
 * Hands ownership of an AVPacket from one Packet to another and reads its fields, with a null ptr_
 * standing for the absent state. Unref empties a packet for reuse, while Free ends it.
 */
#include "reelsift/ffmpeg/packet.h"

#include <utility>

extern "C" {
#include <libavcodec/packet.h>
}

#include "reelsift/base/out_of_memory.h"

namespace reelsift::ffmpeg {

Packet AllocPacket() noexcept {
  AVPacket* pkt = av_packet_alloc();
  if (!pkt) base::DieOutOfMemory();
  return Packet(pkt);
}

Packet::Packet(Packet&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}

Packet& Packet::operator=(Packet&& other) noexcept {
  if (this != &other) {
    // The packet held so far goes first, or overwriting ptr_ would leak it.
    Free();
    ptr_ = std::exchange(other.ptr_, nullptr);
  }
  return *this;
}

int64_t Packet::StreamIndex() const noexcept { return ptr_ ? ptr_->stream_index : -1; }

std::span<const std::byte> Packet::Payload() const noexcept {
  // FFmpeg can deliver a packet with side data alone, whose data is null and size 0.
  if (!ptr_ || ptr_->size <= 0 || !ptr_->data) return {};
  return {reinterpret_cast<const std::byte*>(ptr_->data), static_cast<size_t>(ptr_->size)};
}

std::vector<std::byte> Packet::Data() const {
  auto payload = Payload();
  return {payload.begin(), payload.end()};
}

void Packet::Unref() noexcept {
  if (ptr_) av_packet_unref(ptr_);
}

void Packet::Free() noexcept {
  if (ptr_) av_packet_free(&ptr_);
  ptr_ = nullptr;
}

}  // namespace reelsift::ffmpeg
