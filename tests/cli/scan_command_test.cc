// The scan command's own process: what happens when the parent itself runs
// out of memory.

#include <cstddef>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "reelsift/cli/scan_command.h"

namespace reelsift::cli {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(ScanCommandDeathTest, ParentsOwnAllocationFailureIsTheOutOfMemoryExit) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer reports a failed allocation itself";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        // Any scan (here one refused for its command line) sets the parent
        // up; then an allocation no system grants.
        std::vector<std::string_view> none;
        (void)RunScan(none);
        volatile size_t huge = size_t{1} << 46;
        char* p = new char[huge];
        p[0] = 1;
      },
      "^(.*\n)*out of memory\n$");
}

}  // namespace
}  // namespace reelsift::cli
