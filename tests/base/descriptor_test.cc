/*
 * Follows both ends of one pipe through move construction, move assignment, release and reset,
 * asking the kernel which numbers are still open.
 */
#include "reelsift/base/descriptor.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace reelsift::base {
namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(DescriptorTest, ClosesOnceWhateverWayItsOwnershipEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    Descriptor a(fds[0]);
    Descriptor b(std::move(a));
    EXPECT_FALSE(a.Valid());
    EXPECT_EQ(b.Get(), fds[0]);
    Descriptor c(fds[1]);
    c = std::move(b);  // closes the write end, takes the read end
    EXPECT_FALSE(IsOpen(fds[1]));
    EXPECT_TRUE(IsOpen(fds[0]));
    const int released = c.Release();
    EXPECT_FALSE(c.Valid());
    // After Release nobody would close the number, so c takes it back for the scope's end to
    // close.
    c.Reset(released);
  }
  EXPECT_FALSE(IsOpen(fds[0]));
}

}  // namespace
}  // namespace reelsift::base
