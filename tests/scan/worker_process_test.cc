// One worker's channel seen from the parent, over a socket pair standing
// for the worker's end: answers and the end of the stream as they come in
// reads, and tasks larger than the socket takes at once.

#include "reelsift/scan/worker_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/base/descriptor.h"

namespace reelsift::scan {
namespace {

class WorkerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    worker_.emplace(pair[0]);
    peer_ = pair[1];
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
  }
  void PeerSends(const std::string& bytes) {
    ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  std::optional<WorkerProcess> worker_;
  int peer_ = -1;
};

TEST_F(WorkerProcessTest, AnswersThatCameWithTheEndOfStreamAreAllDelivered) {
  // Two answers and the end, all before the parent reads once.
  PeerSends(Frame("one") + Frame("two"));
  close(std::exchange(peer_, -1));
  std::string payload;
  ASSERT_EQ(worker_->Receive(payload), WorkerProcess::Received::kAnswer);
  EXPECT_EQ(payload, "one");
  ASSERT_EQ(worker_->Receive(payload), WorkerProcess::Received::kAnswer);
  EXPECT_EQ(payload, "two");
  EXPECT_EQ(worker_->Receive(payload), WorkerProcess::Received::kGone);
}

TEST_F(WorkerProcessTest, AnswerSplitAcrossReadsWaitsForItsLastByte) {
  std::string frame = Frame("answer");
  std::string payload;
  PeerSends(frame.substr(0, 5));
  EXPECT_EQ(worker_->Receive(payload), WorkerProcess::Received::kNothingYet);
  PeerSends(frame.substr(5));
  ASSERT_EQ(worker_->Receive(payload), WorkerProcess::Received::kAnswer);
  EXPECT_EQ(payload, "answer");
  EXPECT_EQ(worker_->Receive(payload), WorkerProcess::Received::kNothingYet);
  // A frame cut short by the end is no answer.
  PeerSends(frame.substr(0, 7));
  close(std::exchange(peer_, -1));
  EXPECT_EQ(worker_->Receive(payload), WorkerProcess::Received::kGone);
}

TEST_F(WorkerProcessTest, TaskLargerThanTheSocketTakesIsSentWithoutWaiting) {
  Task task{.Path = "x:" + std::string(4 << 20, 'a'), .LocalOnly = false, .Size = std::nullopt};
  // The peer reads nothing yet: Send must return, keeping the rest.
  ASSERT_TRUE(worker_->Send(task));
  EXPECT_TRUE(worker_->Sending());
  std::string received;
  std::string expected = Frame(EncodeTask(task));
  char buf[64 * 1024];
  while (received.size() < expected.size()) {
    ssize_t n = read(peer_, buf, sizeof buf);
    ASSERT_GT(n, 0);
    received.append(buf, static_cast<size_t>(n));
    ASSERT_TRUE(worker_->Flush());
  }
  EXPECT_FALSE(worker_->Sending());
  EXPECT_EQ(received, expected);
  // A worker gone refuses further tasks.
  close(std::exchange(peer_, -1));
  EXPECT_FALSE(worker_->Send(task));
}

// Each task's descriptor reaches the worker with that task, in order,
// however the tasks are cut into sends: several queued while the socket is
// full, some with a descriptor and some without.
TEST_F(WorkerProcessTest, DescriptorsArriveWithTheirOwnTasks) {
  auto held = [](const char* path) {
    return std::make_shared<const base::Descriptor>(::open(path, O_PATH | O_CLOEXEC));
  };
  auto inode = [](int fd) {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
  };
  std::vector<Task> tasks;
  const char* files[] = {"/", "/proc", "/dev/null", "/proc/self"};
  for (int i = 0; i < 12; ++i) {
    Task task{.Path = std::to_string(i) + std::string(i % 3 == 0 ? 300'000 : 10, 'p'),
              .LocalOnly = true,
              .Size = std::nullopt};
    if (i % 4 != 1) task.Source = held(files[i % 4]);
    tasks.push_back(task);
  }
  // Read as a worker reads, on a thread of its own while the parent
  // flushes what the socket did not take at once.
  std::vector<std::optional<Task>> got;
  std::deque<base::Descriptor> received;
  bool broken = false;
  std::thread reader([&] {
    std::string inbox;
    while (got.size() < tasks.size()) {
      std::optional<std::string> payload = ReadFrame(peer_, inbox, received, broken);
      if (!payload) break;
      got.push_back(DecodeTask(*payload, received));
    }
  });
  for (const Task& task : tasks) ASSERT_TRUE(worker_->Send(task));
  while (worker_->Sending()) {
    pollfd p{worker_->Fd(), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
    ASSERT_TRUE(worker_->Flush());
  }
  reader.join();
  ASSERT_EQ(got.size(), tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i]);
    EXPECT_EQ(got[i]->Path, tasks[i].Path);
    ASSERT_EQ(got[i]->Source != nullptr, tasks[i].Source != nullptr);
    if (tasks[i].Source) {
      EXPECT_EQ(inode(got[i]->Source->Get()), inode(tasks[i].Source->Get()));
    }
  }
  EXPECT_TRUE(received.empty());
  EXPECT_FALSE(broken);
  // A task that says it has a descriptor, with none come, is malformed.
  std::deque<base::Descriptor> none;
  EXPECT_FALSE(DecodeTask(EncodeTask(tasks[0]), none));
}

// A copy of the parent's end (a forked child's) keeps the worker from
// seeing the end unless the socket itself is shut down.
TEST_F(WorkerProcessTest, ClosingTheSocketEndsTheWorkersStreamWhileACopyLives) {
  base::Descriptor copy(dup(worker_->Fd()));
  ASSERT_TRUE(copy);
  worker_->CloseSocket();
  pollfd ready{.fd = peer_, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&ready, 1, 0), 1);
  char byte;
  EXPECT_EQ(read(peer_, &byte, 1), 0);
}

TEST_F(WorkerProcessTest, OversizedLengthIsABrokenWorkerAtOnce) {
  // The peer stays connected: nothing more is waited for.
  PeerSends(std::string("\x01\x00\x00\x04", 4) + "data");
  std::string payload;
  EXPECT_EQ(worker_->Receive(payload), WorkerProcess::Received::kGone);
  // An answer before it still counts.
  WorkerProcessTest::TearDown();
  SetUp();
  PeerSends(Frame("answer") + std::string("\xff\xff\xff\xff", 4));
  ASSERT_EQ(worker_->Receive(payload), WorkerProcess::Received::kAnswer);
  EXPECT_EQ(payload, "answer");
  EXPECT_EQ(worker_->Receive(payload), WorkerProcess::Received::kGone);
}

}  // namespace
}  // namespace reelsift::scan
