/*
 * Cuts a byte stream into length-prefixed messages and builds and sends them, with descriptors
 * travelling beside the bytes. Reading loops between taking a frame from the caller's buffer and
 * receiving more into it, so the same buffer has to be passed for every read of one stream. Once
 * `broken` is set, the place of the next frame is lost and the stream cannot be read further.
 */
#include "reelsift/scan/frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace reelsift::scan {
namespace {

constexpr size_t kPrefix = 4;
// Descriptors one receive can carry: the kernel stops a stream socket's
// receive after the first message with descriptors, and each task carries
// one.
constexpr size_t kMostDescriptorsPerReceive = 8;

// Reads once into `chunk`, taking the descriptors that came along into
// `received`; what recvmsg returns.
ssize_t ReceiveWithDescriptors(int fd, char* chunk, size_t size,
                               std::deque<base::Descriptor>& received, bool& broken) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMostDescriptorsPerReceive)];
  iovec iov{chunk, size};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // MSG_CMSG_CLOEXEC marks the descriptors as they arrive, leaving no moment in which another
  // thread's fork and exec could inherit them.
  const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  if (n < 0) return n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too, so it is taken off first: two descriptors leave 8 bytes,
    // which at 4 bytes an int gives 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int got = -1;
      // Copied rather than read through an int pointer, as CMSG_DATA need not be aligned for one.
      std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
      received.emplace_back(got);
    }
  }
  // Tested after the loop, so the descriptors that did fit already have an owner in `received`.
  if (msg.msg_flags & MSG_CTRUNC) broken = true;
  return n;
}

}  // namespace

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(kPrefix + payload.size());
  // Lowest byte first whatever the host's byte order: a payload of 300 bytes gets the prefix 2c 01
  // 00 00.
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
  // Judged from the prefix alone, before waiting for the payload, so an oversized length is
  // refused without buffering what it announces. Exactly kMaxFramePayload still passes.
  if (length > kMaxFramePayload) {
    broken = true;
    return std::nullopt;
  }
  // The first check keeps this subtraction from wrapping. A length of 300 needs 304 bytes in the
  // buffer; with 303 nothing is taken and the buffer stays as it was.
  if (buffer.size() - kPrefix < length) return std::nullopt;
  std::string payload = buffer.substr(kPrefix, length);
  buffer.erase(0, kPrefix + length);
  return payload;
}

std::optional<std::string> ReadFrame(int fd, std::string& buffer, bool& broken) {
  char chunk[64 * 1024];
  while (true) {
    // The buffer comes first: an earlier read may have left a whole frame there, and reading again
    // could block with that frame in hand.
    if (std::optional<std::string> payload = TakeFrame(buffer, broken)) return payload;
    if (broken) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<std::string> ReadFrame(int fd, std::string& buffer,
                                     std::deque<base::Descriptor>& received, bool& broken) {
  char chunk[64 * 1024];
  while (true) {
    if (std::optional<std::string> payload = TakeFrame(buffer, broken)) return payload;
    if (broken) return std::nullopt;
    ssize_t n = ReceiveWithDescriptors(fd, chunk, sizeof chunk, received, broken);
    if (n < 0 && errno == EINTR) continue;
    // On truncated descriptors the bytes just received are dropped, not appended, so no frame is
    // taken from them.
    if (n <= 0 || broken) return std::nullopt;
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

ssize_t SendWithDescriptor(int fd, std::string_view bytes, int attached) {
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  // With nothing attached msg_control stays null and this is a plain send.
  if (attached >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &attached, sizeof attached);
  }
  // May take only part of `bytes`; the rest must then be sent with -1, or the descriptor would go
  // twice.
  return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool SendFrame(int fd, std::string_view frame) {
  while (!frame.empty()) {
    ssize_t n = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // A send may stop short, so the view moves past what went and the loop sends the remainder.
    frame.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace reelsift::scan
