#include "reelsift/base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace reelsift::base {
namespace {

std::span<const std::byte> Bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/reelsift-file-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary) << content;
  }

  std::string dir_;
};

TEST_F(FileTest, OpenFailuresCarryThePlatformsText) {
  struct Case {
    std::string path;
    bool for_write;
    std::string text;
  };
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

  std::vector<std::byte> buf(8);
  ReadResult r = file->Read(buf);
  EXPECT_EQ(r.count, 8);
  EXPECT_FALSE(r.error);
  r = file->Read(buf);
  EXPECT_EQ(r.count, 3);
  r = file->Read(buf);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error, ErrEOF);

  auto pos = file->Seek(-5, Whence::kEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 6);
  r = file->Read(buf);
  EXPECT_EQ(r.count, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), 5), "world");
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
  struct stat st {};
  ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);

  EXPECT_FALSE(file->Truncate());
  EXPECT_FALSE(file->WriteAll(Bytes("new")));
  file->Close();
  ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3);
}

TEST_F(FileTest, IdentityTellsTwoNamesOfOneFileApart) {
  Write("a", "x");
  Write("b", "x");
  ASSERT_EQ(link(Path("a").c_str(), Path("a-link").c_str()), 0);
  auto a = File::OpenWrite(Path("a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Id(), FileIdOfPath(Path("a-link")));
  EXPECT_NE(a->Id(), FileIdOfPath(Path("b")));
  EXPECT_EQ(FileIdOfPath(Path("missing")), std::nullopt);
}

TEST_F(FileTest, DevicesAreNotTruncatedAndAFullDeviceFailsTheWrite) {
  auto full = File::OpenWrite("/dev/full");
  ASSERT_TRUE(full.ok()) << full.error().Text();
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
  EXPECT_EQ(file->Fd(), -1);
  EXPECT_EQ(moved.Fd(), fd);
  moved.Close();
  moved.Close();
  EXPECT_EQ(moved.Fd(), -1);
}

}  // namespace
}  // namespace reelsift::base
