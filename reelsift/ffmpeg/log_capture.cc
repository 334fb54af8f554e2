#include "reelsift/ffmpeg/log_capture.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

namespace reelsift::ffmpeg {
namespace {

struct Collected {
  std::mutex mutex;
  size_t max_lines = 0;
  size_t max_line_bytes = 0;
  std::vector<std::string> lines;
  std::string line;  // the line being assembled, from messages without a line feed
  bool in_line = false;
};

Collected& State() {
  static Collected state;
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
  std::lock_guard lock(c.mutex);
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
  Collected& c = State();
  {
    std::lock_guard lock(c.mutex);
    c.max_lines = max_lines;
    c.max_line_bytes = max_line_bytes;
  }
  av_log_set_callback(Callback);
}

std::vector<std::string> TakeLogLines() {
  Collected& c = State();
  std::lock_guard lock(c.mutex);
  if (c.in_line && !c.line.empty()) EndLine(c);
  c.in_line = false;
  c.line.clear();
  return std::exchange(c.lines, {});
}

}  // namespace reelsift::ffmpeg
