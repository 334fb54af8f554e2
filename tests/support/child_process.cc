#include "tests/support/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "tests/support/process_state.h"

extern char** environ;

namespace reelsift::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How long output is still read after the watchdog's kill: what the child's
// own children (which may hold its pipes) print then is of no interest.
constexpr std::chrono::seconds kReadAfterKill(5);

// Pipes made later must not land on descriptors 0 to 2, or setting up the
// child's standard streams would close them under itself.
void EnsureStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) close(null_fd);
  }
}

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (std::string_view(o).substr(0, o.find('=')) == name) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void CloseIfOpen(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The reading end of a pipe or the master of a pseudo-terminal, and the
// end the child gets; both close-on-exec.
struct Channel {
  int ours = -1;
  int theirs = -1;
};

bool MakePipe(Channel& c, bool child_reads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  c.ours = child_reads ? fds[1] : fds[0];
  c.theirs = child_reads ? fds[0] : fds[1];
  return true;
}

bool MakeTerminal(Channel& c, unsigned short columns) {
  c.ours = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.ours < 0) return false;
  char name[128];
  if (grantpt(c.ours) != 0 || unlockpt(c.ours) != 0 || ptsname_r(c.ours, name, sizeof name) != 0) {
    return false;
  }
  c.theirs = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (c.theirs < 0) return false;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  return columns == 0 || ioctl(c.ours, TIOCSWINSZ, &size) == 0;
}

bool MakeSink(Sink mode, Channel& c, unsigned short columns) {
  switch (mode) {
    case Sink::kCaptured: return MakePipe(c, false);
    case Sink::kTerminal: return MakeTerminal(c, columns);
    case Sink::kClosed:
    case Sink::kFile: return true;
  }
  return false;
}

// Makes `fd` the child's descriptor `target`, open across exec.
bool MoveTo(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

struct ChildSetup {
  const RunOptions& options;
  const char* program;
  char** argv;
  char** envp;
  int in_fd;
  int out_fd;
  int err_fd;
  bool terminal;
};

// In the child between fork and exec: only async-signal-safe calls. Any
// set-up that fails ends it with 126, as a shell does.
[[noreturn]] void ExecChild(const ChildSetup& s) {
  const RunOptions& options = s.options;
  if (s.terminal) {
    if (setsid() < 0) _exit(126);
  } else if (options.own_process_group && setpgid(0, 0) != 0) {
    _exit(126);
  }
  switch (options.stdout_mode) {
    case Sink::kCaptured:
    case Sink::kTerminal:
      if (!MoveTo(s.out_fd, STDOUT_FILENO)) _exit(126);
      break;
    case Sink::kClosed: close(STDOUT_FILENO); break;
    case Sink::kFile: {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0 || !MoveTo(fd, STDOUT_FILENO)) _exit(126);
      break;
    }
  }
  if (options.stderr_mode == Sink::kClosed) {
    close(STDERR_FILENO);
  } else if (!MoveTo(s.err_fd, STDERR_FILENO)) {
    _exit(126);
  }
  // The first terminal among the two becomes the controlling one, as in a
  // shell started in a terminal window.
  if (s.terminal) {
    int tty = options.stderr_mode == Sink::kTerminal ? STDERR_FILENO : STDOUT_FILENO;
    if (ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
  }
  switch (options.stdin_mode) {
    case Stdin::kClosed: close(STDIN_FILENO); break;
    case Stdin::kDevNull:
    case Stdin::kFile: {
      const char* path =
          options.stdin_mode == Stdin::kFile ? options.stdin_path.c_str() : "/dev/null";
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0 || !MoveTo(fd, STDIN_FILENO)) _exit(126);
      break;
    }
    case Stdin::kData:
    case Stdin::kHeldOpen:
    case Stdin::kDescriptor:
      if (!MoveTo(s.in_fd, STDIN_FILENO)) _exit(126);
      break;
  }
  if (options.umask) umask(*options.umask);
  if (options.run_as && (setgroups(0, nullptr) != 0 || setgid(*options.run_as) != 0 ||
                         setuid(*options.run_as) != 0)) {
    _exit(126);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  if (options.file_size_limit) {
    rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) _exit(126);
  }
  if (options.open_files_limit) {
    rlimit limit{options.open_files_limit->soft, options.open_files_limit->hard};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
  }
  if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) _exit(126);
  if (options.default_stop_signals) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
      if (signal(signo, SIG_DFL) == SIG_ERR) _exit(126);
    }
  }
  for (int signo : options.ignored_signals) {
    if (signal(signo, SIG_IGN) == SIG_ERR) _exit(126);
  }
  execve(s.program, s.argv, s.envp);
  _exit(127);
}

}  // namespace

std::string HowItEnded(const RunResult& r) {
  if (r.timed_out) return "timed out";
  if (!r.started) return "not started";
  if (r.exited) return "exit " + std::to_string(r.exit_code);
  return "signal " + std::to_string(r.signal);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const RunOptions& options)
    : own_group_(options.own_process_group), timeout_(options.timeout) {
  EnsureStandardDescriptorsOpen();
  // A child that stops reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arg_strings;
  if (options.pass_program_name) {
    arg_strings.push_back(program);
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  }
  std::vector<char*> argv = CStrings(arg_strings);
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> envp = CStrings(env_strings);

  Channel in, out, err;
  const bool stdin_pipe =
      options.stdin_mode == Stdin::kData || options.stdin_mode == Stdin::kHeldOpen;
  const bool terminal =
      options.stdout_mode == Sink::kTerminal || options.stderr_mode == Sink::kTerminal;
  bool ready = MakeSink(options.stdout_mode, out, options.terminal_columns) &&
               MakeSink(options.stderr_mode, err, options.terminal_columns);
  if (ready && stdin_pipe) ready = MakePipe(in, true);
  if (options.stdin_mode == Stdin::kDescriptor) in.theirs = options.stdin_fd;
  if (ready) {
    const ChildSetup setup{options,   program.c_str(), argv.data(), envp.data(),
                           in.theirs, out.theirs,      err.theirs,  terminal};
    start_ = Clock::now();
    pid_ = fork();
    if (pid_ == 0) ExecChild(setup);
    // Also here, so that the group exists before the test signals it.
    if (pid_ > 0 && own_group_ && !terminal) setpgid(pid_, pid_);
    if (terminal) own_group_ = true;
  }
  if (options.stdin_mode == Stdin::kDescriptor) in.theirs = -1;
  for (Channel* c : {&in, &out, &err}) CloseIfOpen(c->theirs);
  out_ = out.ours;
  err_ = err.ours;
  in_ = in.ours;
  if (pid_ <= 0) {
    pid_ = -1;
    CloseIfOpen(out_);
    CloseIfOpen(err_);
    CloseIfOpen(in_);
    return;
  }
  held_open_ = options.stdin_mode == Stdin::kHeldOpen;
  if (options.stdin_mode == Stdin::kData) {
    stdin_data_ = options.stdin_data;
    if (fcntl(in_, F_SETFL, O_NONBLOCK) != 0) CloseIfOpen(in_);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    Kill();
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  CloseIfOpen(out_);
  CloseIfOpen(err_);
  CloseIfOpen(in_);
}

void ChildProcess::Kill() {
  if (own_group_) kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

std::vector<pid_t> ChildProcess::Children() const {
  std::vector<pid_t> pids;
  if (pid_ <= 0) return pids;
  // Their children too: a scan's workers are its launcher's.
  std::vector<pid_t> parents = {pid_};
  while (!parents.empty()) {
    pid_t parent = parents.back();
    parents.pop_back();
    std::istringstream f(
        ReadProcFile(parent, ("task/" + std::to_string(parent) + "/children").c_str()));
    pid_t p = 0;
    while (f >> p) {
      pids.push_back(p);
      parents.push_back(p);
    }
  }
  return pids;
}

bool ChildProcess::WaitForChildren(size_t n, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Children().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

namespace {

// Whether the descriptor /proc/PID/fd/N of `pid` only names its file
// (O_PATH, which the scan holds for each input) rather than has it open:
// its fdinfo's octal flags say.
bool OnlyNames(pid_t pid, const std::filesystem::path& fd) {
  std::istringstream info(ReadProcFile(pid, ("fdinfo/" + fd.filename().string()).c_str()));
  std::string key;
  std::string flags;
  while (info >> key >> flags) {
    if (key == "flags:") return (std::stoul(flags, nullptr, 8) & O_PATH) != 0;
  }
  // Closed since its link was read: a process that just forked and is
  // closing what it inherited (the launcher, a worker being set up), not
  // one reading the file. Looked at again on the next round.
  return true;
}

}  // namespace

pid_t ChildProcess::WaitForChildWithOpen(const std::string& path,
                                         std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    for (pid_t c : Children()) {
      // Stepped with error codes: the process may end meanwhile.
      std::error_code ec;
      for (std::filesystem::directory_iterator it("/proc/" + std::to_string(c) + "/fd", ec), done;
           !ec && it != done; it.increment(ec)) {
        std::error_code link_ec;
        if (std::filesystem::read_symlink(it->path(), link_ec) == path && !OnlyNames(c, it->path()))
          return c;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

RunResult ChildProcess::Finish() { return FinishBy(start_ + timeout_); }

RunResult ChildProcess::Finish(std::chrono::milliseconds limit) {
  return FinishBy(Clock::now() + limit);
}

RunResult ChildProcess::FinishBy(Clock::time_point deadline) {
  RunResult r;
  if (pid_ <= 0) return r;
  r.started = true;
  if (in_ >= 0 && !held_open_ && stdin_sent_ == stdin_data_.size()) CloseIfOpen(in_);
  while (out_ >= 0 || err_ >= 0) {
    const auto now = Clock::now();
    if (now >= deadline) {
      if (r.timed_out) break;  // read long enough after the kill
      r.timed_out = true;
      Kill();
      deadline = now + kReadAfterKill;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_ >= 0) fds[n++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[n++] = {err_, POLLIN, 0};
    const bool feeding = in_ >= 0 && !held_open_;
    if (feeding) fds[n++] = {in_, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    int ready = poll(fds, n, static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_) {
        ssize_t w = write(in_, stdin_data_.data() + stdin_sent_, stdin_data_.size() - stdin_sent_);
        if (w > 0) stdin_sent_ += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || stdin_sent_ == stdin_data_.size()) {
          CloseIfOpen(in_);
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out_;
      if (got > 0) {
        (is_out ? r.out : r.err).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A terminal's master reads EIO once no one holds the terminal.
        CloseIfOpen(is_out ? out_ : err_);
      }
    }
  }
  CloseIfOpen(out_);
  CloseIfOpen(err_);
  // A child may close its output and run on: the watchdog holds here too.
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, r.timed_out ? 0 : WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (done == 0 && Clock::now() >= deadline) {
      r.timed_out = true;
      Kill();
    } else if (done == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  pid_ = -1;
  CloseIfOpen(in_);
  r.exited = WIFEXITED(status);
  if (r.exited) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start_).count();
  return r;
}

}  // namespace reelsift::testing
