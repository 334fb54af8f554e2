// The child-process runner every tool test stands on: what it must never do
// is hang on a child's children, lose or block on input larger than a pipe
// holds, or hand a terminal where a pipe was asked for.

#include "tests/support/child_process.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace reelsift::testing {
namespace {

using std::chrono::milliseconds;

// Whether `pid` is gone or only a zombie, waiting up to `limit`.
bool EndsWithin(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z") return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST(ChildProcessTest, WatchdogEndsAChildAndTheGroupHoldingItsPipes) {
  RunOptions options;
  options.own_process_group = true;
  // Long enough for the shell to start the grandchild and say so first,
  // however loaded the machine.
  options.timeout = milliseconds(3000);
  // The grandchild keeps standard output open after its parent is killed.
  ChildProcess child("/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, options);
  ASSERT_TRUE(child.started());
  RunResult r = child.Finish();
  EXPECT_EQ(HowItEnded(r), "timed out");
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_FALSE(r.out.empty()) << "the shell said nothing before the watchdog";
  const pid_t grandchild = std::stoi(r.out);
  EXPECT_TRUE(EndsWithin(grandchild, std::chrono::seconds(30))) << grandchild;
}

TEST(ChildProcessTest, InputLargerThanAPipeArrivesWholeWhileOutputIsRead) {
  // Four MiB each way: a runner that wrote all input before reading any
  // output would block for ever on both pipes.
  std::string data(4 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  RunOptions options;
  options.stdin_mode = Stdin::kData;
  options.stdin_data = data;
  RunResult r = ChildProcess("/bin/cat", {}, options).Finish();
  EXPECT_EQ(HowItEnded(r), "exit 0");
  EXPECT_TRUE(r.out == data) << r.out.size() << " bytes back";
}

TEST(ChildProcessTest, StreamsAreWhatWasAskedFor) {
  TempDir dir;
  const std::string file = dir.Write("in.txt", "from a file\n");
  struct Case {
    const char* what;
    const char* script;
    RunOptions options;
    std::string out;
    std::string err;
  };
  RunOptions terminal;
  terminal.stderr_mode = Sink::kTerminal;
  RunOptions from_file;
  from_file.stdin_mode = Stdin::kFile;
  from_file.stdin_path = file;
  RunOptions closed;
  closed.stdin_mode = Stdin::kClosed;
  closed.stderr_mode = Sink::kClosed;
  RunOptions in_dir;
  in_dir.cwd = dir.path();
  in_dir.env = {"REELSIFT_TEST_WORD=given"};
  const Case cases[] = {
      {.what = "pipes by default, not terminals",
       .script = "test -t 1 || echo out-pipe; test -t 2 || echo err-pipe >&2",
       .options = {},
       .out = "out-pipe\n",
       .err = "err-pipe\n"},
      // The terminal turns line feeds into CR LF, as any terminal does.
      {.what = "standard error a terminal, the controlling one",
       .script = "test -t 2 && echo tty >&2; test -t 1 || echo out-pipe; exec 3</dev/tty && "
                 "echo ctty",
       .options = terminal,
       .out = "out-pipe\nctty\n",
       .err = "tty\r\n"},
      {.what = "standard input from a file",
       .script = "cat",
       .options = from_file,
       .out = "from a file\n",
       .err = ""},
      {.what = "closed descriptors",
       .script =
           "[ -e /proc/self/fd/0 ] || echo no-stdin; [ -e /proc/self/fd/2 ] || echo no-stderr",
       .options = closed,
       .out = "no-stdin\nno-stderr\n",
       .err = ""},
      {.what = "working directory and environment",
       .script = "cat in.txt; echo \"$REELSIFT_TEST_WORD\"",
       .options = in_dir,
       .out = "from a file\ngiven\n",
       .err = ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = ChildProcess("/bin/sh", {"-c", c.script}, c.options).Finish();
    EXPECT_EQ(HowItEnded(r), "exit 0") << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A test run in the background has SIGINT ignored, and this process
// ignores SIGPIPE: neither may reach the child unless asked for.
TEST(ChildProcessTest, StopSignalsStartAtTheirDefaultsOrIgnoredAsAsked) {
  const char* script = "kill -HUP $$; kill -PIPE $$; echo survived";
  RunResult plain = ChildProcess("/bin/sh", {"-c", script}).Finish();
  EXPECT_EQ(HowItEnded(plain), "signal 1");
  RunOptions nohup;
  nohup.ignored_signals = {SIGHUP};
  RunResult ignored = ChildProcess("/bin/sh", {"-c", script}, nohup).Finish();
  EXPECT_EQ(HowItEnded(ignored), "signal 13");
  nohup.ignored_signals = {SIGHUP, SIGPIPE};
  RunResult both = ChildProcess("/bin/sh", {"-c", script}, nohup).Finish();
  EXPECT_EQ(HowItEnded(both), "exit 0");
  EXPECT_EQ(both.out, "survived\n");
}

TEST(ChildProcessTest, ChildrenAndTheirOpenFilesAreSeenWhileItRuns) {
  TempDir dir;
  const std::string held = dir.Write("held", "");
  RunOptions options;
  options.own_process_group = true;
  ChildProcess child("/bin/sh", {"-c", "sleep 300 < \"$0\" & sleep 300 & wait", held}, options);
  ASSERT_TRUE(child.started());
  EXPECT_TRUE(child.WaitForChildren(2, milliseconds(30'000)));
  const pid_t holder = child.WaitForChildWithOpen(held, milliseconds(30'000));
  ASSERT_GT(holder, 0);
  EXPECT_EQ(child.Children().size(), 2u);
  // The group is the child's own: one signal ends the shell and its sleeps.
  ASSERT_EQ(kill(-child.pid(), SIGKILL), 0);
  RunResult r = child.Finish();
  EXPECT_EQ(HowItEnded(r), "signal 9");
  EXPECT_TRUE(EndsWithin(holder, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace reelsift::testing
