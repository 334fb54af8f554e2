#include "reelsift/ffmpeg/log_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace reelsift::ffmpeg {

void CountLoggedError(const void* avcl, int level, const char* fmt) noexcept;

namespace {

// The limits are the process's; the lines are each thread's own.
std::atomic<size_t> max_lines_setting{0};
std::atomic<size_t> max_line_bytes_setting{0};

struct Collected {
  size_t max_lines = 0;
  size_t max_line_bytes = 0;
  std::vector<std::string> lines;
  std::string line;  // the line being assembled, from messages without a line feed
  bool in_line = false;
};

// FFmpeg logs on the thread doing the work (the probe's stream information
// is read with one codec thread), so each thread collects what its own
// inputs log, and probes on several threads keep their lines apart.
Collected& State() {
  thread_local Collected state;
  state.max_lines = max_lines_setting.load(std::memory_order_relaxed);
  state.max_line_bytes = max_line_bytes_setting.load(std::memory_order_relaxed);
  return state;
}

void Append(Collected& c, std::string_view text) {
  size_t room = c.max_line_bytes - std::min(c.max_line_bytes, c.line.size());
  c.line.append(text.substr(0, room));
}

void EndLine(Collected& c) {
  if (c.lines.size() < c.max_lines) c.lines.push_back(std::move(c.line));
  c.line.clear();
  c.in_line = false;
}

thread_local LogErrorWatch* current_watch = nullptr;
std::atomic<bool> capturing{false};

void CountingDefault(void* avcl, int level, const char* fmt, va_list vl) {
  CountLoggedError(avcl, level, fmt);
  av_log_default_callback(avcl, level, fmt, vl);
}

void Callback(void* avcl, int level, const char* fmt, va_list vl) {
  CountLoggedError(avcl, level, fmt);
  if ((level & 0xff) > AV_LOG_WARNING) return;
  char message[1024];
  va_list copy;
  va_copy(copy, vl);
  int n = std::vsnprintf(message, sizeof message, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string_view text(message, std::min<size_t>(static_cast<size_t>(n), sizeof message - 1));

  Collected& c = State();
  if (c.lines.size() >= c.max_lines) return;
  if (!c.in_line) {
    c.in_line = true;
    const AVClass* cls = avcl ? *static_cast<const AVClass* const*>(avcl) : nullptr;
    if (cls && cls->item_name) {
      Append(c, "[");
      Append(c, cls->item_name(avcl));
      Append(c, "] ");
    }
  }
  // A message may end a line, hold several, or leave one open.
  while (!text.empty()) {
    size_t feed = text.find('\n');
    Append(c, text.substr(0, feed));
    if (feed == std::string_view::npos) break;
    EndLine(c);
    text.remove_prefix(feed + 1);
    if (c.lines.size() >= c.max_lines) return;
    if (!text.empty()) c.in_line = true;
  }
}

}  // namespace

void CountLoggedError(const void* avcl, int level, const char* fmt) noexcept {
  LogErrorWatch* w = current_watch;
  if (w == nullptr || avcl == nullptr || avcl != w->avcl_) return;
  // Only the level: FFmpeg may add flags above its low byte.
  if ((level & 0xff) > AV_LOG_ERROR) return;
  // Dolby Vision's RPU is metadata beside the picture: the HEVC decoder
  // logs what it cannot parse of it (FFmpeg 5.1 does so on intact files)
  // and decodes the picture as it is.
  if (fmt != nullptr && std::strstr(fmt, "RPU") != nullptr) return;
  ++*w->count_;
}

LogErrorWatch::LogErrorWatch(const void* avcl, int64_t& count) noexcept
    : avcl_(avcl), count_(&count), outer_(current_watch) {
  current_watch = this;
}

LogErrorWatch::~LogErrorWatch() { current_watch = outer_; }

void CountLogErrors() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!capturing.load()) av_log_set_callback(CountingDefault);
  });
}

void CaptureLog(size_t max_lines, size_t max_line_bytes) {
  max_lines_setting.store(max_lines, std::memory_order_relaxed);
  max_line_bytes_setting.store(max_line_bytes, std::memory_order_relaxed);
  capturing.store(true);
  av_log_set_callback(Callback);
}

std::vector<std::string> TakeLogLines() {
  Collected& c = State();
  if (c.in_line && !c.line.empty()) EndLine(c);
  c.in_line = false;
  c.line.clear();
  return std::exchange(c.lines, {});
}

}  // namespace reelsift::ffmpeg
