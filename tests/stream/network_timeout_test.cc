// How long the reader waits on an input that stops sending: a network input
// fails with FFmpeg's timeout status once it has been silent for the
// options' limit, at the open or in the middle of reading; an interrupt
// request ends the wait at once; local inputs wait as long as it takes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "reelsift/ffmpeg/errors.h"
#include "reelsift/stream/options.h"
#include "reelsift/stream/reader.h"
#include "tests/stream/reader_harness.h"
#include "tests/support/fixture_path.h"
#include "tests/support/reference_payloads.h"
#include "tests/support/stalling_server.h"

namespace reelsift::stream {
namespace {

using namespace std::chrono_literals;
using reelsift::testing::FixturePath;
using reelsift::testing::StallingServer;
using Clock = std::chrono::steady_clock;

// Far above the limits below (2 s, 200 ms) even on a loaded machine under
// a sanitizer: only a wait that the limit did not end gets this far.
constexpr auto kHangs = 60s;

// The limit where the server answers first: the server's thread must get its
// reply out within it, which a loaded machine under a sanitizer can hold up
// for a while.
constexpr auto kLimit = 2s;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An HTTP reply that promises twice the body it carries, so the client
// keeps waiting for the rest.
std::string PartialHttpReply(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
         std::to_string(body.size() * 2) + "\r\n\r\n" + body;
}

int64_t CodeOf(const base::Error& err) {
  const auto* ff = err.As<ffmpeg::FFmpegError>();
  return ff ? ff->Code() : 0;
}

TEST(NetworkTimeoutTest, SilentNetworkInputFailsWithFFmpegsTimeout) {
  // Connected but never answered, and answered in part and then silent: the
  // open and a later read respectively fail after about the limit.
  StallingServer silent("");
  StallingServer stalls(PartialHttpReply(FileBytes(FixturePath("mpeg2_mp2.ts"))));
  ASSERT_NE(silent.port(), 0);
  ASSERT_NE(stalls.port(), 0);
  struct Case {
    const char* what;
    std::string url;
    bool opens;
  };
  const Case cases[] = {
      {"http, no answer", silent.HttpURL("a.ts"), false},
      {"tcp, no data", "tcp://127.0.0.1:" + std::to_string(silent.port()), false},
      {"http, stalls midway", stalls.HttpURL("a.ts"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TranscodeOptions opts;
    opts.InputURL = c.url;
    opts.NetworkTimeout = kLimit;
    const auto start = Clock::now();
    auto reader = NewStreamReader(std::move(opts));
    base::Error failure;
    if (c.opens) {
      ASSERT_TRUE(reader.ok()) << reader.error().Text();
      test::Drained drained = test::Drain(**reader, 32768);
      EXPECT_FALSE(drained.bytes.empty());
      failure = drained.end;
    } else {
      ASSERT_FALSE(reader.ok());
      failure = reader.error();
    }
    const auto waited = Clock::now() - start;
    EXPECT_EQ(CodeOf(failure), AVERROR(ETIMEDOUT)) << failure.Text();
    EXPECT_GE(waited, kLimit);
    EXPECT_LT(waited, kHangs);
  }
}

TEST(NetworkTimeoutTest, InterruptEndsAWaitThatHasNoLimit) {
  StallingServer silent("");
  ASSERT_NE(silent.port(), 0);
  TranscodeOptions opts;
  opts.InputURL = silent.HttpURL("a.ts");
  opts.NetworkTimeout = 0s;  // no limit: only the interrupt ends the wait
  const auto start = Clock::now();
  opts.Interrupt = [start] { return Clock::now() - start > 200ms; };
  auto reader = NewStreamReader(std::move(opts));
  ASSERT_FALSE(reader.ok());
  EXPECT_EQ(CodeOf(reader.error()), AVERROR_EXIT) << reader.error().Text();
  EXPECT_LT(Clock::now() - start, kHangs);
}

TEST(NetworkTimeoutTest, LocalInputWaitsLongerThanTheLimit) {
  // A FIFO whose writer pauses for several times the limit before it sends
  // the file: nothing times out, every byte arrives.
  const std::string dir = ::testing::TempDir() + "/reelsift_timeout_" + std::to_string(getpid());
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string fifo = dir + "/in.ts";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = FileBytes(FixturePath("mpeg2_mp2.ts"));
  std::thread writer([&] {
    // Opened non-blocking first, so a reader that never comes cannot hang
    // the test: give up after ten seconds.
    int fd = -1;
    for (auto until = Clock::now() + 10s; fd < 0 && Clock::now() < until;) {
      fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) std::this_thread::sleep_for(10ms);
    }
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);
    std::this_thread::sleep_for(1s);
    for (size_t done = 0; done < data.size();) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
  });
  TranscodeOptions opts;
  opts.InputURL = fifo;
  opts.NetworkTimeout = 100ms;
  auto reader = NewStreamReader(std::move(opts));
  if (reader.ok()) {
    test::Drained drained = test::Drain(**reader, 32768);
    EXPECT_EQ(drained.end, base::ErrEOF) << drained.end.Text();
    EXPECT_EQ(drained.bytes, reelsift::testing::ReferencePayloads(FixturePath("mpeg2_mp2.ts")));
  } else {
    ADD_FAILURE() << reader.error().Text();
  }
  writer.join();
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace reelsift::stream
