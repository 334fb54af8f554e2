/*
 * Puts an inotify watch on each directory, since a watch reports only on a directory and its
 * direct entries, and pairs its number with a relative path. Opened() drains the queued events and
 * joins that path to the event's file name. If inotify cannot start, the test fails and Opened()
 * returns an empty set.
 */
#include "tests/cli/open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace reelsift::cli::test {

namespace fs = std::filesystem;

OpenWatch::OpenWatch(const std::string& root) {
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    ADD_FAILURE() << "inotify_init1: " << std::strerror(errno);
    return;
  }
  auto add = [&](const fs::path& dir, const std::string& relative) {
    int wd = ::inotify_add_watch(fd_, dir.c_str(), IN_OPEN);
    if (wd < 0) {
      ADD_FAILURE() << "inotify_add_watch " << dir << ": " << std::strerror(errno);
      return;
    }
    dirs_.emplace_back(wd, relative);
  };
  add(root, "");
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (e.is_directory() && !e.is_symlink()) {
      // The trailing slash lets Opened() append the name directly: "sub/" and "a.ts" give
      // "sub/a.ts".
      add(e.path(), fs::relative(e.path(), root).string() + "/");
    }
  }
}

OpenWatch::~OpenWatch() {
  if (fd_ >= 0) ::close(fd_);
}

std::set<std::string> OpenWatch::Opened() {
  std::set<std::string> opened;
  alignas(inotify_event) std::array<char, 64 * 1024> buf{};
  while (fd_ >= 0) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // The descriptor is non-blocking, so an emptied queue ends the loop here with EAGAIN.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      // Directory opens, the constructor's own walk included, are dropped.
      if ((ev->mask & IN_ISDIR) || ev->len == 0) continue;
      for (const auto& [wd, relative] : dirs_) {
        if (wd == ev->wd) opened.insert(relative + ev->name);
      }
    }
  }
  return opened;
}

}  // namespace reelsift::cli::test
