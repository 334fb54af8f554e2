#include "reelsift/scan/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "reelsift/base/system_error.h"
#include "reelsift/scan/frame.h"
#include "reelsift/scan/worker_launch.h"

namespace reelsift::scan {

base::Result<WorkerProcess> WorkerProcess::Start(const std::string& program,
                                                 uint64_t max_memory_mib) {
  base::Result<LaunchedWorker> launched = LaunchWorker(program, max_memory_mib);
  if (!launched.ok()) return launched.error();
  if (base::Error e = AwaitWorkerReady(*launched, program, max_memory_mib)) return e;
  return WorkerProcess(launched->Pid, launched->Socket);
}

WorkerProcess::WorkerProcess(pid_t pid, int socket) noexcept : pid_(pid), fd_(socket) {
  // The parent never waits on one worker: it sends and reads what goes.
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) != 0) {
    // Left blocking, a send could hold the loop; such a worker is no use.
    CloseSocket();
  }
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      outbox_(std::move(other.outbox_)),
      sent_(std::exchange(other.sent_, 0)),
      attached_(std::move(other.attached_)),
      inbox_(std::move(other.inbox_)),
      ended_(other.ended_) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    SendKill();
    CloseSocket();
    if (pid_ > 0) Reap();
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
    outbox_ = std::move(other.outbox_);
    sent_ = std::exchange(other.sent_, 0);
    attached_ = std::move(other.attached_);
    inbox_ = std::move(other.inbox_);
    ended_ = other.ended_;
  }
  return *this;
}

WorkerProcess::~WorkerProcess() {
  SendKill();
  CloseSocket();
  if (pid_ > 0) Reap();
}

bool WorkerProcess::Send(const Task& task) {
  if (fd_ < 0) return false;
  if (task.Source) attached_.push_back({outbox_.size(), task.Source});
  outbox_ += Frame(EncodeTask(task));
  return Flush();
}

bool WorkerProcess::Flush() {
  while (sent_ < outbox_.size()) {
    if (fd_ < 0) return false;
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
    ssize_t n = SendWithDescriptor(fd_, bytes, attach);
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
  while (!ended_ && fd_ >= 0) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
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
  return ended_ || broken || fd_ < 0 ? Received::kGone : Received::kNothingYet;
}

void WorkerProcess::SendKill() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void WorkerProcess::CloseSocket() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::optional<int> WorkerProcess::TryReap() noexcept {
  if (pid_ <= 0) return 0;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  // ECHILD: another part of the process reaped it; its status is lost.
  pid_ = -1;
  return got > 0 ? status : 0;
}

int WorkerProcess::Reap() noexcept {
  if (pid_ <= 0) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

}  // namespace reelsift::scan
