#ifndef REELSIFT_TESTS_CLI_OPEN_FAILURES_H_
#define REELSIFT_TESTS_CLI_OPEN_FAILURES_H_

// Inputs that the stream layer cannot open by path, with the line the tool
// logs for each. info and copy open their input the same way, so both hold
// them against one table.

#include <string>
#include <vector>

#include "tests/support/fixture_path.h"

namespace reelsift::cli::test {

struct OpenFailure {
  std::string input;
  std::string message;
};

inline std::vector<OpenFailure> StreamReaderOpenFailures() {
  using ::reelsift::testing::FixturePath;
  using ::reelsift::testing::TestDataDir;
  const std::string invalid_data = "(code: -1094995529)";
  return {
      {FixturePath("no-such-file.mp4"),
       "Failed to create stream reader: OpenInput: failed to open input (code: -2)"},
      {"", "Failed to create stream reader: no input specified"},
      {FixturePath("garbage.bin"),
       "Failed to create stream reader: OpenInput: failed to open input " + invalid_data},
      // Opens as a file but holds no index.
      {FixturePath("truncated.mp4"),
       "Failed to create stream reader: OpenInput: failed to open input " + invalid_data},
      {TestDataDir(),
       "Failed to create stream reader: OpenInput: failed to open input (code: -21)"},
  };
}

}  // namespace reelsift::cli::test

#endif  // REELSIFT_TESTS_CLI_OPEN_FAILURES_H_
