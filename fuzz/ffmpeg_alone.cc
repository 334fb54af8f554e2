// Runs one fuzz input through FFmpeg alone, without any of the project's
// code: the same flag byte, the same in-memory I/O (seekable or forward-only,
// short reads or not, named or not), then open, probe and up to as many
// packet reads as the fuzz entry point makes. Prints the time and the peak memory it took.
//
// Usage: ffmpeg_alone FILE
// What it is for: telling whether a slow or memory-hungry fuzz input (a
// libFuzzer timeout or OOM) is FFmpeg's own behaviour. Built without
// sanitizers it shows what FFmpeg itself needs for the bytes; when that is
// already a large part of the fuzzer's limits, the finding belongs to FFmpeg.
// One input per process, as the peak memory is the process's.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

namespace {

constexpr int64_t kShortReadCap = 1000;  // as in fuzz_reader.cc
constexpr int kMaxReads = 4096;

struct Memory {
  const uint8_t* data;
  int64_t size;
  int64_t pos;
  int64_t cap;
};

int ReadPacket(void* opaque, uint8_t* buf, int size) {
  auto* m = static_cast<Memory*>(opaque);
  if (m->pos >= m->size) return AVERROR_EOF;
  const int64_t n = std::min<int64_t>({size, m->size - m->pos, m->cap});
  std::memcpy(buf, m->data + m->pos, static_cast<size_t>(n));
  m->pos += n;
  return static_cast<int>(n);
}

int64_t Seek(void* opaque, int64_t offset, int whence) {
  auto* m = static_cast<Memory*>(opaque);
  if (whence & AVSEEK_SIZE) return m->size;
  int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = m->pos; break;
    case SEEK_END: base = m->size; break;
    default: return AVERROR(EINVAL);
  }
  if (offset < -base) return AVERROR(EINVAL);
  m->pos = base + offset;
  return m->pos;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad() || input.empty()) {
    std::fprintf(stderr, "ffmpeg_alone: cannot read %s, or it is empty\n", argv[1]);
    return 1;
  }
  av_log_set_level(AV_LOG_QUIET);
  const uint8_t flags = input[0];
  Memory memory{input.data() + 1, static_cast<int64_t>(input.size() - 1), 0,
                (flags & 0x10) != 0 ? kShortReadCap : INT64_MAX};

  const auto start = std::chrono::steady_clock::now();
  constexpr int kIoBufferSize = 32 * 1024;  // as the project's I/O context
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  AVIOContext* io = avio_alloc_context(io_buffer, kIoBufferSize, 0, &memory, &ReadPacket, nullptr,
                                       (flags & 0x01) != 0 ? &Seek : nullptr);
  AVFormatContext* fc = avformat_alloc_context();
  if (!io || !fc) return 1;
  fc->pb = io;
  fc->flags |= AVFMT_FLAG_CUSTOM_IO;
  av_opt_set(fc, "protocol_whitelist", "", 0);  // as the project's AttachIO
  int packets = 0;
  const char* url = (flags & 0x40) != 0 ? "fuzz-input" : "pipe:0";
  int status = avformat_open_input(&fc, url, nullptr, nullptr);
  if (status >= 0) status = avformat_find_stream_info(fc, nullptr);
  if (status >= 0) {
    AVPacket* pkt = av_packet_alloc();
    for (int i = 0; i < kMaxReads && av_read_frame(fc, pkt) >= 0; ++i) {
      ++packets;
      av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
  }
  avformat_close_input(&fc);
  av_freep(&io->buffer);
  avio_context_free(&io);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  char error[AV_ERROR_MAX_STRING_SIZE] = "";
  if (status < 0) av_strerror(status, error, sizeof error);
  std::printf("%s: %.0f ms, %ld MB peak, %s%s, %d packets\n", argv[1], ms, usage.ru_maxrss / 1024,
              status < 0 ? "failed: " : "opened", error, packets);
  return 0;
}
