#include "tests/support/tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef REELSIFT_TOOL
#error "REELSIFT_TOOL must name the reelsift binary"
#endif

extern char** environ;

namespace reelsift::testing {
namespace {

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

// Makes `fd` the child's descriptor `target`, open across exec.
void MoveTo(int fd, int target) {
  if (fd == target) {
    fcntl(fd, F_SETFD, 0);
  } else {
    dup2(fd, target);
  }
}

// In the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(const RunOptions& options, char** argv, char** envp, int out_fd,
                            int err_fd, int in_fd, const char* stdin_path) {
  switch (options.stdout_mode) {
    case Sink::kCaptured: MoveTo(out_fd, STDOUT_FILENO); break;
    case Sink::kClosed: close(STDOUT_FILENO); break;
    case Sink::kFile: {
      int fd = open(options.stdout_path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) _exit(126);
      MoveTo(fd, STDOUT_FILENO);
      break;
    }
  }
  if (options.stderr_mode == Sink::kClosed) {
    close(STDERR_FILENO);
  } else {
    MoveTo(err_fd, STDERR_FILENO);
  }
  switch (options.stdin_mode) {
    case Stdin::kClosed: close(STDIN_FILENO); break;
    case Stdin::kDevNull:
    case Stdin::kFile: {
      int fd = open(stdin_path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) _exit(126);
      MoveTo(fd, STDIN_FILENO);
      break;
    }
    case Stdin::kData:
    case Stdin::kHeldOpen: MoveTo(in_fd, STDIN_FILENO); break;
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
    signal(SIGXFSZ, SIG_IGN);
  }
  // Ignored dispositions survive exec: a test run in the background (with
  // SIGINT ignored) must not hand that on.
  for (int signo : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) signal(signo, SIG_DFL);
  execve(REELSIFT_TOOL, argv, envp);
  _exit(127);
}

}  // namespace

RunResult RunTool(const std::vector<std::string>& args, const RunOptions& options) {
  EnsureStandardDescriptorsOpen();
  // A child that stops reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arg_strings;
  if (options.pass_program_name) {
    arg_strings.push_back(REELSIFT_TOOL);
    arg_strings.insert(arg_strings.end(), args.begin(), args.end());
  }
  std::vector<char*> argv = CStrings(arg_strings);
  std::vector<std::string> env_strings = ChildEnvironment(options.env);
  std::vector<char*> envp = CStrings(env_strings);
  const std::string stdin_path =
      options.stdin_mode == Stdin::kFile ? options.stdin_path : std::string("/dev/null");

  RunResult result;
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  const bool stdin_pipe =
      options.stdin_mode == Stdin::kData || options.stdin_mode == Stdin::kHeldOpen;
  if (stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0) return result;

  pid_t pid = fork();
  if (pid == 0) {
    ExecChild(options, argv.data(), envp.data(), out_pipe[1], err_pipe[1], in_pipe[0],
              stdin_path.c_str());
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (stdin_pipe) close(in_pipe[0]);
  if (pid < 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (stdin_pipe) close(in_pipe[1]);
    return result;
  }
  result.started = true;
  std::thread helper;
  if (options.while_running) helper = std::thread(options.while_running, pid);

  int in_fd = stdin_pipe ? in_pipe[1] : -1;
  size_t in_written = 0;
  if (options.stdin_mode == Stdin::kData) {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
    if (options.stdin_data.empty()) {
      close(in_fd);
      in_fd = -1;
    }
  }

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options.timeout;
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    const bool feeding = options.stdin_mode == Stdin::kData && in_fd >= 0;
    if (feeding) fds[n++] = {in_fd, POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !result.timed_out) {
      result.timed_out = true;
      kill(pid, SIGKILL);
    }
    int ready = poll(fds, n, result.timed_out ? 1000 : static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (nfds_t i = 0; i < n && ready > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, options.stdin_data.data() + in_written,
                          options.stdin_data.size() - in_written);
        if (w > 0) in_written += static_cast<size_t>(w);
        if (w < 0 || in_written == options.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (in_fd >= 0) close(in_fd);
  if (helper.joinable()) helper.join();
  result.exited = WIFEXITED(status);
  if (result.exited) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return result;
}

std::string HowItEnded(const RunResult& r) {
  if (r.timed_out) return "timed out";
  if (r.exited) return "exit " + std::to_string(r.exit_code);
  return "signal " + std::to_string(r.signal);
}

}  // namespace reelsift::testing
