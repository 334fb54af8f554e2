// The worker's capture of its own standard error, in this process: what
// reaches descriptor 2 becomes bounded lines, a flood neither blocks the
// writer nor grows memory, and the original comes back at the end.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/scan/standard_error_capture.h"

namespace reelsift::scan {
namespace {

void Write2(const std::string& text) {
  ASSERT_EQ(write(STDERR_FILENO, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

ino_t InodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(StandardErrorCaptureTest, WritesBecomeBoundedLinesTakenOnce) {
  ino_t before = InodeOf(STDERR_FILENO);
  {
    base::Result<StandardErrorCapture> capture = StandardErrorCapture::Start();
    ASSERT_TRUE(capture.ok()) << capture.error().Text();
    EXPECT_NE(InodeOf(STDERR_FILENO), before);
    EXPECT_EQ(InodeOf(capture->Original()), before);

    Write2("first line\n\nsecond ");
    std::fprintf(stderr, "line, by stdio\n%s", std::string(40, 'y').c_str());
    EXPECT_EQ(capture->TakeLines(16, 16),
              (std::vector<std::string>{"first line", "second line, by ", std::string(16, 'y')}));
    EXPECT_EQ(capture->TakeLines(16, 16), std::vector<std::string>{});

    // More lines than kept: the rest is read and dropped, not left over.
    for (int i = 0; i < 10; ++i) Write2("line " + std::to_string(i) + "\n");
    EXPECT_EQ(capture->TakeLines(2, 100), (std::vector<std::string>{"line 0", "line 1"}));
    EXPECT_EQ(capture->TakeLines(2, 100), std::vector<std::string>{});

    // A flood far past the pipe's buffer: writes fail instead of waiting,
    // and stdio's error flag is cleared for the next input.
    std::string block(4096, 'z');
    block.back() = '\n';
    size_t refused = 0;
    for (int i = 0; i < 1000; ++i) {
      if (write(STDERR_FILENO, block.data(), block.size()) < 0) {
        EXPECT_EQ(errno, EAGAIN);
        ++refused;
      }
    }
    EXPECT_GT(refused, 0u);
    std::fputs(std::string(70'000, 'w').c_str(), stderr);
    EXPECT_NE(std::ferror(stderr), 0);
    std::vector<std::string> lines = capture->TakeLines(16, 512);
    EXPECT_EQ(lines.size(), 16u);
    for (const std::string& line : lines) EXPECT_EQ(line, std::string(512, 'z'));
    EXPECT_EQ(std::ferror(stderr), 0);
    Write2("after the flood\n");
    EXPECT_EQ(capture->TakeLines(16, 512), std::vector<std::string>{"after the flood"});
  }
  EXPECT_EQ(InodeOf(STDERR_FILENO), before);
  EXPECT_EQ(fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace reelsift::scan
