// Micro-benchmarks of StreamReader::Read, each next to its floor: the same
// read loop written straight on libavformat (av_read_frame into one reused
// packet, payload handed out in chunks of at most the read size). Inputs are
// the media files bench/run.sh makes in its scratch folder:
//   audio.mp3  small packets (~418 bytes)
//   pcm.wav    4 KiB packets
//   video.mp4  large packets (H.264 frames of tens of KiB)
// Usage: reader_bench [--inputs=DIR] [--benchmark_...]
// DIR defaults to $REELSIFT_BENCH_INPUTS, then to bench/work. A missing input
// is reported and its benchmarks are left out.

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "reelsift/stream/reader.h"

namespace {

struct Input {
  const char* label;
  const char* file;
};

constexpr Input kInputs[] = {
    {"mp3_small", "audio.mp3"},
    {"wav_4k", "pcm.wav"},
    {"h264_large", "video.mp4"},
};

constexpr int64_t kReadSizes[] = {4096, 32768};

std::unique_ptr<reelsift::stream::StreamReader> OpenReelsift(const std::string& path,
                                                             benchmark::State& state) {
  reelsift::stream::TranscodeOptions opts;
  opts.InputURL = path;
  auto reader = reelsift::stream::NewStreamReader(std::move(opts));
  if (!reader.ok()) {
    state.SkipWithError(("open failed: " + reader.error().Text()).c_str());
    return nullptr;
  }
  return std::move(*reader);
}

void ReelsiftRead(benchmark::State& state, const std::string& path) {
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  auto reader = OpenReelsift(path, state);
  if (!reader) return;
  int64_t bytes = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    reelsift::base::ReadResult r = reader->Read(buf);
    if (r.error) {
      if (r.error != reelsift::base::ErrEOF) {
        state.SkipWithError(("read failed: " + r.error.Text()).c_str());
        break;
      }
      state.PauseTiming();
      reader = OpenReelsift(path, state);
      state.ResumeTiming();
      if (!reader) break;
      continue;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    bytes += r.count;
    ++reads;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(reads);
}

// The same contract as StreamReader::Read, with nothing but libavformat.
class FloorReader {
 public:
  ~FloorReader() {
    av_packet_free(&pkt_);
    avformat_close_input(&ctx_);
  }

  bool Open(const std::string& path) {
    pkt_ = av_packet_alloc();
    return pkt_ && avformat_open_input(&ctx_, path.c_str(), nullptr, nullptr) >= 0 &&
           avformat_find_stream_info(ctx_, nullptr) >= 0;
  }

  // Bytes placed in buf, or -1 at the end of the input.
  int64_t Read(std::span<std::byte> buf) {
    if (pos_ >= static_cast<size_t>(pkt_->size)) {
      av_packet_unref(pkt_);
      pos_ = 0;
      if (av_read_frame(ctx_, pkt_) < 0) return -1;
      if (pkt_->stream_index < 0 || static_cast<unsigned>(pkt_->stream_index) >= ctx_->nb_streams) {
        av_packet_unref(pkt_);
        return 0;
      }
    }
    const size_t n = std::min(buf.size(), static_cast<size_t>(pkt_->size) - pos_);
    std::memcpy(buf.data(), pkt_->data + pos_, n);
    pos_ += n;
    return static_cast<int64_t>(n);
  }

 private:
  AVFormatContext* ctx_ = nullptr;
  AVPacket* pkt_ = nullptr;
  size_t pos_ = 0;
};

void FloorRead(benchmark::State& state, const std::string& path) {
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  auto reader = std::make_unique<FloorReader>();
  if (!reader->Open(path)) {
    state.SkipWithError("open failed");
    return;
  }
  int64_t bytes = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    const int64_t n = reader->Read(buf);
    if (n < 0) {
      state.PauseTiming();
      reader = std::make_unique<FloorReader>();
      const bool opened = reader->Open(path);
      state.ResumeTiming();
      if (!opened) {
        state.SkipWithError("reopen failed");
        break;
      }
      continue;
    }
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
    bytes += n;
    ++reads;
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(reads);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (const char* env = std::getenv("REELSIFT_BENCH_INPUTS")) dir = env;
  // Takes out --inputs=DIR before the library sees the flags.
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr std::string_view kFlag = "--inputs=";
    std::string_view arg = argv[i];
    if (i > 0 && arg.starts_with(kFlag)) {
      dir = std::string(arg.substr(kFlag.size()));
    } else {
      args.push_back(argv[i]);
    }
  }
  if (dir.empty()) dir = "bench/work";
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  av_log_set_level(AV_LOG_ERROR);
  int registered = 0;
  for (const Input& input : kInputs) {
    const std::string path = dir + "/" + input.file;
    if (!IsRegularFile(path)) {
      std::fprintf(stderr, "reader_bench: skipping %s: %s not found (bench/run.sh makes it)\n",
                   input.label, path.c_str());
      continue;
    }
    // Each read size gets the floor, then reelsift, so the pair sits together.
    for (int64_t size : kReadSizes) {
      const std::string name = std::string(input.label);
      benchmark::RegisterBenchmark((name + "/floor").c_str(), FloorRead, path)->Arg(size);
      benchmark::RegisterBenchmark((name + "/reelsift").c_str(), ReelsiftRead, path)->Arg(size);
      registered += 2;
    }
  }
  if (registered == 0) {
    std::fprintf(stderr, "reader_bench: no inputs in %s; nothing to run\n", dir.c_str());
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
