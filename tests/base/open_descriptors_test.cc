// The process's open descriptors as OpenDescriptors lists them: every one,
// whoever opened it, with its access mode and its file.

#include "reelsift/base/open_descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace reelsift::base {
namespace {

using ::reelsift::testing::TempDir;

// Three descriptors of one file differ only in access mode, and a fourth is a device, so that
// access and identity are checked apart from each other.
TEST(OpenDescriptorsTest, ListsEachDescriptorWithItsAccessAndFile) {
  const TempDir dir;
  const std::string path = dir.Write("scratch", "");
  const int scratch = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(scratch, 0);
  const int read_only = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int write_only = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(null, 0);
  // Taken from the path, not from a descriptor, so the ids in the listing are held against an
  // independent source.
  const auto id = FileIdOfPath(path);
  ASSERT_TRUE(id);

  const auto listed = OpenDescriptors();
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const auto& a, const auto& b) { return a.fd < b.fd; }));
  struct Case {
    int fd;
    bool readable;
    bool same_file;
    bool character_device;
  };
  // A descriptor opened only for writing is listed too, but as not readable.
  const Case cases[] = {
      {scratch, true, true, false},
      {read_only, true, true, false},
      {write_only, false, true, false},
      {null, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fd);
    // The process has other descriptors open, such as its standard streams, so each case is found
    // by number and not by its place in the list.
    auto it = std::find_if(listed.begin(), listed.end(),
                           [&](const OpenDescriptor& d) { return d.fd == c.fd; });
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->readable, c.readable);
    EXPECT_EQ(it->id == *id, c.same_file);
    EXPECT_EQ(it->character_device, c.character_device);
  }
  for (int fd : {scratch, read_only, write_only, null}) close(fd);
  unlink(path.c_str());
  // Closed ones are gone, and the listing leaves nothing open behind.
  const auto after = OpenDescriptors();
  // Searches by file and not by number, because a closed number may be given out again at once.
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [&](const OpenDescriptor& d) { return d.id == *id; }),
            0);
  // A listing that left one descriptor open would make this second count one higher than the
  // first.
  EXPECT_EQ(OpenDescriptors().size(), after.size());
}

}  // namespace
}  // namespace reelsift::base
