// The tool on network inputs served from 127.0.0.1: an input that stops
// sending fails after the default limit of 30 seconds with FFmpeg's timeout
// status, and the connection never becomes standard output.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"
#include "tests/support/process_log_lines.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/stalling_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_runner.h"

namespace reelsift::cli::test {
namespace {

using ::reelsift::testing::AsString;
using ::reelsift::testing::FixturePath;
using ::reelsift::testing::HowItEnded;
using ::reelsift::testing::LogMessages;
using ::reelsift::testing::ReadFile;
using ::reelsift::testing::ReferencePayloads;
using ::reelsift::testing::RunOptions;
using ::reelsift::testing::RunResult;
using ::reelsift::testing::RunTool;
using ::reelsift::testing::Sink;
using ::reelsift::testing::StallingServer;
using ::reelsift::testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr auto kDefaultLimit = std::chrono::seconds(30);

std::string HttpReply(const std::string& body, size_t promised) {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
         std::to_string(promised) + "\r\n\r\n" + body;
}

// The count of the last "\rWritten: N bytes" in `out`, or -1.
long long LastCount(const std::string& out) {
  const size_t at = out.rfind("\rWritten: ");
  if (at == std::string::npos) return -1;
  return std::stoll(out.substr(at + 10));
}

TEST(NetworkInputTest, SilentInputFailsWithTheTimeoutStatusAfterThirtySeconds) {
  const std::string ts = *ReadFile(FixturePath("mpeg2_mp2.ts"));
  const std::string payload = AsString(ReferencePayloads(FixturePath("mpeg2_mp2.ts")));
  // Accepts and never answers; answers with the file, promising twice as
  // much, then says nothing more.
  StallingServer silent("");
  StallingServer stalls(HttpReply(ts, ts.size() * 2));
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(stalls.port(), 0);
  TempDir dir;
  const std::string output = dir.Join("out.bin");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string message;
    RunResult result = {};
    Clock::duration took = {};
  };
  Case cases[] = {
      {.what = "info, no answer",
       .args = {"info", silent.HttpURL("a.ts")},
       .message = "Failed to create stream reader: OpenInput: failed to open input (code: -110)"},
      {.what = "copy, stalls midway",
       .args = {"copy", stalls.HttpURL("a.ts"), output},
       .message = "\nError reading stream: ReadPacket: failed to read packet (code: -110)"},
  };
  // Side by side, so the test takes the limit once.
  std::vector<std::thread> runs;
  for (Case& c : cases) {
    runs.emplace_back([&c] {
      const auto start = Clock::now();
      c.result = RunTool(c.args);
      c.took = Clock::now() - start;
    });
  }
  for (std::thread& t : runs) t.join();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HowItEnded(c.result), "exit 1");
    EXPECT_EQ(LogMessages(c.result.err), std::vector<std::string>{c.message}) << c.result.err;
    // Not before the limit; a wait with no end meets the runner's watchdog
    // (a minute, twice the limit), which HowItEnded reports.
    EXPECT_GE(c.took, kDefaultLimit);
  }
  // What was copied before the input fell silent is in the file, all of it.
  const auto copied = ReadFile(output);
  ASSERT_TRUE(copied.has_value());
  EXPECT_FALSE(copied->empty());
  EXPECT_EQ(static_cast<long long>(copied->size()), LastCount(cases[1].result.out));
  EXPECT_EQ(*copied, payload.substr(0, copied->size()));
}

TEST(NetworkInputTest, ConnectionNeverTakesAClosedStandardOutput) {
  const std::string ts = *ReadFile(FixturePath("mpeg2_mp2.ts"));
  StallingServer server(HttpReply(ts, ts.size()));
  ASSERT_NE(server.port(), 0);
  TempDir dir;
  const std::string output = dir.Join("out.bin");
  RunOptions options;
  options.stdout_mode = Sink::kClosed;
  RunResult r = RunTool({"copy", server.HttpURL("a.ts"), output}, options);
  EXPECT_EQ(HowItEnded(r), "exit 1");
  EXPECT_EQ(LogMessages(r.err),
            std::vector<std::string>{
                "Failed to write standard output: write standard output: bad file descriptor"})
      << r.err;
  EXPECT_EQ(ReadFile(output), AsString(ReferencePayloads(FixturePath("mpeg2_mp2.ts"))));
  // Before, the socket took descriptor 1 and the server got the progress.
  const std::string received = server.Received();
  EXPECT_TRUE(received.starts_with("GET /a.ts ")) << received;
  EXPECT_EQ(received.find("Written"), std::string::npos) << received;
  EXPECT_EQ(received.find("==="), std::string::npos) << received;
}

}  // namespace
}  // namespace reelsift::cli::test
