/*
 * Starts a worker or launcher process over a Unix socket pair and waits until it reports ready.
 * LaunchWorker and LaunchLauncher differ only in socket type and mode flag; both go through Spawn,
 * which has Prepare fill in the child's descriptors and signal state before posix_spawn runs. A
 * success hands the caller a process id and a socket, to be passed to AwaitWorkerReady before the
 * first task. That call either leaves both usable or kills and reaps the process, closes the
 * socket and sets both fields to -1.
 */
#include "reelsift/scan/worker_launch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/system_error.h"
#include "reelsift/scan/failures.h"
#include "reelsift/scan/frame.h"
#include "reelsift/scan/worker.h"

#ifndef REELSIFT_WORKER_INSTALLED
#error "REELSIFT_WORKER_INSTALLED must name the installed worker program"
#endif
#ifndef REELSIFT_WORKER_FROM_BINDIR
#error "REELSIFT_WORKER_FROM_BINDIR must name the worker program relative to the bin directory"
#endif

extern char** environ;

namespace reelsift::scan {
namespace {

// Remembers whether init succeeded, so that destroy runs only on an initialized object; a copy
// would destroy the same actions twice.
class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  bool ok() const noexcept { return ok_; }
  posix_spawn_file_actions_t* get() noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  bool ok() const noexcept { return ok_; }
  posix_spawnattr_t* get() noexcept { return &attributes_; }

 private:
  posix_spawnattr_t attributes_{};
  bool ok_ = false;
};

base::Error SpawnError(const char* op, const std::string& what, int errnum) {
  return base::SystemError::FromErrno(op, what, errnum);
}

// posix_spawn's file actions and attributes for a worker whose socket is
// `socket` (not one of 0 to 3). Each call returns an error number.
int Prepare(SpawnActions& actions, SpawnAttributes& attributes, int socket) {
  posix_spawn_file_actions_t* a = actions.get();
  // The child runs the actions in the order added: the copy onto descriptor 3 must precede the
  // closing of everything from 4 up, which includes `socket` itself. The copy loses close-on-exec
  // and so survives into the program.
  int r = ::posix_spawn_file_actions_adddup2(a, socket, kWorkerSocketFd);
  if (r == 0) r = ::posix_spawn_file_actions_addopen(a, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (r == 0) r = ::posix_spawn_file_actions_addopen(a, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Whatever the caller left open without close-on-exec stays its own.
  if (r == 0) r = ::posix_spawn_file_actions_addclosefrom_np(a, kWorkerSocketFd + 1);
  if (r != 0) return r;

  // A stop signal that arrives while the program loads stays pending, and is discarded once
  // IgnoreStopSignals sets it to ignored.
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGHUP);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  // Signals the caller ignores (SIGPIPE, or any a host set) are reset.
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_t* attr = attributes.get();
  r = ::posix_spawnattr_setsigmask(attr, &blocked);
  if (r == 0) r = ::posix_spawnattr_setsigdefault(attr, &defaults);
  if (r == 0) {
    // Without these flags posix_spawn disregards both signal sets.
    r = ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  return r;
}

std::filesystem::path RunningExecutableDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path();
}

bool IsProgram(const std::filesystem::path& path) {
  return !path.empty() && ::access(path.c_str(), X_OK) == 0;
}

// Longer than any worker needs to load and set itself up, even under a
// sanitizer on a loaded machine; a safety net for a start that hangs.
constexpr auto kReadyWithin = std::chrono::seconds(60);

// A process that has already ended keeps its id until it is reaped, so the kill cannot hit another
// process and the status still tells how it ended by itself.
int KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

namespace {

// Starts `program` `mode_flag` PID --max-memory MIB with its end of a new
// socket of `type` as descriptor 3.
base::Result<LaunchedWorker> Spawn(const std::string& program, int type, const char* mode_flag,
                                   uint64_t max_memory_mib) {
  int pair[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair) != 0) {
    return SpawnError("socketpair", "worker", errno);
  }
  base::Descriptor ours(pair[0]);
  base::Descriptor theirs(pair[1]);
  // The worker's end moves to descriptor 3 in the child; from above 3 that
  // is a plain dup2, whatever the caller has open below.
  base::Descriptor moved(::fcntl(theirs.Get(), F_DUPFD_CLOEXEC, kWorkerSocketFd + 1));
  if (!moved) return SpawnError("fcntl", "worker socket", errno);

  // The flag belongs to this end's open file description alone, so the worker's end keeps blocking
  // reads and writes.
  int flags = ::fcntl(ours.Get(), F_GETFL);
  // The parent never waits on one worker: it reads what is there.
  if (flags < 0 || ::fcntl(ours.Get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return SpawnError("fcntl", "worker socket", errno);
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return SpawnError("posix_spawn", program, ENOMEM);
  if (int r = Prepare(actions, attributes, moved.Get()))
    return SpawnError("posix_spawn", program, r);

  std::string parent = std::to_string(::getpid());
  std::string memory = std::to_string(max_memory_mib);
  // argv wants writable char pointers, hence local copies, which must live until posix_spawn
  // returns.
  std::string name = program;
  std::string parent_flag = mode_flag;
  std::string memory_flag = "--max-memory";
  char* argv[] = {name.data(),        parent_flag.data(), parent.data(),
                  memory_flag.data(), memory.data(),      nullptr};
  pid_t pid = -1;
  if (int r =
          ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, environ)) {
    return SpawnError("posix_spawn", program, r);
  }
  // Both descriptors of the worker's end close on return. With no copy left in this process, the
  // worker's death shows up here as end of file.
  return LaunchedWorker{pid, ours.Release()};
}

}  // namespace

base::Result<LaunchedWorker> LaunchWorker(const std::string& program, uint64_t max_memory_mib) {
  return Spawn(program, SOCK_STREAM, "--parent", max_memory_mib);
}

base::Result<LaunchedWorker> LaunchLauncher(const std::string& program, uint64_t max_memory_mib) {
  return Spawn(program, SOCK_SEQPACKET, "--launcher", max_memory_mib);
}

base::Error AwaitWorkerReady(LaunchedWorker& worker, const std::string& program,
                             uint64_t max_memory_mib) {
  using Clock = std::chrono::steady_clock;
  // Fixed once, so bytes that trickle in do not extend the wait.
  const Clock::time_point end = Clock::now() + kReadyWithin;
  std::string buffer;
  bool broken = false;
  base::Error failed;
  while (!failed) {
    if (std::optional<std::string> payload = TakeFrame(buffer, broken)) {
      // Ready is one frame with an empty payload and nothing behind it. A worker sends no more
      // until it gets a task, so other content or extra bytes count as a broken start.
      if (payload->empty() && buffer.empty()) return {};
      broken = true;
    }
    if (broken) break;
    // Rounds down to whole milliseconds: with 0.4 ms left the count is 0 and the wait ends. A
    // negative timeout, which would make poll wait forever, never gets through.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      failed = base::Error::Make<base::SystemError>(
          "start", program, "not ready within " + std::to_string(kReadyWithin.count()) + " s");
      break;
    }
    pollfd p{worker.Socket, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) failed = SpawnError("poll", "worker socket", errno);
    // A timeout or an interrupted poll goes round again, where the deadline is checked anew.
    if (ready <= 0) continue;
    char chunk[256];
    ssize_t n = ::recv(worker.Socket, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // it ended before it was ready
    // A stream socket may deliver a frame in pieces, so bytes collect here until TakeFrame finds a
    // whole one.
    buffer.append(chunk, static_cast<size_t>(n));
  }
  // Ended, hung, or said something else; its exit status tells why.
  int status = KillAndReap(worker.Pid);
  base::Descriptor(std::exchange(worker.Socket, -1)).Reset();
  worker.Pid = -1;
  // For a timeout or a failed poll the status may show only the SIGKILL sent above, so the earlier
  // error is the one to report.
  if (failed) return failed;
  return base::Error::Make<base::SystemError>("start", program,
                                              WorkerEndFailure(status, max_memory_mib).Message);
}

std::string DefaultWorkerProgram() {
  std::filesystem::path dir = RunningExecutableDir();
  if (!dir.empty()) {
    std::filesystem::path beside = dir / kWorkerProgramName;
    if (IsProgram(beside)) return beside.string();
    // Resolves ".." in the text alone, without following links: /opt/a/bin joined with
    // ../libexec/w would give /opt/a/libexec/w.
    std::filesystem::path relocated = (dir / REELSIFT_WORKER_FROM_BINDIR).lexically_normal();
    if (IsProgram(relocated)) return relocated.string();
  }
  // Returned without a check; if no program is there, the launch reports it as a posix_spawn
  // error.
  return REELSIFT_WORKER_INSTALLED;
}

}  // namespace reelsift::scan
