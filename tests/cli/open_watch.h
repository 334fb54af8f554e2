#ifndef REELSIFT_TESTS_CLI_OPEN_WATCH_H_
#define REELSIFT_TESTS_CLI_OPEN_WATCH_H_

// Which files of a tree were opened while it was watched (inotify's
// IN_OPEN): what a scan described, seen from outside the scan.

#include <set>
#include <string>
#include <vector>

namespace reelsift::cli::test {

class OpenWatch {
 public:
  // Watches every directory of the tree `root` as it is now; `root` itself
  // is left out of the paths reported.
  explicit OpenWatch(const std::string& root);
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch();

  // The files (not directories) opened since the last call, as paths
  // relative to the root, each once.
  std::set<std::string> Opened();

 private:
  int fd_ = -1;
  std::vector<std::pair<int, std::string>> dirs_;  // watch, path relative to the root
};

}  // namespace reelsift::cli::test

#endif  // REELSIFT_TESTS_CLI_OPEN_WATCH_H_
