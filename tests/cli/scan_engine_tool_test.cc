// `reelsift scan` end to end where the engine meets the world: an output
// that blocks or goes away, signals sent or ignored, a stopped job, a full
// file, a shared terminal, entries too long to send at once.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cli/scan_child.h"
#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ProcState;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::TempDir;
using ::reelsift::testing::TestDataDir;
using ::reelsift::testing::WaitUntil;
using ::reelsift::testing::WriteFile;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string Outcome(const RunResult& r) { return ::reelsift::testing::HowItEnded(r); }

// The timeout of scans whose good fixtures must be described: each takes a
// fraction of a second even under TSan on loaded cores, so none comes near
// it. Inputs meant to time out are made to stall for ever instead.
constexpr int kTimeoutSeconds = 10;
const std::string kTimeout = std::to_string(kTimeoutSeconds);

std::string Summary(const RunResult& r) {
  std::vector<std::string> messages = LogMessages(r.err);
  return messages.empty() ? "" : messages.back();
}

// Ended (a zombie not reaped yet, or gone).
bool Ended(pid_t pid) {
  char state = ProcState(pid);
  return state == 0 || state == 'Z' || state == 'X';
}

// A field of /proc/PID/FILE such as "wchar" or "SigCgt", as text.
std::string ProcField(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with(field + ":")) {
      std::string value = line.substr(field.size() + 1);
      return value.substr(value.find_first_not_of(" \t"));
    }
  }
  return "";
}

// Waits until the scan has written a pipe's worth and then nothing more
// for a while: its reader (the test) is not reading.
bool WaitForStalledOutput(pid_t pid) {
  uint64_t last = 0;
  int still = 0;
  return WaitUntil(
      [&] {
        std::string text = ProcField(pid, "io", "wchar");
        uint64_t now = text.empty() ? 0 : std::stoull(text);
        still = now == last && now >= 30'000 ? still + 1 : 0;
        last = now;
        return still >= 15;  // 300 ms without a byte
      },
      milliseconds(30'000));
}

std::vector<std::string> ManyGoodFiles(size_t n) {
  return std::vector<std::string>(n, FixturePath("h264_aac.mp4"));
}

std::vector<std::string> ScanArgs(std::vector<std::string> options,
                                  const std::vector<std::string>& inputs) {
  options.insert(options.begin(), "scan");
  options.insert(options.end(), inputs.begin(), inputs.end());
  return options;
}

TEST(ScanEngineToolTest, StopSignalActsWhileStandardOutputIsBlocked) {
  struct Case {
    int signal;
    std::string outcome;
  };
  for (const Case& c : {Case{.signal = SIGINT, .outcome = "exit 130"},
                        Case{.signal = SIGTERM, .outcome = "exit 143"},
                        Case{.signal = SIGHUP, .outcome = "exit 129"}}) {
    SCOPED_TRACE(c.outcome);
    // Far more than a pipe holds, and the test reads none of it yet.
    Child scan(REELSIFT_TOOL, ScanArgs({"--jobs", "2"}, ManyGoodFiles(400)));
    ASSERT_TRUE(WaitForStalledOutput(scan.pid()));
    ASSERT_EQ(kill(scan.pid(), c.signal), 0);
    // It ends without its reader reading a byte.
    EXPECT_TRUE(WaitUntil([&] { return Ended(scan.pid()); }, milliseconds(20'000)));
    RunResult r = scan.Finish(milliseconds(30'000));
    EXPECT_EQ(Outcome(r), c.outcome);
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
    EXPECT_EQ(SchemaProblems(r.out), "");
    EXPECT_LT(Records(r.out).size(), 400u);
    EXPECT_TRUE(Summary(r).starts_with("scan: ")) << r.err;
  }
}

TEST(ScanEngineToolTest, TimeBlockedOnStandardOutputIsNoInputsTimeout) {
  Child scan(REELSIFT_TOOL, ScanArgs({"--jobs", "2", "--timeout", kTimeout}, ManyGoodFiles(300)));
  ASSERT_TRUE(WaitForStalledOutput(scan.pid()));
  // Held up for well over the timeout before its reader reads.
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutSeconds) + milliseconds(2500));
  RunResult r = scan.Finish(milliseconds(60'000));
  EXPECT_EQ(Outcome(r), "exit 0");
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::vector<ParsedRecord> records = Records(r.out);
  EXPECT_EQ(records.size(), 300u);
  for (const ParsedRecord& record : records) EXPECT_EQ(record.stage, "") << record.line;
  EXPECT_TRUE(Summary(r).ends_with("300 described, 0 failed, 0 timed out, 0 crashed"))
      << Summary(r);
}

TEST(ScanEngineToolTest, TimeTheJobSpendsStoppedIsNoInputsTimeout) {
  TempDir dir;
  // The test writes both FIFOs, the list and a medium, opened for reading
  // and writing so that nobody waits to open them.
  const std::string list = dir.Join("names.fifo");
  const std::string medium = dir.Join("medium.fifo");
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(medium.c_str(), 0600), 0);
  int list_fd = open(list.c_str(), O_RDWR | O_CLOEXEC);
  int medium_fd = open(medium.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(list_fd, 0);
  ASSERT_GE(medium_fd, 0);
  auto send = [](int fd, const std::string& bytes) {
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  };
  Child scan(Child::OwnGroup{}, REELSIFT_TOOL,
             {"scan", "--jobs", "2", "--timeout", kTimeout, "--files-from", list});
  send(list_fd, medium + "\n");
  pid_t worker = scan.WaitForChildWithOpen(medium, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  // The whole job stopped as Ctrl-Z stops it (its process group), for
  // longer than the timeout.
  ASSERT_EQ(kill(-scan.pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitUntil([&] { return ProcState(scan.pid()) == 'T'; }, milliseconds(5000)));
  std::this_thread::sleep_for(std::chrono::seconds(kTimeoutSeconds) + milliseconds(2000));
  ASSERT_EQ(kill(-scan.pid(), SIGCONT), 0);
  // Another name wakes the scan at once; then the medium's bytes come.
  send(list_fd, FixturePath("audio_stereo.mp3") + "\n");
  std::this_thread::sleep_for(milliseconds(200));
  std::string media = *ReadFile(FixturePath("h264_aac.mp4"));
  ASSERT_LT(media.size(), 60'000u);  // a pipe takes it whole
  send(medium_fd, media);
  close(medium_fd);
  close(list_fd);
  RunResult r = scan.Finish(milliseconds(30'000));
  EXPECT_EQ(Outcome(r), "exit 0") << r.out;
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records[medium].stage, "") << records[medium].line;
  EXPECT_EQ(records[FixturePath("audio_stereo.mp3")].stage, "");
}

TEST(ScanEngineToolTest, StopSignalsIgnoredAtStartStayIgnored) {
  struct Case {
    std::string ignored;  // as env(1) names it
    int ignored_signal;
    int stop_with;
    std::string outcome;
  };
  const Case cases[] = {
      {.ignored = "HUP", .ignored_signal = SIGHUP, .stop_with = SIGTERM, .outcome = "exit 143"},
      {.ignored = "INT", .ignored_signal = SIGINT, .stop_with = SIGTERM, .outcome = "exit 143"},
      {.ignored = "TERM", .ignored_signal = SIGTERM, .stop_with = SIGINT, .outcome = "exit 130"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ignored);
    TempDir dir;
    SilentFifo fifo(dir, "fifo");
    // As nohup or a background job starts it.
    Child scan("/usr/bin/env", {"--ignore-signal=" + c.ignored, REELSIFT_TOOL, "scan", "--jobs",
                                "1", "--timeout", "60", fifo.path});
    ASSERT_GT(scan.WaitForChildWithOpen(fifo.path, milliseconds(20'000)), 0);
    ASSERT_EQ(kill(scan.pid(), c.ignored_signal), 0);
    // Still scanning a while later.
    EXPECT_FALSE(WaitUntil([&] { return Ended(scan.pid()); }, milliseconds(1000)));
    ASSERT_EQ(kill(scan.pid(), c.stop_with), 0);
    RunResult r = scan.Finish(milliseconds(30'000));
    EXPECT_EQ(Outcome(r), c.outcome);
  }
}

TEST(ScanEngineToolTest, WorkerKilledWhileSigchldWasIgnoredAtStartIsReportedAsKilled) {
  TempDir dir;
  SilentFifo fifo(dir, "fifo");
  Child scan("/usr/bin/env", {"--ignore-signal=CHLD", REELSIFT_TOOL, "scan", "--jobs", "2",
                              "--timeout", "60", fifo.path, FixturePath("h264_aac.mp4")});
  pid_t worker = scan.WaitForChildWithOpen(fifo.path, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(worker, SIGKILL), 0);
  RunResult r = scan.Finish(milliseconds(30'000));
  EXPECT_EQ(Outcome(r), "exit 1");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records[fifo.path].stage, "crash");
  EXPECT_NE(records[fifo.path].line.find("\"message\":\"worker ended by signal 9 (killed)\""),
            std::string::npos)
      << records[fifo.path].line;
  EXPECT_EQ(records[FixturePath("h264_aac.mp4")].stage, "");
}

TEST(ScanEngineToolTest, LongEntryQueuedBehindASlowInputNeverHoldsTheScan) {
  TempDir dir;
  SilentFifo fifo(dir, "fifo");
  // Far longer than a socket's buffer: it cannot be sent to the worker
  // busy on the FIFO in one go.
  const std::string long_url = "x:" + std::string(1 << 20, 'a');
  std::string list_path = dir.Join("names.list");
  WriteFile(list_path, fifo.path + "\n" + long_url + "\n" + FixturePath("h264_aac.mp4") + "\n");
  Child scan(REELSIFT_TOOL,
             {"scan", "--jobs", "1", "--timeout", kTimeout, "--files-from", list_path});
  RunResult r = scan.Finish(milliseconds(60'000));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(SchemaProblems(r.out), "");
  std::map<std::string, ParsedRecord> records = RecordsByPath(r.out);
  EXPECT_EQ(records.size(), 3u);
  EXPECT_EQ(records[fifo.path].stage, "timeout");
  // The list gives it a record of its own, its path cut to the longest name
  // the system takes, without a worker.
  EXPECT_EQ(records[long_url.substr(0, 4096)].stage, "walk");
  EXPECT_EQ(records[FixturePath("h264_aac.mp4")].stage, "");
  EXPECT_EQ(r.err.find("Failed to start a worker"), std::string::npos) << r.err;
}

// Runs the tool on a terminal of its own (standard output and error both)
// and returns all it drew there.
std::string OnATerminal(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> words = {REELSIFT_TOOL};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "";
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string out;
  auto end = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < end) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<size_t>(n));
  }
  if (waitpid(pid, status, WNOHANG) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
  }
  close(master);
  return out;
}

TEST(ScanEngineToolTest, RecordsStartOnALineOfTheirOwnWhenSharingTheTerminalWithTheLiveLine) {
  int status = 0;
  std::vector<std::string> args = {"scan", "--jobs", "2"};
  for (int i = 0; i < 40; ++i) args.push_back(FixturePath("h264_aac.mp4"));
  std::string screen = OnATerminal(args, &status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  ASSERT_NE(screen.find("files/s"), std::string::npos) << screen;
  size_t records = 0;
  for (size_t at = screen.find("{\"path\""); at != std::string::npos;
       at = screen.find("{\"path\"", at + 1)) {
    ++records;
    ASSERT_TRUE(at == 0 || screen[at - 1] == '\n' || screen[at - 1] == '\r')
        << "mid-line: ..." << screen.substr(at >= 40 ? at - 40 : 0, 60);
  }
  EXPECT_EQ(records, 40u);
}

TEST(ScanEngineToolTest, FailedWriteToAFileCutsItBackToItsLastWholeLine) {
  TempDir dir;
  const std::string out = dir.Join("out.jsonl");
  WriteFile(out, "");
  ::reelsift::testing::RunOptions options;
  options.stdout_mode = ::reelsift::testing::Sink::kFile;
  options.stdout_path = out;
  // A few records' worth, the last one cut in the middle.
  options.file_size_limit = 5000;
  std::vector<std::string> args = {"scan", "--jobs", "1"};
  for (int i = 0; i < 20; ++i) args.push_back(FixturePath("h264_aac.mp4"));
  RunResult r = ::reelsift::testing::RunTool(args, options);
  EXPECT_EQ(Outcome(r), "exit 2");
  std::vector<std::string> messages = LogMessages(r.err);
  ASSERT_EQ(messages.size(), 2u) << r.err;
  EXPECT_EQ(messages[0], "Failed to write a record: write standard output: file too large");
  std::string written = *ReadFile(out);
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.back(), '\n');
  EXPECT_LE(written.size(), 5000u);
  EXPECT_EQ(SchemaProblems(written), "");
}

TEST(ScanEngineToolTest, ScanEndsPromptlyWhenTheReaderOfItsOutputLeaves) {
  TempDir dir;
  SilentFifo fifo(dir, "fifo");
  // head leaves after the first record; the FIFO would hold the scan for
  // its whole timeout before another record could find the pipe closed.
  Child pipeline("/bin/sh", {"-c", "\"$0\" scan --jobs 2 --timeout 120 \"$1\" \"$2\" | head -c 1",
                             REELSIFT_TOOL, FixturePath("h264_aac.mp4"), fifo.path});
  RunResult r = pipeline.Finish(milliseconds(60'000));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "{");
  std::vector<std::string> messages = LogMessages(r.err);
  ASSERT_EQ(messages.size(), 2u) << r.err;
  EXPECT_EQ(messages[0], "Failed to write a record: write standard output: broken pipe");
}

TEST(ScanEngineToolTest, StopSignalWhileOpeningAFifoListGivesTheSummary) {
  TempDir dir;
  const std::string list = dir.Join("names.fifo");
  ASSERT_EQ(mkfifo(list.c_str(), 0600), 0);
  // Nobody writes the list: opening it waits.
  Child scan(REELSIFT_TOOL, {"scan", "--files-from", list});
  // Once SIGTERM is caught (bit 15 of SigCgt), it is not the default kill.
  auto caught = [&] {
    std::string mask = ProcField(scan.pid(), "status", "SigCgt");
    return !mask.empty() && (std::stoull(mask, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
  };
  ASSERT_TRUE(WaitUntil(caught, milliseconds(20'000)));
  // A signal that lands just before the open starts is noted but the open
  // then waits; the next one ends it.
  for (int i = 0; i < 5 && !Ended(scan.pid()); ++i) {
    ASSERT_EQ(kill(scan.pid(), SIGTERM), 0);
    WaitUntil([&] { return Ended(scan.pid()); }, milliseconds(1000));
  }
  RunResult r = scan.Finish(milliseconds(10'000));
  EXPECT_EQ(Outcome(r), "exit 143");
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Summary(r).starts_with("scan: 0 inputs in ")) << r.err;
}

TEST(ScanEngineToolTest, TimeoutBelowAMillisecondIsRefused) {
  RunResult r = RunScan({"--timeout", "0.0001", FixturePath("h264_aac.mp4")});
  EXPECT_EQ(Outcome(r), "exit 1");
  EXPECT_EQ(r.out,
            "Usage: reelsift scan [--jobs N] [--timeout SECONDS] [--max-memory MIB] "
            "[--files-from FILE] [--frames] [--keyframes] [--first-frame] "
            "[--verify[=structure|payload|decode]] "
            "[--decode-threads N] "
            "[--catalog FILE [--changes] [--accept]] [-0] [--] PATH...\n");
  EXPECT_EQ(LogMessages(r.err),
            std::vector<std::string>{"scan: --timeout takes at least 0.001 seconds"});
  RunResult ok = RunScan({"--timeout", "0.001", "/nonexistent"});
  EXPECT_EQ(ok.out.find("Usage:"), std::string::npos);
}

TEST(ScanEngineToolTest, NonBlockingStandardOutputReadLateGetsEveryRecord) {
  // Standard output made non-blocking by whoever started the scan, and
  // read only once far more than a pipe holds is waiting.
  std::vector<std::string> args = {
      "-c",
      "import os, sys; os.set_blocking(1, False); os.execv(sys.argv[1], sys.argv[1:])",
      REELSIFT_TOOL,
      "scan",
      "--jobs",
      "2"};
  for (const std::string& f : ManyGoodFiles(300)) args.push_back(f);
  Child scan("/usr/bin/python3", args);
  ASSERT_TRUE(WaitForStalledOutput(scan.pid()));
  RunResult r = scan.Finish(milliseconds(60'000));
  EXPECT_EQ(Outcome(r), "exit 0") << r.err;
  EXPECT_EQ(Records(r.out).size(), 300u);
  EXPECT_EQ(SchemaProblems(r.out), "");
}

TEST(ScanEngineToolTest, KillingTheScanEndsAWorkerHeldByASilentFifo) {
  TempDir dir;
  SilentFifo fifo(dir, "fifo");
  Child scan(REELSIFT_TOOL, {"scan", "--jobs", "1", "--timeout", "60", fifo.path});
  pid_t worker = scan.WaitForChildWithOpen(fifo.path, milliseconds(20'000));
  ASSERT_GT(worker, 0);
  ASSERT_EQ(kill(scan.pid(), SIGKILL), 0);
  // Well within a second on an idle machine; the bound is a safety net.
  EXPECT_TRUE(WaitUntil([&] { return Ended(worker); }, milliseconds(10'000)))
      << "worker " << worker << " in state " << ProcState(worker);
  RunResult r = scan.Finish(milliseconds(10'000));
  EXPECT_EQ(Outcome(r), "signal 9");
}

}  // namespace
}  // namespace reelsift::cli::test
