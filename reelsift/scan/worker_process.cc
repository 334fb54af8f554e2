#include "reelsift/scan/worker_process.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <utility>

#include "reelsift/scan/frame.h"

namespace reelsift::scan {

WorkerProcess::WorkerProcess(int socket) noexcept : socket_(socket) {
  // The parent never waits on one worker: it sends and reads what goes.
  int flags = ::fcntl(socket_.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket_.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    // Left blocking, a send could hold the loop; such a worker is no use.
    CloseSocket();
  }
}

void WorkerProcess::CloseSocket() noexcept {
  if (socket_) (void)::shutdown(socket_.Get(), SHUT_RDWR);
  socket_.Reset();
}

bool WorkerProcess::Send(const Task& task) {
  if (!socket_) return false;
  if (task.Source) attached_.push_back({outbox_.size(), task.Source});
  outbox_ += Frame(EncodeTask(task));
  return Flush();
}

bool WorkerProcess::Flush() {
  while (sent_ < outbox_.size()) {
    if (!socket_) return false;
    // A send carries at most one descriptor, at its first byte, and stops
    // before the next one's.
    size_t end = outbox_.size();
    int attach = -1;
    if (!attached_.empty()) {
      if (attached_.front().at == sent_) {
        attach = attached_.front().descriptor->Get();
        if (attached_.size() > 1) end = attached_[1].at;
      } else {
        end = attached_.front().at;
      }
    }
    std::string_view bytes(outbox_.data() + sent_, end - sent_);
    ssize_t n = SendWithDescriptor(socket_.Get(), bytes, attach);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // on POLLOUT
    if (n <= 0) return false;
    if (attach >= 0) attached_.pop_front();
    sent_ += static_cast<size_t>(n);
  }
  outbox_.clear();
  sent_ = 0;
  return true;
}

WorkerProcess::Received WorkerProcess::Receive(std::string& payload) {
  char chunk[64 * 1024];
  while (!ended_ && socket_) {
    ssize_t n = ::recv(socket_.Get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      ended_ = true;
      break;
    }
    inbox_.append(chunk, static_cast<size_t>(n));
  }
  // An answer sent before the end still counts.
  bool broken = false;
  if (std::optional<std::string> frame = TakeFrame(inbox_, broken)) {
    payload = std::move(*frame);
    return Received::kAnswer;
  }
  return ended_ || broken || !socket_ ? Received::kGone : Received::kNothingYet;
}

}  // namespace reelsift::scan
