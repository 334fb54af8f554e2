/*
 * Finds which descriptors this process has open, either as bare numbers or with what each refers
 * to. Both entry points start from the same sorted candidate numbers, taken from /proc/self/fd or,
 * failing that, counted up to a limit. Counted numbers may not be open, so a system call tries
 * each before it is returned.
 */
#include "reelsift/base/open_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

namespace reelsift::base {
namespace {

std::optional<OpenDescriptor> Describe(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  const int mode = flags & O_ACCMODE;
  return OpenDescriptor{fd, FileId{st.st_dev, st.st_ino}, mode == O_RDONLY || mode == O_RDWR,
                        S_ISCHR(st.st_mode)};
}

// The descriptor numbers listed in /proc/self/fd, the listing's own
// included; nothing when it cannot be read.
std::optional<std::vector<int>> ListedDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    int fd = -1;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
    if (ec == std::errc() && end == name.data() + name.size()) fds.push_back(fd);
  }
  // Asked before closedir, which frees the stream. The listing's own descriptor is closed by the
  // time the caller sees the numbers, so it is dropped.
  const int own = ::dirfd(dir);
  ::closedir(dir);
  std::erase(fds, own);
  return fds;
}

// The listed descriptors; where there is no listing, every number below
// the descriptor limit, to be tried.
std::vector<int> Candidates(bool& listed) {
  std::vector<int> fds;
  if (auto from_proc = ListedDescriptors()) {
    fds = std::move(*from_proc);
    listed = true;
  } else {
    rlimit limit{};
    const rlim_t most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? std::min<rlim_t>(limit.rlim_cur, 1 << 16)
                            : 1024;
    // The cap bounds this loop: a limit of 1000000 tries 0 to 65535, an unlimited or unreadable
    // one 0 to 1023.
    for (rlim_t fd = 0; fd < most; ++fd) fds.push_back(static_cast<int>(fd));
    listed = false;
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

}  // namespace

std::vector<OpenDescriptor> OpenDescriptors() {
  bool listed = false;
  std::vector<OpenDescriptor> open;
  for (int fd : Candidates(listed)) {
    // A number closed since it was listed, or never open, fails in Describe and is left out.
    if (auto d = Describe(fd)) open.push_back(*d);
  }
  return open;
}

std::vector<int> OpenDescriptorNumbers() {
  bool listed = false;
  std::vector<int> fds = Candidates(listed);
  if (!listed) std::erase_if(fds, [](int fd) { return ::fcntl(fd, F_GETFD) < 0; });
  return fds;
}

}  // namespace reelsift::base
