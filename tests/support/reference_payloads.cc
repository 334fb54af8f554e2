/*
 * Opens a file with libavformat, probes its streams and reads packets until av_read_frame reports
 * an error or the end, which are not told apart. The two deleters free the context and the packet
 * on each return path.
 */
#include "tests/support/reference_payloads.h"

#include <memory>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace reelsift::testing {
namespace {

struct CloseInput {
  void operator()(AVFormatContext* ctx) const noexcept { avformat_close_input(&ctx); }
};
struct FreePacket {
  void operator()(AVPacket* pkt) const noexcept { av_packet_free(&pkt); }
};

}  // namespace

ReferencePackets ReadReferencePackets(const std::string& path) {
  ReferencePackets out;
  AVFormatContext* raw = nullptr;
  // On failure libavformat frees the context itself, so ownership is taken only afterwards.
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return out;
  std::unique_ptr<AVFormatContext, CloseInput> ctx(raw);
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return out;
  std::unique_ptr<AVPacket, FreePacket> pkt(av_packet_alloc());
  if (!pkt) return out;
  out.opened = true;
  while (av_read_frame(ctx.get(), pkt.get()) >= 0) {
    if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < ctx->nb_streams) {
      const size_t size = pkt->size > 0 ? static_cast<size_t>(pkt->size) : 0;
      out.sizes.push_back(size);
      const auto* data = reinterpret_cast<const std::byte*>(pkt->data);
      // An empty packet adds a 0 to sizes and no bytes here.
      if (size > 0) out.payloads.insert(out.payloads.end(), data, data + size);
    }
    // Each successful read hands over a new reference, which would leak without this.
    av_packet_unref(pkt.get());
  }
  return out;
}

std::vector<std::byte> ReferencePayloads(const std::string& path) {
  return ReadReferencePackets(path).payloads;
}

}  // namespace reelsift::testing
