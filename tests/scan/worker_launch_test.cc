// The worker program as the engine starts it (LaunchWorker): what it
// inherits, its signals, a task answered over its socket, and how it ends
// when it cannot set itself up or has no parent to answer.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/scan/failures.h"
#include "reelsift/scan/frame.h"
#include "reelsift/scan/protocol.h"
#include "reelsift/scan/worker_launch.h"
#include "tests/support/fixture_path.h"
#include "tests/support/temp_dir.h"

#ifndef REELSIFT_WORKER
#error "REELSIFT_WORKER must name the worker program"
#endif

namespace reelsift::scan {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::TempDir;

// Blocks until the child ends and reaps it. The result is the raw wait status, to be taken apart
// with WIFEXITED and WEXITSTATUS; a failed waitpid is recorded as a test failure and leaves 0,
// which reads as a clean exit.
int WaitFor(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// The line of /proc/PID/status that starts with `key`, as a number.
uint64_t StatusMask(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    // The colon keeps a key from matching a longer name that begins the same way. The kernel
    // prints these masks in hex without a prefix, hence base 16; stoull skips the tab after the
    // colon.
    if (line.starts_with(key + ":")) return std::stoull(line.substr(key.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}

// Signal numbers start at 1, so signal n sits at bit n - 1: SIGHUP (1) gives 0x1 and SIGTERM (15)
// gives 0x4000.
uint64_t Bit(int sig) { return uint64_t{1} << (sig - 1); }

// Entries under /proc/PID/fd are links to what each descriptor is open on, so a file open twice is
// listed twice. A directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> OpenFiles(pid_t pid) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    targets.push_back(std::filesystem::read_symlink(fd.path(), ec).string());
  }
  return targets;
}

// The answer to one task, read from the parent's (non-blocking) end.
std::optional<Answer> Ask(int socket, const Task& task) {
  EXPECT_TRUE(SendFrame(socket, Frame(EncodeTask(task))));
  // Blocking mode makes the read wait for the worker to finish its answer; the saved flags go back
  // afterwards, so the socket is left as the launch made it.
  int flags = fcntl(socket, F_GETFL);
  EXPECT_EQ(fcntl(socket, F_SETFL, flags & ~O_NONBLOCK), 0);
  std::string buffer;
  bool broken = false;
  std::optional<std::string> payload = ReadFrame(socket, buffer, broken);
  EXPECT_EQ(fcntl(socket, F_SETFL, flags), 0);
  if (!payload) return std::nullopt;
  return DecodeAnswer(*payload);
}

TEST(WorkerLaunchTest, WorkerAnswersAndInheritsOnlyItsSocketAndStandardStreams) {
  TempDir dir;
  // Left open without close-on-exec, and a signal ignored and one blocked,
  // as a host program might have them.
  const std::string leaked = dir.Join("leaked");
  int leaked_fd = open(leaked.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked_fd, 0);
  struct sigaction ignore {
  }, old_usr1{};
  // An ignored disposition and the blocked mask both survive exec, so the worker would start with
  // them unless the launch resets them.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR1, &ignore, &old_usr1), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &usr2, &old_mask), 0);

  base::Result<LaunchedWorker> worker = LaunchWorker(REELSIFT_WORKER, 512);
  // The worker has been started by now, so the host's state can go back. This comes before the
  // next assertion, which could leave the test with SIGUSR1 still ignored and SIGUSR2 still
  // blocked for later tests.
  close(leaked_fd);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(worker.ok()) << worker.error().Text();
  ASSERT_FALSE(AwaitWorkerReady(*worker, REELSIFT_WORKER, 512));

  std::optional<Answer> answer =
      Ask(worker->Socket, Task{.Path = FixturePath("h264_aac.mp4"), .Size = std::nullopt});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Stage, std::nullopt);
  EXPECT_TRUE(answer->Line.starts_with("{\"path\":\"" + FixturePath("h264_aac.mp4") + "\""))
      << answer->Line;
  // Answered, so set up: stop signals ignored, nothing blocked, the
  // host's ignored signal back at its default.
  EXPECT_EQ(StatusMask(worker->Pid, "SigBlk"), 0u);
  uint64_t ignored = StatusMask(worker->Pid, "SigIgn");
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) EXPECT_NE(ignored & Bit(sig), 0u) << sig;
  EXPECT_EQ(ignored & Bit(SIGUSR1), 0u);
  std::vector<std::string> files = OpenFiles(worker->Pid);
  // The list has one entry per descriptor, so these counts ask for none on the leaked file and
  // exactly two on /dev/null.
  EXPECT_EQ(std::count(files.begin(), files.end(), leaked), 0);
  EXPECT_EQ(std::count(files.begin(), files.end(), "/dev/null"), 2);

  // The end of its stream is what tells the worker to exit with 0. Waiting before this close would
  // hang, since the worker ignores stop signals and would still be waiting for a task.
  close(worker->Socket);
  int status = WaitFor(worker->Pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WorkerLaunchTest, ProgramThatIsNoWorkerFailsTheLaunchWithItsReason) {
  struct Case {
    std::string program;
    std::string text;
  };
  const Case cases[] = {
      {.program = "/nonexistent/reelsift-scan-worker",
       .text = "posix_spawn /nonexistent/reelsift-scan-worker: no such file or directory"},
      // Started, but ended without saying it is ready.
      {.program = "/bin/true", .text = "start /bin/true: worker exited with status 0"},
      {.program = "/bin/false", .text = "start /bin/false: worker exited with status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    base::Result<LaunchedWorker> worker = LaunchWorker(c.program, 64);
    // A program that cannot be spawned fails in LaunchWorker; /bin/true and /bin/false spawn well,
    // so their error comes only from the wait for readiness.
    base::Error error = worker.ok() ? AwaitWorkerReady(*worker, c.program, 64) : worker.error();
    EXPECT_EQ(error.Text(), c.text);
    if (worker.ok()) {
      // The failed wait leaves -1 here, so the caller has no socket to close.
      EXPECT_EQ(worker->Socket, -1);
    }
  }
}

// Runs the worker program by hand with `args`, descriptor 3 being
// `fd3` (or closed for -1); its wait status and standard error.
std::pair<int, std::string> RunByHand(const std::vector<std::string>& args, int fd3) {
  int err[2];
  // Both pipe ends close at exec. The program keeps only the copy dup2 makes on descriptor 2,
  // which does not carry the close-on-exec flag.
  EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
  std::vector<std::string> words = {REELSIFT_WORKER};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `words`, which must not change or grow from here on.
  // All of this is built before fork, leaving the child only simple system calls to make.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err[1], STDERR_FILENO);
    // dup2(3, 3) would do nothing and leave close-on-exec set, so when the descriptor already is 3
    // the flag is cleared directly.
    if (fd3 == 3) {
      fcntl(3, F_SETFD, 0);
    } else if (fd3 >= 0) {
      dup2(fd3, 3);
    } else {
      close(3);
    }
    execv(argv[0], argv.data());
    // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from the
    // test process, and 127 matches no status the cases expect.
    _exit(127);
  }
  // While this process holds a write end, the read loop below would never see the end of the
  // stream.
  close(err[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(err[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(err[0]);
  // Waited for only after the pipe is drained: a child blocked on a full pipe would never exit.
  return {WaitFor(pid), text};
}

TEST(WorkerLaunchTest, WorkerThatCannotSetItselfUpSaysWhyAndExitsWithItsOwnStatus) {
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  // RunByHand forks from this process, so this is the pid the worker finds as its parent. The last
  // case passes 1 instead and expects a silent exit with 0.
  const std::string me = std::to_string(getpid());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int fd3;
    int exit_status;
    std::string says;
  };
  const Case cases[] = {
      {.name = "by hand",
       .args = {},
       .fd3 = -1,
       .exit_status = kWorkerSetupExit,
       .says = "reelsift-scan-worker: started by reelsift scan, not by hand\n"},
      {.name = "bad number",
       .args = {"--parent", me, "--max-memory", "64k"},
       .fd3 = pair[1],
       .exit_status = kWorkerSetupExit,
       .says = "reelsift-scan-worker: started by reelsift scan, not by hand\n"},
      {.name = "no socket",
       .args = {"--parent", me, "--max-memory", "64"},
       .fd3 = -1,
       .exit_status = kWorkerSetupExit,
       .says = "reelsift-scan-worker: fstat the worker's socket: bad file descriptor\n"},
      {.name = "not a socket",
       .args = {"--parent", me, "--max-memory", "64"},
       .fd3 = null,
       .exit_status = kWorkerSetupExit,
       .says = "reelsift-scan-worker: fstat the worker's socket: socket operation on non-socket\n"},
      // Not started by this process: nobody waits for its answers.
      {.name = "parent gone",
       .args = {"--parent", "1", "--max-memory", "64"},
       .fd3 = pair[1],
       .exit_status = 0,
       .says = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, says] = RunByHand(c.args, c.fd3);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
    EXPECT_EQ(says, c.says);
    // WorkerEndFailure takes the raw wait status, not the exit code; the 87 in its message is
    // kWorkerSetupExit. The case that exits with 0 is no setup failure and skips this.
    if (c.exit_status == kWorkerSetupExit) {
      // The record its input gets says what happened.
      scan::ScanFailure failure = WorkerEndFailure(status, 64);
      EXPECT_EQ(failure.Stage, scan::FailureStage::kCrash);
      EXPECT_EQ(failure.Message,
                "worker could not set itself up (exit status 87; its reason is on standard "
                "error)");
    }
  }
  // Closed only after the loop, because several cases hand the same descriptors to their own
  // child.
  close(null);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
}  // namespace reelsift::scan
