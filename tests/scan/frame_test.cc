// The frames between the scan's parent and its workers, read and written
// over a real socket pair, in both directions alike.

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/scan/frame.h"

namespace reelsift::scan {
namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
  }
  void Close(int i) {
    close(fds[i]);
    fds[i] = -1;
  }
};

TEST(FrameTest, FramesArriveWholeAndInOrderHoweverTheBytesAreSplit) {
  const std::vector<std::string> payloads = {"", "task", std::string("\0\xff\n", 3),
                                             std::string(3 << 20, 'x'), "last"};
  SocketPair pair;
  // A writer of its own: the large frame is more than the socket holds.
  std::thread writer([&] {
    std::string all;
    for (const std::string& p : payloads) all += Frame(p);
    // Odd pieces, so prefixes and payloads fall across reads.
    for (size_t at = 0; at < all.size();) {
      size_t n = std::min<size_t>(at % 2 ? 3 : 70'001, all.size() - at);
      EXPECT_TRUE(SendFrame(pair.fds[1], std::string_view(all).substr(at, n)));
      at += n;
    }
    pair.Close(1);
  });
  std::string buffer;
  bool broken = false;
  std::vector<std::string> got;
  while (std::optional<std::string> payload = ReadFrame(pair.fds[0], buffer, broken)) {
    got.push_back(std::move(*payload));
  }
  writer.join();
  EXPECT_FALSE(broken);
  EXPECT_EQ(got, payloads);
  EXPECT_EQ(buffer, "");
}

TEST(FrameTest, EndOfStreamInsideAFrameAndOversizedLengthsEndTheReading) {
  struct Case {
    const char* name;
    std::string bytes;
    bool broken;
  };
  const Case cases[] = {
      {.name = "ends inside the prefix", .bytes = "\x05\x00", .broken = false},
      {.name = "ends inside the payload", .bytes = Frame("hello").substr(0, 7), .broken = false},
      // Past the limit: a broken stream, not a wait for 4 GiB.
      {.name = "length over the limit",
       .bytes = "\xff\xff\xff\xff"
                "data",
       .broken = true},
      {.name = "one byte over the limit",
       .bytes = std::string("\x01\x00\x00\x04", 4),
       .broken = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(SendFrame(pair.fds[1], c.bytes));
    pair.Close(1);
    std::string buffer;
    bool broken = false;
    EXPECT_EQ(ReadFrame(pair.fds[0], buffer, broken), std::nullopt);
    EXPECT_EQ(broken, c.broken);
  }
  // The limit itself is allowed.
  std::string at_limit = std::string("\x00\x00\x00\x04", 4);
  bool broken = false;
  EXPECT_EQ(TakeFrame(at_limit, broken), std::nullopt);
  EXPECT_FALSE(broken);
}

TEST(FrameTest, SendingToAPeerThatLeftFailsWithoutASignal) {
  SocketPair pair;
  pair.Close(0);
  // SIGPIPE would end this test process.
  EXPECT_FALSE(SendFrame(pair.fds[1], Frame("anyone?")));
}

}  // namespace
}  // namespace reelsift::scan
