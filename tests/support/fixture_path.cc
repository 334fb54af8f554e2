/*
 * Joins fixture names to the compiled-in media directory and makes test names from them.
 */
#include "tests/support/fixture_path.h"

#include <cctype>

#ifndef REELSIFT_TEST_DATA
#error "REELSIFT_TEST_DATA must name the test media directory"
#endif

namespace reelsift::testing {

const std::string& TestDataDir() {
  static const std::string dir(REELSIFT_TEST_DATA);
  return dir;
}

std::string FixturePath(std::string_view name) {
  std::string path = TestDataDir();
  path += '/';
  path += name;
  return path;
}

std::string TestNameOf(std::string_view fixture) {
  std::string name(fixture);
  for (char& c : name) {
    // isalnum is undefined for negative values other than EOF, which a plain char can hold, hence
    // the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

}  // namespace reelsift::testing
