#ifndef REELSIFT_TESTS_SUPPORT_TEMP_DIR_H_
#define REELSIFT_TESTS_SUPPORT_TEMP_DIR_H_

// A fresh directory for one test's files, under $TMPDIR (else /tmp).

#include <string>
#include <string_view>

namespace reelsift::testing {

// Created empty; removed with everything in it at destruction. path() is
// empty when the directory could not be made.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const;

  // Writes `content` into the file `name` of the directory and returns its
  // path; the test fails when that cannot be done.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_TEMP_DIR_H_
