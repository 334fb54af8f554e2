#include "reelsift/ffmpeg/log_capture.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace reelsift::ffmpeg {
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

void Callback(void* avcl, int level, const char* fmt, va_list vl) {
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

void CaptureLog(size_t max_lines, size_t max_line_bytes) {
  max_lines_setting.store(max_lines, std::memory_order_relaxed);
  max_line_bytes_setting.store(max_line_bytes, std::memory_order_relaxed);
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
