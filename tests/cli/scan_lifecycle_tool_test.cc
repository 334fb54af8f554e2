// `reelsift scan` with its own processes stopped, killed or outlived: a
// stopped launcher or worker never holds the scan without bound, and no
// signal of the scan's reaches a process that took over a pid of its.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/scan_child.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::ChildProcess;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::ProcState;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::Sink;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::WaitUntil;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Outcome(const RunResult& r) { return ::reelsift::testing::HowItEnded(r); }

bool Stopped(pid_t pid) { return ProcState(pid) == 'T'; }

// Its (main) thread waits in ppoll(2), as the scan does between its steps
// (/proc/PID/syscall: the call's number first).
bool WaitsInPpoll(pid_t pid) {
  const std::string call = ::reelsift::testing::ReadProcFile(pid, "syscall");
  return call.starts_with(std::to_string(SYS_ppoll) + " ");
}

// `pid`'s own children (not theirs).
std::vector<pid_t> DirectChildren(pid_t pid) {
  std::istringstream f(::reelsift::testing::ReadProcFile(
      pid, ("task/" + std::to_string(pid) + "/children").c_str()));
  std::vector<pid_t> pids;
  pid_t p = 0;
  while (f >> p) pids.push_back(p);
  return pids;
}

// Whether `pid` has `path` open (not only named, as O_PATH does).
bool HasOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  // Stepped with error codes: the process may end meanwhile.
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(it->path(), link_ec) != path) continue;
    std::istringstream info(::reelsift::testing::ReadProcFile(
        pid, ("fdinfo/" + it->path().filename().string()).c_str()));
    std::string key, flags;
    while (info >> key >> flags) {
      if (key == "flags:" && (std::stoul(flags, nullptr, 8) & O_PATH) == 0) return true;
    }
  }
  return false;
}

// The scan's launcher: its one child.
pid_t Launcher(pid_t scan) {
  std::vector<pid_t> children = DirectChildren(scan);
  return children.size() == 1 ? children[0] : -1;
}

// The worker (a child of the scan's launcher) that has `path` open, waited
// for at most `limit`; -1 if none came.
pid_t WaitForWorkerWithOpen(pid_t scan, const std::string& path, milliseconds limit) {
  pid_t found = -1;
  WaitUntil(
      [&] {
        for (pid_t launcher : DirectChildren(scan)) {
          for (pid_t worker : DirectChildren(launcher)) {
            if (HasOpen(worker, path)) found = worker;
          }
        }
        return found > 0;
      },
      limit);
  return found;
}

size_t CountStage(const std::vector<ParsedRecord>& records, const std::string& stage) {
  size_t n = 0;
  for (const ParsedRecord& r : records) n += r.stage == stage ? 1 : 0;
  return n;
}

// The launcher stopped, then its workers die: their ends are never reported.
// The launcher is replaced, each input a dead worker held is a crash, and
// the rest is described by the new launcher's workers.
TEST(ScanLifecycleToolTest, StoppedLauncherWhoseWorkersDieIsReplaced) {
  TempDir dir;
  SilentFifo one(dir, "one.fifo");
  SilentFifo two(dir, "two.fifo");
  std::vector<std::string> args = {"scan", "--jobs", "2", "--timeout", "60", one.path, two.path};
  for (int i = 0; i < 6; ++i) args.push_back(FixturePath("h264_aac.mp4"));
  Child scan(REELSIFT_TOOL, args);
  pid_t first = WaitForWorkerWithOpen(scan.pid(), one.path, milliseconds(20'000));
  pid_t second = WaitForWorkerWithOpen(scan.pid(), two.path, milliseconds(20'000));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  pid_t launcher = Launcher(scan.pid());
  ASSERT_GT(launcher, 0);
  ASSERT_EQ(kill(launcher, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return Stopped(launcher); }, milliseconds(5000)));
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_EQ(kill(second, SIGKILL), 0);
  // A few seconds once the launcher is given up on; the bound is a safety net.
  RunResult r = scan.Finish(milliseconds(90'000));
  EXPECT_EQ(Outcome(r), "exit 1") << r.err;
  std::vector<ParsedRecord> records = Records(r.out);
  ASSERT_EQ(records.size(), 8u) << r.out;
  EXPECT_EQ(CountStage(records, ""), 6u) << r.out;
  for (const ParsedRecord& record : records) {
    if (record.path != one.path && record.path != two.path) continue;
    EXPECT_EQ(record.stage, "crash") << record.line;
    EXPECT_NE(record.line.find("worker ended while its launcher did not answer"), std::string::npos)
        << record.line;
  }
  EXPECT_EQ(ProcState(launcher), 0) << "the stopped launcher was left behind";
}

// The same ends with the whole job stopped (as Ctrl-Z stops it) while the
// launcher owes a worker's end, for longer than the launcher is given: the
// time stopped counts against no launcher, so it is not replaced, and the
// end it reports is the input's record.
TEST(ScanLifecycleToolTest, TimeTheJobSpendsStoppedCountsAgainstNoLauncher) {
  TempDir dir;
  SilentFifo fifo(dir, "held.fifo");
  Child scan(REELSIFT_TOOL,
             {"scan", "--jobs", "1", "--timeout", "60", fifo.path, FixturePath("h264_aac.mp4")});
  pid_t worker = WaitForWorkerWithOpen(scan.pid(), fifo.path, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  pid_t launcher = Launcher(scan.pid());
  ASSERT_GT(launcher, 0);
  ASSERT_EQ(kill(launcher, SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return Stopped(launcher); }, milliseconds(5000)));
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcState(worker) == 'Z'; }, milliseconds(5000)));
  // A moment for the scan to see the worker end (were it later, the job's
  // stop would only come before the launcher owed anything).
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_EQ(kill(scan.pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return Stopped(scan.pid()); }, milliseconds(5000)));
  std::this_thread::sleep_for(milliseconds(7000));
  ASSERT_EQ(kill(launcher, SIGCONT), 0);
  ASSERT_EQ(kill(scan.pid(), SIGCONT), 0);
  RunResult r = scan.Finish(milliseconds(60'000));
  EXPECT_EQ(Outcome(r), "exit 1") << r.err;
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records[fifo.path].stage, "crash");
  EXPECT_NE(records[fifo.path].line.find("\"message\":\"worker ended by signal 9 (killed)\""),
            std::string::npos)
      << records[fifo.path].line;
  EXPECT_EQ(records[FixturePath("h264_aac.mp4")].stage, "");
}

// Every record is out, and then one of the scan's processes is stopped:
// the scan still ends (the stopped process is killed), with all it wrote.
TEST(ScanLifecycleToolTest, StoppedLauncherOrIdleWorkerAtTheEndIsNotWaitedFor) {
  struct Case {
    std::string name;
    bool stop_worker;  // else the launcher
  };
  const Case cases[] = {{.name = "launcher", .stop_worker = false},
                        {.name = "idle worker", .stop_worker = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string list = dir.Join("names.fifo");
    const std::string out = dir.Join("out.jsonl");
    ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
    int list_fd = open(list.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(list_fd, 0);
    ASSERT_TRUE(::reelsift::testing::WriteFile(out, ""));
    RunOptions options;
    options.stdout_mode = Sink::kFile;
    options.stdout_path = out;
    options.timeout = milliseconds(60'000);
    ChildProcess scan(REELSIFT_TOOL, {"scan", "--jobs", "1", "--files-from", list}, options);
    const std::string name = FixturePath("h264_aac.mp4") + "\n";
    ASSERT_EQ(write(list_fd, name.data(), name.size()), static_cast<ssize_t>(name.size()));
    ASSERT_TRUE(WaitUntil(
        [&] {
          std::optional<std::string> written = ReadFile(out);
          return written && !written->empty() && written->back() == '\n';
        },
        milliseconds(30'000)));
    pid_t launcher = Launcher(scan.pid());
    ASSERT_GT(launcher, 0);
    std::vector<pid_t> workers = DirectChildren(launcher);
    ASSERT_EQ(workers.size(), 1u);
    pid_t stopped = c.stop_worker ? workers[0] : launcher;
    ASSERT_EQ(kill(stopped, SIGSTOP), 0);
    ASSERT_TRUE(WaitUntil([&] { return Stopped(stopped); }, milliseconds(5000)));
    close(list_fd);  // the end of the list: the scan is done
    RunResult r = scan.Finish();
    EXPECT_EQ(Outcome(r), "exit 0") << r.err;
    EXPECT_FALSE(r.timed_out);
    std::vector<ParsedRecord> records = Records(*ReadFile(out));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stage, "") << records[0].line;
    // Killed, not left stopped: the scan reaped its launcher, and the
    // launcher its worker.
    EXPECT_EQ(ProcState(launcher), 0);
    EXPECT_EQ(ProcState(workers[0]), 0);
  }
}

// One worker stopped while it holds an input: the job is not stopped, so
// the input's time runs, and the worker is replaced at the timeout.
TEST(ScanLifecycleToolTest, StoppedWorkerHoldingAnInputTimesOut) {
  TempDir dir;
  SilentFifo fifo(dir, "held.fifo");
  Child scan(REELSIFT_TOOL,
             {"scan", "--jobs", "1", "--timeout", "2", fifo.path, FixturePath("h264_aac.mp4")});
  pid_t worker = WaitForWorkerWithOpen(scan.pid(), fifo.path, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGSTOP), 0);
  RunResult r = scan.Finish(milliseconds(60'000));
  EXPECT_EQ(Outcome(r), "exit 1") << r.err;
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records[fifo.path].stage, "timeout") << records[fifo.path].line;
  EXPECT_EQ(records[FixturePath("h264_aac.mp4")].stage, "");
  EXPECT_EQ(ProcState(worker), 0);
}

// ---- pids taken over by other processes, in a pid namespace of the test's

// Runs `body` as the first process of a new pid namespace (with its own
// /proc, so its pids are the namespace's, and /proc/sys/kernel/ns_last_pid
// steers the next one), within `limit`. What it returns: "" when all went
// well, else what did not. Nothing when such a namespace cannot be made
// here (not root).
std::optional<std::string> InNewPidNamespace(const std::function<std::string()>& body,
                                             milliseconds limit) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return "pipe: " + std::string(strerror(errno));
  pid_t outer = fork();
  if (outer == 0) {
    close(report[0]);
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(77);
    pid_t init = fork();
    if (init == 0) {
      // The namespace (every process in it) ends with its first process,
      // which ends with the test's watchdog.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      std::string text;
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        text = "mount /proc: " + std::string(strerror(errno));
      } else {
        text = body();
      }
      [[maybe_unused]] auto n = write(report[1], text.data(), text.size());
      _exit(0);
    }
    int status = 0;
    while (init > 0 && waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(init > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  close(report[1]);
  if (outer < 0) {
    close(report[0]);
    return "fork: " + std::string(strerror(errno));
  }
  std::string text;
  bool watchdog = false;
  const auto end = Clock::now() + limit;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{report[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      watchdog = true;
      break;
    }
    char chunk[512];
    ssize_t n = read(report[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  close(report[0]);
  if (watchdog) kill(outer, SIGKILL);
  int status = 0;
  while (waitpid(outer, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return std::nullopt;
  if (watchdog) return "the namespace's run did not end within its watchdog: " + text;
  return text;
}

// In the namespace's first process: starts `argv` with standard output to
// `out` (or /dev/null); with `steer_to`, as that pid (the next pid after
// steer_to - 1). Its pid, or -1.
pid_t Start(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
            pid_t steer_to = -1) {
  if (steer_to > 0) {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << (steer_to - 1);
    last.close();
    if (!last) return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, STDIN_FILENO);
    dup2(fd, STDOUT_FILENO);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Reaps `pid` (a child of this process) within `limit`; its wait status,
// or nothing.
std::optional<int> Reap(pid_t pid, milliseconds limit) {
  int status = 0;
  std::optional<int> reaped;
  WaitUntil(
      [&] {
        if (waitpid(pid, &status, WNOHANG) == pid) reaped = status;
        return reaped.has_value();
      },
      limit);
  return reaped;
}

// A process of the test's that should be alive: still running, not a
// zombie its signal left.
bool Alive(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0 && ProcState(pid) != 'Z';
}

struct Namespaced {
  std::string dir;
  std::vector<pid_t> started;
  ~Namespaced() {
    for (pid_t p : started) {
      kill(p, SIGKILL);
      int status = 0;
      waitpid(p, &status, 0);
    }
  }
  pid_t Keep(pid_t p) {
    if (p > 0) started.push_back(p);
    return p;
  }
  std::string Fifo(const std::string& name) {
    std::string path = dir + "/" + name;
    mkfifo(path.c_str(), 0600);
    Keep(Start({"/bin/sh", "-c", "exec sleep 60 > \"$0\"", path}));
    return path;
  }
};

#define REQUIRE(cond, text) \
  if (!(cond)) return std::string(text)

// The launcher dies while the scan's parent is stopped; its worker is reaped
// by the namespace's first process, and a bystander takes the worker's pid
// before the parent runs again. The parent's clean-up never reaches it.
TEST(ScanLifecycleToolTest, BystanderWithTheDeadLaunchersWorkerPidIsNeverSignalled) {
  TempDir dir;
  std::optional<std::string> problem = InNewPidNamespace(
      [&]() -> std::string {
        Namespaced ns{.dir = dir.path(), .started = {}};
        const std::string fifo = ns.Fifo("held.fifo");
        const std::string out = dir.Join("out.jsonl");
        pid_t scan = Start({REELSIFT_TOOL, "scan", "--jobs", "1", "--timeout", "60", fifo,
                            FixturePath("h264_aac.mp4")},
                           out);
        REQUIRE(scan > 0, "could not start the scan");
        pid_t worker = WaitForWorkerWithOpen(scan, fifo, milliseconds(20'000));
        REQUIRE(worker > 0, "no worker opened the FIFO");
        pid_t launcher = Launcher(scan);
        REQUIRE(kill(scan, SIGSTOP) == 0 &&
                    WaitUntil([&] { return Stopped(scan); }, milliseconds(5000)),
                "could not stop the scan");
        REQUIRE(kill(launcher, SIGKILL) == 0, "could not kill the launcher");
        // Its worker ended with it and came to this process, which reaps it.
        REQUIRE(Reap(worker, milliseconds(10'000)), "the launcher's worker was not adopted");
        pid_t bystander = ns.Keep(Start({"/bin/sleep", "60"}, "/dev/null", worker));
        REQUIRE(bystander == worker, "the bystander did not get the worker's pid");
        REQUIRE(kill(scan, SIGCONT) == 0, "could not continue the scan");
        // A new launcher's worker on the FIFO: the old launcher's loss is
        // behind the parent.
        pid_t again = WaitForWorkerWithOpen(scan, fifo, milliseconds(20'000));
        REQUIRE(again > 0, "no new worker took the FIFO");
        REQUIRE(Alive(bystander), "the bystander was killed");
        // The FIFO's writer goes: its input ends, and so does the scan.
        kill(ns.started[0], SIGKILL);
        std::optional<int> status = Reap(scan, milliseconds(30'000));
        if (!status) kill(scan, SIGKILL);
        REQUIRE(status, "the scan did not end");
        REQUIRE(Alive(bystander), "the bystander was killed");
        std::vector<ParsedRecord> records = Records(ReadFile(out).value_or(""));
        REQUIRE(records.size() == 2, "records: " + ReadFile(out).value_or(""));
        return "";
      },
      milliseconds(120'000));
  if (!problem) GTEST_SKIP() << "no pid namespace here (not root)";
  EXPECT_EQ(*problem, "");
}

// A worker times out while its launcher is stopped; the launcher, once
// continued, reaps it and forks its replacement with the same pid. That
// worker's end is still its own (a crash record, not a hang), and the pid
// it leaves is taken by a bystander that nothing of the scan's signals.
TEST(ScanLifecycleToolTest, WorkerThatGetsAReapedWorkersPidKeepsItsEnd) {
  TempDir dir;
  std::optional<std::string> problem = InNewPidNamespace(
      [&]() -> std::string {
        Namespaced ns{.dir = dir.path(), .started = {}};
        const std::string one = ns.Fifo("one.fifo");
        const std::string two = ns.Fifo("two.fifo");
        const std::string out = dir.Join("out.jsonl");
        pid_t scan = Start({REELSIFT_TOOL, "scan", "--jobs", "1", "--timeout", "5", one, two}, out);
        REQUIRE(scan > 0, "could not start the scan");
        pid_t first = WaitForWorkerWithOpen(scan, one, milliseconds(20'000));
        REQUIRE(first > 0, "no worker opened the first FIFO");
        pid_t launcher = Launcher(scan);
        REQUIRE(kill(launcher, SIGSTOP) == 0 &&
                    WaitUntil([&] { return Stopped(launcher); }, milliseconds(5000)),
                "could not stop the launcher");
        // Killed at its timeout, not reaped by the stopped launcher.
        REQUIRE(WaitUntil([&] { return ProcState(first) == 'Z'; }, milliseconds(30'000)),
                "the first worker was not killed at its timeout");
        // The scan killed it itself, so once it waits again it has asked the
        // launcher for the next worker, which is then certain to come.
        REQUIRE(WaitUntil([&] { return WaitsInPpoll(scan); }, milliseconds(30'000)),
                "the scan did not wait again after the timeout");
        REQUIRE(kill(scan, SIGSTOP) == 0 &&
                    WaitUntil([&] { return Stopped(scan); }, milliseconds(5000)),
                "could not stop the scan");
        // The launcher reaps the first worker and forks the next as its pid.
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        last << (first - 1);
        last.close();
        REQUIRE(last, "could not steer the next pid");
        REQUIRE(kill(launcher, SIGCONT) == 0, "could not continue the launcher");
        REQUIRE(WaitUntil(
                    [&] {
                      std::vector<pid_t> workers = DirectChildren(launcher);
                      return workers.size() == 1 && workers[0] == first &&
                             ProcState(first) != 'Z' && ProcState(launcher) == 'S';
                    },
                    milliseconds(10'000)),
                "the next worker did not get the first one's pid");
        REQUIRE(kill(scan, SIGCONT) == 0, "could not continue the scan");
        pid_t second = WaitForWorkerWithOpen(scan, two, milliseconds(20'000));
        REQUIRE(second == first, "the second FIFO went to another worker");
        // Killed from outside while it holds the second FIFO (the scan
        // stopped, so its input's time stands still); once the launcher has
        // reaped it, a bystander takes its pid.
        REQUIRE(kill(scan, SIGSTOP) == 0 &&
                    WaitUntil([&] { return Stopped(scan); }, milliseconds(5000)),
                "could not stop the scan");
        REQUIRE(kill(second, SIGKILL) == 0, "could not kill the second worker");
        REQUIRE(WaitUntil([&] { return ProcState(second) == 0; }, milliseconds(10'000)),
                "the launcher did not reap the second worker");
        pid_t bystander = ns.Keep(Start({"/bin/sleep", "60"}, "/dev/null", second));
        REQUIRE(bystander == second, "the bystander did not get the worker's pid");
        REQUIRE(kill(scan, SIGCONT) == 0, "could not continue the scan");
        std::optional<int> status = Reap(scan, milliseconds(30'000));
        if (!status) kill(scan, SIGKILL);
        REQUIRE(Alive(bystander), "the bystander was killed");
        REQUIRE(status, "the scan did not end: " + ReadFile(out).value_or(""));
        std::map<std::string, ParsedRecord> records;
        for (ParsedRecord& r : Records(ReadFile(out).value_or(""))) records[r.path] = r;
        REQUIRE(records.size() == 2, "records: " + ReadFile(out).value_or(""));
        REQUIRE(records[one].stage == "timeout", records[one].line);
        // A crash, or a timeout had its time run out before the scan stopped.
        REQUIRE(records[two].stage == "crash" || records[two].stage == "timeout",
                records[two].line);
        return "";
      },
      milliseconds(120'000));
  if (!problem) GTEST_SKIP() << "no pid namespace here (not root)";
  EXPECT_EQ(*problem, "");
}

}  // namespace
}  // namespace reelsift::cli::test
