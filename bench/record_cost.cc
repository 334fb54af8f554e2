// What a scan worker spends on each input, without the engine around it:
// stream::ProbeInput (open, probe, describe) and the record's JSON line, in
// one process, over a list of files. Built from this tree (bench/CMakeLists)
// and, by build-record-cost.sh, from an older revision's sources, so the two
// records are compared on the same inputs with the same FFmpeg and flags;
// process start-up, the walk, the workers and their messages, which differ
// between revisions for reasons of their own, are left out.
//
// Usage: record_cost [--floor] LIST ROUNDS
//   LIST: file names, NUL-separated. One unmeasured pass over the list, then
//   ROUNDS measured ones. Prints "WALL 0 CPU": seconds per file, wall and
//   CPU (every thread of the process: the probe's decoders may use several),
//   the column layout of runstat's samples. With --floor, the same open and
//   probe straight on libavformat, and no description or record: what
//   FFmpeg costs whatever record is built from it.
// Exit status 0 when every pass ran; an input that fails to open or probe
// still counts (its failure record is built).

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}

#include "reelsift/stream/probe.h"
// The record moved from the stream layer to the scan layer; older trees
// that this is also built against keep it in the stream layer.
#if __has_include("reelsift/scan/record.h")
#include "reelsift/scan/record.h"
namespace record_api = reelsift::scan;
#else
#include "reelsift/stream/scan_record.h"
namespace record_api = reelsift::stream;
#endif

namespace {

using record_api::ScanRecord;
using reelsift::stream::ProbeInput;
using reelsift::stream::ProbeOptions;

std::vector<std::string> ReadList(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    if (end > at) names.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

double Seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The record's outcome: one member holding the description or the failure
// here, two members of their own in the older trees built against.
template <typename Record, typename Description>
void SetDescription(Record& record, Description&& description) {
  if constexpr (requires { record.Outcome; }) {
    record.Outcome = std::forward<Description>(description);
  } else {
    record.Description = std::forward<Description>(description);
  }
}
template <typename Record, typename Failure>
void SetFailure(Record& record, Failure&& failure) {
  if constexpr (requires { record.Outcome; }) {
    record.Outcome = std::forward<Failure>(failure);
  } else {
    record.Failure = std::forward<Failure>(failure);
  }
}

// The worker's path: probe, record, line. Returns the line's length, so the
// work cannot be optimised away.
size_t DescribeOne(const std::string& name) {
  ScanRecord record;
  record.Path = name;
  auto probe = ProbeInput(name, ProbeOptions{.LocalOnly = true});
  if (probe.ok()) {
    SetDescription(record, std::move(*probe));
  } else {
    SetFailure(record, record_api::ScanFailureFromProbeError(probe.error()));
  }
  return record_api::ScanRecordJsonLine(record).size();
}

// What ProbeInput asks of FFmpeg, and nothing more.
size_t FloorOne(const std::string& name) {
  const std::string url = "file:" + name;
  AVDictionary* opts = nullptr;
  if (av_dict_set(&opts, "protocol_whitelist", "file", 0) < 0) return 0;
  AVFormatContext* ctx = nullptr;
  int status = avformat_open_input(&ctx, url.c_str(), nullptr, &opts);
  av_dict_free(&opts);
  if (status < 0) return 0;
  status = avformat_find_stream_info(ctx, nullptr);
  const size_t streams = ctx->nb_streams;
  avformat_close_input(&ctx);
  return status < 0 ? 0 : streams;
}

}  // namespace

int main(int argc, char** argv) {
  const bool floor = argc == 4 && std::strcmp(argv[1], "--floor") == 0;
  if (argc != 3 + (floor ? 1 : 0)) {
    std::fprintf(stderr, "usage: record_cost [--floor] LIST ROUNDS\n");
    return 2;
  }
  const std::vector<std::string> names = ReadList(argv[argc - 2]);
  const long rounds = std::strtol(argv[argc - 1], nullptr, 10);
  if (names.empty() || rounds <= 0) {
    std::fprintf(stderr, "record_cost: an empty list or no rounds\n");
    return 2;
  }
  // Both sides alike: FFmpeg's messages cost the same whatever the record.
  av_log_set_level(AV_LOG_QUIET);
  size_t sink = 0;
  auto pass = [&] {
    for (const std::string& name : names) sink += floor ? FloorOne(name) : DescribeOne(name);
  };
  pass();
  const double wall0 = Seconds(CLOCK_MONOTONIC);
  const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
  for (long i = 0; i < rounds; ++i) pass();
  const double files = static_cast<double>(names.size()) * static_cast<double>(rounds);
  const double wall = (Seconds(CLOCK_MONOTONIC) - wall0) / files;
  const double cpu = (Seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / files;
  std::printf("%.9f 0 %.9f\n", wall, cpu);
  std::fprintf(stderr, "record_cost: %zu files, %ld rounds, %zu\n", names.size(), rounds, sink);
  return 0;
}
