#ifndef REELSIFT_TESTS_SUPPORT_FIXTURES_H_
#define REELSIFT_TESTS_SUPPORT_FIXTURES_H_

// Access to the media files in tests/data, and an independent reference for
// what a file's packet payloads are. Uses FFmpeg's C API directly and none of
// the project's code, so tests can hold the project's readers against it.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#ifndef REELSIFT_TEST_DATA
#error "REELSIFT_TEST_DATA must name the test media directory"
#endif

namespace reelsift::testing {

// The path of a file in the test media directory.
inline std::string FixturePath(std::string_view name) {
  std::string path(REELSIFT_TEST_DATA);
  path += '/';
  path += name;
  return path;
}

namespace fixtures_internal {

struct CloseInput {
  void operator()(AVFormatContext* ctx) const noexcept { avformat_close_input(&ctx); }
};
struct FreePacket {
  void operator()(AVPacket* pkt) const noexcept { av_packet_free(&pkt); }
};

}  // namespace fixtures_internal

// The payloads of every packet of `path`, in the order av_read_frame returns
// them, concatenated: packets with a payload (size > 0) of a stream known
// when the packet is read. Empty when the file cannot be opened or probed.
inline std::vector<std::byte> DumpPacketPayloads(const std::string& path) {
  std::vector<std::byte> out;
  AVFormatContext* raw = nullptr;
  if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return out;
  std::unique_ptr<AVFormatContext, fixtures_internal::CloseInput> ctx(raw);
  if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return out;

  std::unique_ptr<AVPacket, fixtures_internal::FreePacket> pkt(av_packet_alloc());
  if (!pkt) return out;
  while (av_read_frame(ctx.get(), pkt.get()) >= 0) {
    if (pkt->stream_index >= 0 && static_cast<unsigned>(pkt->stream_index) < ctx->nb_streams &&
        pkt->size > 0) {
      const auto* data = reinterpret_cast<const std::byte*>(pkt->data);
      out.insert(out.end(), data, data + pkt->size);
    }
    av_packet_unref(pkt.get());
  }
  return out;
}

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_FIXTURES_H_
