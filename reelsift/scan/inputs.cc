#include "reelsift/scan/inputs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "reelsift/base/system_error.h"

namespace reelsift::scan {
namespace {

// The system's lower-case text for `errnum`, as the tool prints it.
std::string ErrnoText(int errnum) {
  base::Error e = base::SystemError::FromErrno("stat", "", errnum);
  return e.As<base::SystemError>()->Description();
}

Input WalkFailure(std::string path, int errnum) {
  Input input;
  input.Task.Path = std::move(path);
  input.Failure = stream::ScanFailure{stream::FailureStage::kWalk, std::nullopt, ErrnoText(errnum)};
  return input;
}

Input Found(std::string path, const struct stat& st) {
  Input input;
  input.Task.Path = std::move(path);
  if (S_ISREG(st.st_mode)) input.Task.Size = static_cast<uint64_t>(st.st_size);
  return input;
}

// "scheme:" as FFmpeg's protocols are named: a letter, then letters, digits,
// '+', '-' or '.', then a colon.
bool LooksLikeUrl(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == 0 || colon == std::string::npos) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  return std::all_of(text.begin(), text.begin() + static_cast<ptrdiff_t>(colon), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

struct CloseDir {
  void operator()(DIR* d) const noexcept { ::closedir(d); }
};

}  // namespace

base::Result<Inputs> Inputs::Open(std::vector<std::string> paths,
                                  const std::optional<std::string>& files_from, char separator) {
  std::optional<NameList> list;
  if (files_from) {
    base::Result<NameList> opened = NameList::Open(*files_from, separator);
    if (!opened.ok()) return opened.error();
    list.emplace(std::move(*opened));
  }
  return Inputs(std::move(paths), std::move(list));
}

Inputs::Inputs(std::vector<std::string> paths, std::optional<NameList> list)
    : paths_(std::move(paths)), list_(std::move(list)) {}

Inputs::Step Inputs::Next(Input& out) {
  while (true) {
    if (!walk_.empty()) {
      if (std::optional<Input> input = Walked()) {
        out = std::move(*input);
        return Step::kInput;
      }
      continue;
    }
    std::optional<std::string> path;
    if (next_path_ < paths_.size()) {
      path = std::move(paths_[next_path_++]);
    } else if (list_) {
      path = list_->Next();
      if (!path) return list_->Ended() ? Step::kDone : Step::kWaiting;
    } else {
      return Step::kDone;
    }
    if (std::optional<Input> input = Named(std::move(*path))) {
      out = std::move(*input);
      return Step::kInput;
    }
  }
}

std::optional<Input> Inputs::Named(std::string path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int errnum = errno;
    if (LooksLikeUrl(path)) {
      Input input;
      input.Task.Path = std::move(path);
      input.Task.LocalOnly = false;
      return input;
    }
    return WalkFailure(std::move(path), errnum);
  }
  if (S_ISDIR(st.st_mode)) return Enter(std::move(path));
  return Found(std::move(path), st);
}

std::optional<Input> Inputs::Enter(std::string path) {
  std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
  if (!dir) return WalkFailure(std::move(path), errno);
  Directory d;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return WalkFailure(std::move(path), errno);
      break;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    d.names.emplace_back(entry->d_name);
  }
  // Bytewise order, the same in every locale.
  std::sort(d.names.begin(), d.names.end());
  d.path = std::move(path);
  if (d.path.back() != '/') d.path += '/';
  walk_.push_back(std::move(d));
  return std::nullopt;
}

std::optional<Input> Inputs::Walked() {
  Directory& top = walk_.back();
  if (top.next == top.names.size()) {
    walk_.pop_back();
    return std::nullopt;
  }
  std::string path = top.path + std::exchange(top.names[top.next++], std::string());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return WalkFailure(std::move(path), errno);
  if (S_ISLNK(st.st_mode)) {
    // A link to a file is the file; a link to a directory is not walked
    // (no cycles); a dangling link is reported rather than lost.
    if (::stat(path.c_str(), &st) != 0) return WalkFailure(std::move(path), errno);
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return Found(std::move(path), st);
  }
  if (S_ISDIR(st.st_mode)) return Enter(std::move(path));  // `top` is stale from here
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return Found(std::move(path), st);
}

}  // namespace reelsift::scan
