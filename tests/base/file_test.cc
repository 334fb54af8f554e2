/*
 * Runs File against real files, pipes and devices, with a fresh temporary directory for each test.
 * File opens by path, so a pipe is reached through its /proc/self/fd name, which ties these tests
 * to Linux. An Error that tests false is success, so EXPECT_FALSE around WriteAll or Truncate says
 * that the call worked. Failures are compared by their whole text: operation, path, then the
 * system's reason.
 */
#include "reelsift/base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace reelsift::base {
namespace {

// A view of the caller's characters, not a copy: the text must outlive the span. The callers pass
// string literals, which do.
std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

class FileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return temp_.Join(name); }
  void Write(const std::string& name, const std::string& content) const {
    temp_.Write(name, content);
  }

  // Must stay declared before dir_, which is bound to a path that temp_ hands out: members are
  // initialised in the order of their declaration.
  const testing::TempDir temp_;
  const std::string& dir_ = temp_.path();
};

TEST_F(FileTest, OpenFailuresCarryThePlatformsText) {
  struct Case {
    std::string path;
    bool for_write;
    std::string text;
  };
  // OpenWrite creates a missing file, so its first failure needs a missing parent directory, "no".
  // An empty path still leaves its place in the text, hence the space before the colon.
  const Case cases[] = {
      {Path("missing"), false, "open " + Path("missing") + ": no such file or directory"},
      {"", false, "open : no such file or directory"},
      {Path("no/dir"), true, "open " + Path("no/dir") + ": no such file or directory"},
      {dir_, true, "open " + dir_ + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto file = c.for_write ? File::OpenWrite(c.path) : File::OpenRead(c.path);
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().Text(), c.text);
  }
}

TEST_F(FileTest, ReadsToTheEndThenReportsEOFAndSeeksInARegularFile) {
  Write("in", "hello world");
  auto file = File::OpenRead(Path("in"));
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_TRUE(file->CanSeek());
  EXPECT_EQ(file->Name(), Path("in"));
  ASSERT_TRUE(file->Size().ok());
  EXPECT_EQ(*file->Size(), 11);

  // Smaller than the 11 bytes of the file, so the reads give 8, then 3, then 0. A short read is
  // not yet the end: ErrEOF comes with the read that finds nothing.
  std::vector<std::byte> buf(8);
  ReadResult r = file->Read(buf);
  EXPECT_EQ(r.count, 8);
  EXPECT_FALSE(r.error);
  r = file->Read(buf);
  EXPECT_EQ(r.count, 3);
  r = file->Read(buf);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, ErrEOF);

  // Five back from the end at 11 is 6, where "world" starts. Seeking also has to work after the
  // end was reported.
  auto pos = file->Seek(-5, Whence::kEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 6);
  r = file->Read(buf);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 5), "world");
}

TEST_F(FileTest, EachWhenceCountsFromItsOwnOriginOnAFreshFile) {
  Write("in", "hello world");
  struct Case {
    int64_t offset;
    Whence whence;
    int64_t position;
    std::string next;  // what a read of up to 5 bytes gives then
  };
  const Case cases[] = {
      // Before any read the current position is 0, so the end must not be
      // taken for it (nor the start for the end).
      {-5, Whence::kEnd, 6, "world"},
      {0, Whence::kEnd, 11, ""},
      {3, Whence::kSet, 3, "lo wo"},
      {2, Whence::kCurrent, 2, "llo w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " from " << static_cast<int>(c.whence));
    auto file = File::OpenRead(Path("in"));
    ASSERT_TRUE(file.ok()) << file.error().Text();
    auto pos = file->Seek(c.offset, c.whence);
    ASSERT_TRUE(pos.ok()) << pos.error().Text();
    EXPECT_EQ(*pos, c.position);
    // Reading after the seek shows that the descriptor really moved, not just that the right
    // number was returned. From 3 the next five bytes are "lo wo"; from 11 there are none.
    std::vector<std::byte> buf(5);
    ReadResult r = file->Read(buf);
    EXPECT_EQ(testing::AsString(std::span(buf).first(static_cast<size_t>(r.count))), c.next);
  }
}

// Counts SIGUSR1 deliveries; installed without SA_RESTART, so a blocking
// read the signal lands in fails with EINTR instead of going on by itself.
std::atomic<int> g_interruptions{0};
void CountInterruption(int) { ++g_interruptions; }

TEST_F(FileTest, ReadInterruptedByASignalStillDeliversItsBytes) {
  // The handler must be in place before the first signal is sent, since SIGUSR1 by default ends
  // the process.
  struct sigaction action {};
  action.sa_handler = CountInterruption;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Opening the /proc name gives a second descriptor for the same read end, so fds[0] can be
  // closed at once and file alone holds that end.
  auto file = File::OpenRead("/proc/self/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  ASSERT_TRUE(file.ok()) << file.error().Text();

  std::atomic<bool> done{false};
  ReadResult got;
  std::vector<std::byte> buf(16);
  std::thread reader([&] {
    got = file->Read(buf);
    done = true;
  });
  // Interrupt the blocked read a few times, then give it its bytes.
  const int before = g_interruptions.load();
  // Sends until three signals were counted, with 5 ms between tries so that the reader can block
  // again. The limit of 200 tries ends the loop after about a second if none arrive.
  for (int i = 0; i < 200 && g_interruptions.load() - before < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Aimed at the reader's thread: a signal sent to the whole process could be handled by another
    // one and leave the read undisturbed.
    pthread_kill(reader.native_handle(), SIGUSR1);
  }
  // Nothing was written yet and the write end is open, so a read that has returned by now gave up
  // on a signal.
  EXPECT_FALSE(done.load());
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  // The thread writes got and buf without a lock, so they may be looked at only after the join.
  reader.join();
  close(fds[1]);
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(g_interruptions.load() - before, 3);
  EXPECT_FALSE(got.error) << got.error.Text();
  ASSERT_EQ(got.count, 3);
  EXPECT_EQ(testing::AsString(std::span(buf).first(3)), "abc");
}

TEST_F(FileTest, APipeCannotSeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[1]);
  auto file = File::OpenRead("/proc/self/fd/" + std::to_string(fds[0]));
  close(fds[0]);
  ASSERT_TRUE(file.ok()) << file.error().Text();
  EXPECT_FALSE(file->CanSeek());
}

TEST_F(FileTest, OpenWriteKeepsContentUntilTruncate) {
  Write("out", "old content");
  auto file = File::OpenWrite(Path("out"));
  ASSERT_TRUE(file.ok());
  // Looked at between opening and the first write: all 11 bytes of "old content" must still be
  // there.
  struct stat st {};
  ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);

  // Write first, so Truncate has a position to move back from (the file is
  // open for writing only: it cannot be read).
  EXPECT_FALSE(file->WriteAll(Bytes("OLD ")));
  EXPECT_FALSE(file->Truncate());
  // If Truncate left the position at 4, this would land behind a gap of four zero bytes and the
  // file would hold 7 bytes instead of 3.
  EXPECT_FALSE(file->WriteAll(Bytes("new")));
  file->Close();
  EXPECT_EQ(testing::ReadFile(Path("out")), "new");
}

TEST_F(FileTest, IdentityTellsTwoNamesOfOneFileApart) {
  Write("a", "x");
  Write("b", "x");
  // A hard link is a second name for the same inode, so its id must equal that of "a". File "b"
  // has the same content but its own inode, so content cannot decide.
  ASSERT_EQ(link(Path("a").c_str(), Path("a-link").c_str()), 0);
  auto a = File::OpenWrite(Path("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Id(), FileIdOfPath(Path("a-link")));
  EXPECT_NE(a->Id(), FileIdOfPath(Path("b")));
  EXPECT_EQ(FileIdOfPath(Path("missing")), std::nullopt);

  // Inode numbers repeat across file systems: both halves must agree.
  struct Case {
    FileId a, b;
    bool same;
  };
  const Case cases[] = {
      {{.device = 1, .inode = 7}, {.device = 1, .inode = 7}, true},
      {{.device = 1, .inode = 7}, {.device = 2, .inode = 7}, false},
      {{.device = 1, .inode = 7}, {.device = 1, .inode = 8}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.b.device << ":" << c.b.inode);
    EXPECT_EQ(c.a == c.b, c.same);
  }
}

TEST_F(FileTest, DevicesAreNotTruncatedAndAFullDeviceFailsTheWrite) {
  auto full = File::OpenWrite("/dev/full");
  ASSERT_TRUE(full.ok()) << full.error().Text();
  // The system refuses to truncate a character device, so Truncate must not report that as a
  // failure. The write then fails by itself, as /dev/full always answers that no space is left.
  EXPECT_FALSE(full->Truncate());
  Error err = full->WriteAll(Bytes("data"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "write /dev/full: no space left on device");
}

TEST_F(FileTest, MoveEmptiesTheSourceAndCloseIsIdempotent) {
  Write("in", "x");
  auto file = File::OpenRead(Path("in"));
  ASSERT_TRUE(file.ok());
  const int fd = file->Fd();
  File moved = std::move(*file);
  // The result still counts as ok, but the File inside it owns nothing, so only moved closes the
  // descriptor.
  EXPECT_EQ(file->Fd(), -1);
  EXPECT_EQ(moved.Fd(), fd);
  moved.Close();
  moved.Close();
  EXPECT_EQ(moved.Fd(), -1);
}

TEST_F(FileTest, OpenWriteHoldsNoReadAccess) {
  // A pipe's reader must be the only one, and a file the caller may write
  // but not read must open.
  Write("out", "x");
  auto file = File::OpenWrite(Path("out"));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(fcntl(file->Fd(), F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_FALSE(file->IsCharacterDevice());
  auto null = File::OpenWrite("/dev/null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->IsCharacterDevice());
}

TEST_F(FileTest, WriteAllTellsHowMuchReachedTheFile) {
  // Without this the write to a pipe that has no reader would end the process by signal instead of
  // failing with "broken pipe".
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // The link gives the pipe a name in the temporary directory, so that the expected text is known
  // beforehand and does not hang on a descriptor number.
  ASSERT_EQ(symlink(("/proc/self/fd/" + std::to_string(fds[1])).c_str(), Path("pipe").c_str()), 0);
  auto pipe_end = File::OpenWrite(Path("pipe"));
  close(fds[1]);
  ASSERT_TRUE(pipe_end.ok()) << pipe_end.error().Text();
  auto full = File::OpenWrite("/dev/full");
  auto plain = File::OpenWrite(Path("plain"));
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(plain.ok());
  struct Case {
    const char* what;
    File& file;
    std::string text;  // of the failure; empty for success
    size_t written;
  };
  const Case cases[] = {
      {"pipe without a reader", *pipe_end, "write " + Path("pipe") + ": broken pipe", 0},
      {"full device", *full, "write /dev/full: no space left on device", 0},
      {"plain file", *plain, "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // No case expects 99, so WriteAll has to set the count itself, on failure as well: 0 when
    // nothing got through, 4 for "data".
    size_t written = 99;
    Error err = c.file.WriteAll(Bytes("data"), &written);
    EXPECT_EQ(err.Text(), c.text);
    EXPECT_EQ(written, c.written);
  }
}

}  // namespace
}  // namespace reelsift::base
