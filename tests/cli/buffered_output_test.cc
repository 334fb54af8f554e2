#include "reelsift/cli/buffered_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reelsift/base/file.h"
#include "tests/support/file_contents.h"
#include "tests/support/temp_dir.h"

namespace reelsift::cli {
namespace {

using ::reelsift::testing::ReadFile;
using ::reelsift::testing::TempDir;

// What reaches the file while writing and after the final flush, for small
// capacities where every boundary of the buffer is a few bytes away.
TEST(BufferedOutputTest, FileHoldsWhatDidNotFitAndTheRestAfterFlush) {
  struct Case {
    size_t capacity;
    std::vector<std::string> writes;
    std::string before_flush;
    std::string after_flush;
  };
  const Case cases[] = {
      // "cde" does not fit beside "ab": "ab" goes out first, "cde" waits.
      {4, {"ab", "cde"}, "ab", "abcde"},
      // Exactly full is still held back.
      {4, {"ab", "cd"}, "", "abcd"},
      {4, {"abcd"}, "", "abcd"},
      {4, {"abc", "d", "e"}, "abcd", "abcde"},
      // A write that fits in no buffer goes out at once, after what was held.
      {4, {"a", "bcdef"}, "abcdef", "abcdef"},
      {1, {"a", "b"}, "ab", "ab"},
      {8, {}, "", ""},
  };
  for (const Case& c : cases) {
    std::string trace = "capacity " + std::to_string(c.capacity) + ":";
    for (const std::string& w : c.writes) trace += " '" + w + "'";
    SCOPED_TRACE(trace);
    const TempDir dir;
    const std::string path = dir.Join("out.bin");
    auto file = base::File::OpenWrite(path);
    ASSERT_TRUE(file.ok()) << file.error().Text();
    BufferedOutput out(*file, c.capacity);
    for (const std::string& w : c.writes) {
      EXPECT_FALSE(out.Write(std::as_bytes(std::span(w.data(), w.size()))));
    }
    EXPECT_EQ(ReadFile(path), c.before_flush);
    EXPECT_FALSE(out.Flush());
    EXPECT_EQ(ReadFile(path), c.after_flush);
    EXPECT_FALSE(out.Flush());  // nothing left: writes nothing twice
    EXPECT_EQ(ReadFile(path), c.after_flush);
  }
}

}  // namespace
}  // namespace reelsift::cli
