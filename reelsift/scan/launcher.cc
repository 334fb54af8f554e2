#include "reelsift/scan/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>

#include "reelsift/base/system_error.h"
#include "reelsift/scan/failures.h"
#include "reelsift/scan/protocol.h"
#include "reelsift/scan/worker.h"
#include "reelsift/scan/worker_launch.h"

namespace reelsift::scan {
namespace {

void Say(int fd, std::string_view text) {
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
}

int SetUpFailed(const char* what) {
  std::string text =
      std::string("reelsift-scan-worker: ") + what + ": " + std::strerror(errno) + "\n";
  Say(STDERR_FILENO, text);
  return kWorkerSetupExit;
}

void NoteChild(int) {}

// Sends `packet` over `socket`, with `descriptor` (SCM_RIGHTS) when there
// is one (>= 0); 0 once sent, else the errno (EINTR is tried again).
int SendPacket(int socket, const std::string& packet, int descriptor, int flags) {
  iovec io{const_cast<char*>(packet.data()), packet.size()};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  if (descriptor >= 0) {
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &descriptor, sizeof descriptor);
  }
  while (::sendmsg(socket, &msg, MSG_NOSIGNAL | flags) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Sends `note`, with `descriptor` when there is one.
bool Send(int control, const LauncherNote& note, int descriptor = -1) {
  return SendPacket(control, EncodeLauncherNote(note), descriptor, 0) == 0;
}

// Tells the parent of every worker that ended since the last call, by the
// parent's id for it: once reaped, its pid may name another process.
void ReportEnded(int control, std::map<pid_t, uint64_t>& ids) {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    auto it = ids.find(pid);
    if (it == ids.end()) continue;  // one the parent was never told of
    Send(control,
         {.What = LauncherNote::Kind::kEnded, .Id = it->second, .Pid = pid, .WaitStatus = status});
    ids.erase(it);
  }
}

// One request and the worker socket that came with it (-1 for none);
// false at the end of the stream or on an error.
bool Receive(int control, std::string& packet, base::Descriptor& socket) {
  char data[kMaxLauncherPacket];
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  iovec io{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  while ((n = ::recvmsg(control, &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int))) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      socket.Reset(fd);
    }
  }
  packet.assign(data, static_cast<size_t>(n));
  return true;
}

}  // namespace

int RunLauncher(int control, pid_t parent, uint64_t max_memory_mib,
                const LauncherOptions& options) {
  // Its stop signals are the parent's business, as a worker's are; it
  // started with them blocked.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(sig, &ignore, nullptr) != 0) return SetUpFailed("sigaction");
  }
  struct sigaction child {};
  child.sa_handler = NoteChild;
  if (::sigaction(SIGCHLD, &child, nullptr) != 0) return SetUpFailed("sigaction");
  // SIGCHLD only wakes the wait, so no reap is missed between two.
  sigset_t wait_mask;
  sigemptyset(&wait_mask);
  sigset_t blocked = wait_mask;
  sigaddset(&blocked, SIGCHLD);
  if (::sigprocmask(SIG_SETMASK, &blocked, nullptr) != 0) return SetUpFailed("sigprocmask");
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return SetUpFailed("prctl");
  if (::getppid() != parent) return 0;
  struct stat st {};
  if (::fstat(control, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    if (errno == 0) errno = ENOTSOCK;
    return SetUpFailed("fstat the launcher's socket");
  }
  const pid_t self = ::getpid();
  if (!Send(control, {.What = LauncherNote::Kind::kHello,
                      .Identity = options.Identity.empty() ? BuildIdentity() : options.Identity})) {
    return 0;
  }

  uint64_t forks = 0;
  std::map<pid_t, uint64_t> ids;  // workers not reaped yet
  std::string packet;
  while (true) {
    ReportEnded(control, ids);
    pollfd p{control, POLLIN, 0};
    if (::ppoll(&p, 1, nullptr, &wait_mask) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    base::Descriptor socket;
    if (!Receive(control, packet, socket)) break;  // the parent is done or gone
    std::optional<SpawnRequest> request = DecodeSpawnRequest(packet);
    if (!request || !socket) continue;
    pid_t pid = ::fork();
    if (pid == 0) {
      // The worker: nothing of the launcher's but its libraries.
      base::Descriptor(control).Reset();
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(SIGCHLD, &fallback, nullptr);
      if (options.WorkerStarting) options.WorkerStarting(forks + 1, socket.Get());
      return RunWorker(socket.Release(), self, max_memory_mib, options.TaskStarting);
    }
    if (pid < 0) {
      if (!Send(control,
                {.What = LauncherNote::Kind::kSpawnFailed, .Id = request->Id, .Errno = errno})) {
        break;
      }
      continue;
    }
    ++forks;
    // Opened before any reap, so it is this worker's for certain: the
    // parent signals the worker through it alone, and a pid taken over by
    // another process after the reap is never signalled.
    base::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      int pidfd_errno = errno;
      ::kill(pid, SIGKILL);  // not reaped yet: still this worker
      if (!Send(control, {.What = LauncherNote::Kind::kSpawnFailed,
                          .Id = request->Id,
                          .Errno = pidfd_errno})) {
        break;
      }
      continue;
    }
    ids[pid] = request->Id;
    if (!Send(control, {.What = LauncherNote::Kind::kSpawned, .Id = request->Id, .Pid = pid},
              pidfd.Get())) {
      break;
    }
  }
  // The parent closed its socket (its workers' too) or went away: the
  // workers end on their own, and each is waited for so none is left.
  base::Descriptor(control).Reset();
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0 || errno == EINTR) {
  }
  return 0;
}

base::Result<std::unique_ptr<Launcher>> Launcher::Start(const std::string& program,
                                                        uint64_t max_memory_mib) {
  base::Result<LaunchedWorker> launched = LaunchLauncher(program, max_memory_mib);
  if (!launched.ok()) return launched.error();
  return std::make_unique<Launcher>(launched->Pid, launched->Socket);
}

namespace {

bool OnlyThread() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  if (!f) return false;
  char line[256];
  long threads = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "Threads: %ld", &threads) == 1) break;
  }
  std::fclose(f);
  return threads == 1;
}

// In the forked launcher: what posix_spawn gives the spawned one (its socket
// as descriptor 3, /dev/null as standard input and output, no other
// descriptor, every signal at its default), then the launcher's body. Never
// returns into the caller's code.
[[noreturn]] void BecomeLauncher(int control, pid_t parent, uint64_t max_memory_mib) {
  if (control != kWorkerSocketFd && ::dup2(control, kWorkerSocketFd) < 0) {
    ::_exit(kWorkerSetupExit);
  }
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0) {
    ::_exit(kWorkerSetupExit);
  }
  ::close_range(kWorkerSocketFd + 1, ~0U, 0);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(sig, &fallback, nullptr);
  }
  // Whatever the caller had buffered for its own output is not the
  // launcher's to write: it ends with _exit.
  ::_exit(RunLauncher(kWorkerSocketFd, parent, max_memory_mib, {}));
}

}  // namespace

std::optional<base::Result<std::unique_ptr<Launcher>>> Launcher::ForkHere(uint64_t max_memory_mib) {
  if (!OnlyThread()) return std::nullopt;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    return base::Result<std::unique_ptr<Launcher>>(
        base::SystemError::FromErrno("socketpair", "launcher", errno));
  }
  base::Descriptor ours(pair[0]);
  base::Descriptor theirs(pair[1]);
  int flags = ::fcntl(ours.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(ours.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::Result<std::unique_ptr<Launcher>>(
        base::SystemError::FromErrno("fcntl", "launcher socket", errno));
  }
  // Blocked until the launcher ignores them, as posix_spawn's would be.
  sigset_t stop, old;
  sigemptyset(&stop);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) sigaddset(&stop, sig);
  ::sigprocmask(SIG_BLOCK, &stop, &old);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) BecomeLauncher(theirs.Get(), parent, max_memory_mib);
  int fork_errno = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) {
    return base::Result<std::unique_ptr<Launcher>>(
        base::SystemError::FromErrno("fork", "launcher", fork_errno));
  }
  return base::Result<std::unique_ptr<Launcher>>(std::make_unique<Launcher>(pid, ours.Release()));
}

Launcher::Sent Launcher::Request(uint64_t id, int socket) {
  if (!control_) return Sent::kGone;
  const int err = SendPacket(control_.Get(), EncodeSpawnRequest({.Id = id}), socket, MSG_DONTWAIT);
  if (err == 0) return Sent::kSent;
  if (err == EAGAIN || err == EWOULDBLOCK) return Sent::kBusy;
  return Sent::kGone;
}

bool Launcher::Read(std::vector<ReceivedNote>& notes) {
  char data[kMaxLauncherPacket];
  while (control_) {
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
    iovec io{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    ssize_t n = ::recvmsg(control_.Get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    base::Descriptor pidfd;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
          c->cmsg_len == CMSG_LEN(sizeof(int))) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        pidfd.Reset(fd);
      }
    }
    std::optional<LauncherNote> note = DecodeLauncherNote({data, static_cast<size_t>(n)});
    // Only a spawn comes with a descriptor, its worker's pidfd; one that
    // did not fit (MSG_CTRUNC: the parent is out of descriptors) is the
    // caller's to see missing.
    if (!note || (note->What != LauncherNote::Kind::kSpawned && pidfd.Valid())) return false;
    notes.push_back({.Note = std::move(*note), .Pidfd = std::move(pidfd)});
  }
  return false;
}

bool Launcher::Close(std::chrono::milliseconds within) noexcept {
  if (pid_ <= 0) return true;
  // Shut down, not only closed: a process forked from this one (a Python
  // host's os.fork) holds a copy, which would keep the launcher waiting.
  if (control_) (void)::shutdown(control_.Get(), SHUT_RDWR);
  control_.Reset();
  const auto end = std::chrono::steady_clock::now() + within;
  // Its pidfd says at once when it has ended, so the scan's end waits for
  // no poll interval; it is not reaped yet, so the pid is still its own.
  base::Descriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  while (true) {
    pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      pid_ = -1;
      return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    if (pidfd) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      pollfd p{pidfd.Get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      timespec pause{0, 1'000'000};  // out of descriptors: look again shortly
      ::nanosleep(&pause, nullptr);
    }
  }
}

void Launcher::Continue() noexcept {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

int Launcher::End(Ending how) noexcept {
  if (pid_ <= 0) return status_;
  if (how == Ending::kNow) ::kill(pid_, SIGKILL);
  // Its workers were killed: reaping them takes it a moment, unless it is
  // stopped or hung.
  if (how == Ending::kReaped && Close(std::chrono::seconds(2))) return status_;
  if (how == Ending::kReaped) ::kill(pid_, SIGKILL);
  if (control_) (void)::shutdown(control_.Get(), SHUT_RDWR);
  control_.Reset();
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return status_;
}

}  // namespace reelsift::scan
