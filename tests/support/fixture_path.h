#ifndef REELSIFT_TESTS_SUPPORT_FIXTURE_PATH_H_
#define REELSIFT_TESTS_SUPPORT_FIXTURE_PATH_H_

// Where the media fixtures of tests/data are, and test names made from them.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace reelsift::testing {

// The test media directory, tests/data in the source tree.
const std::string& TestDataDir();

// The path of a file in the test media directory.
std::string FixturePath(std::string_view name);

// A fixture's file name made into a test name: "h264_aac.mp4" gives
// "h264_aac_mp4".
std::string TestNameOf(std::string_view fixture);

// For INSTANTIATE_TEST_SUITE_P over fixture names.
inline std::string FixtureParamName(const ::testing::TestParamInfo<const char*>& info) {
  return TestNameOf(info.param);
}

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_FIXTURE_PATH_H_
