#include "reelsift/scan/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "reelsift/base/system_error.h"
#include "reelsift/scan/worker_launch.h"

namespace reelsift::scan {

base::Result<WorkerProcess> WorkerProcess::Start(const std::string& program,
                                                 uint64_t max_memory_mib) {
  base::Result<LaunchedWorker> launched = LaunchWorker(program, max_memory_mib);
  if (!launched.ok()) return launched.error();
  if (base::Error e = AwaitWorkerReady(*launched, program, max_memory_mib)) return e;
  return WorkerProcess(launched->Pid, launched->Socket);
}

WorkerProcess::WorkerProcess(WorkerProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      fd_(std::exchange(other.fd_, -1)),
      tasks_(std::move(other.tasks_)),
      deadline_(other.deadline_),
      inbox_(std::move(other.inbox_)) {}

WorkerProcess& WorkerProcess::operator=(WorkerProcess&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) Kill();
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
    tasks_ = std::move(other.tasks_);
    deadline_ = other.deadline_;
    inbox_ = std::move(other.inbox_);
  }
  return *this;
}

WorkerProcess::~WorkerProcess() {
  if (pid_ > 0) Kill();
}

bool WorkerProcess::Assign(Task task, Clock::duration timeout) {
  std::string frame = Frame(EncodeTask(task));
  std::string_view rest = frame;
  // An idle worker's socket is empty, and a task is far smaller than its
  // buffer, so this does not wait; a long path may take a few rounds.
  while (!rest.empty()) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (tasks_.empty()) deadline_ = Clock::now() + timeout;
  tasks_.push_back(std::move(task));
  return true;
}

WorkerProcess::Received WorkerProcess::Receive(std::string& line, Clock::duration timeout) {
  char chunk[64 * 1024];
  bool gone = false;
  while (true) {
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      gone = true;
      break;
    }
    inbox_.append(chunk, static_cast<size_t>(n));
  }
  // An answer sent before the end still counts.
  bool broken = false;
  std::optional<std::string> payload = TakeFrame(inbox_, broken);
  if (payload && !tasks_.empty()) {
    line = std::move(*payload);
    tasks_.pop_front();
    // The worker went on to the next task as it sent this answer.
    deadline_ = Clock::now() + timeout;
    return Received::kLine;
  }
  return gone || broken ? Received::kGone : Received::kNothingYet;
}

int WorkerProcess::Reap() noexcept {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status;
}

void WorkerProcess::SendKill() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

void WorkerProcess::CloseSocket() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

int WorkerProcess::Kill() noexcept {
  if (pid_ <= 0) return 0;
  ::kill(pid_, SIGKILL);
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return Reap();
}

int WorkerProcess::Ended() noexcept {
  if (pid_ <= 0) return 0;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // A worker closes its socket only by ending; give it a moment to finish.
  for (int waited_ms = 0; waited_ms < 2000; ++waited_ms) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      pid_ = -1;
      return status;
    }
    ::usleep(1000);
  }
  return Kill();
}

int WorkerProcess::Finish() noexcept {
  if (pid_ <= 0) return 0;
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return Reap();
}

}  // namespace reelsift::scan
