#ifndef REELSIFT_TESTS_CLI_GOLDEN_H_
#define REELSIFT_TESTS_CLI_GOLDEN_H_

// Expected outputs kept as files in tests/cli/golden and compared byte for
// byte. With REELSIFT_UPDATE_GOLDEN=1 in the environment the test writes
// what it got instead (then read every changed file before keeping it).

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/file_contents.h"

#ifndef REELSIFT_CLI_GOLDEN
#error "REELSIFT_CLI_GOLDEN must name the golden-output directory"
#endif

namespace reelsift::cli::test {

using ::reelsift::testing::ReadFile;
using ::reelsift::testing::WriteFile;

inline void ExpectMatchesGolden(const std::string& name, const std::string& actual) {
  const std::string path = std::string(REELSIFT_CLI_GOLDEN) + "/" + name;
  const char* update = std::getenv("REELSIFT_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    ASSERT_TRUE(WriteFile(path, actual)) << path;
    return;
  }
  std::optional<std::string> expected = ReadFile(path);
  ASSERT_TRUE(expected.has_value()) << "missing golden file " << path;
  EXPECT_EQ(actual, *expected) << "differs from " << path;
}

}  // namespace reelsift::cli::test

#endif  // REELSIFT_TESTS_CLI_GOLDEN_H_
