#include "reelsift/scan/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace reelsift::scan {
namespace {

constexpr size_t kPrefix = 4;

}  // namespace

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(kPrefix + payload.size());
  for (size_t i = 0; i < kPrefix; ++i) out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  out += payload;
  return out;
}

std::optional<std::string> TakeFrame(std::string& buffer, bool& broken) {
  if (buffer.size() < kPrefix) return std::nullopt;
  uint64_t length = 0;
  for (size_t i = 0; i < kPrefix; ++i) {
    length |= uint64_t{static_cast<unsigned char>(buffer[i])} << (8 * i);
  }
  if (length > kMaxFramePayload) {
    broken = true;
    return std::nullopt;
  }
  if (buffer.size() - kPrefix < length) return std::nullopt;
  std::string payload = buffer.substr(kPrefix, length);
  buffer.erase(0, kPrefix + length);
  return payload;
}

std::optional<std::string> ReadFrame(int fd, std::string& buffer, bool& broken) {
  char chunk[64 * 1024];
  while (true) {
    if (std::optional<std::string> payload = TakeFrame(buffer, broken)) return payload;
    if (broken) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

bool SendFrame(int fd, std::string_view frame) {
  while (!frame.empty()) {
    ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    frame.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace reelsift::scan
