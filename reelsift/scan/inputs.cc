#include "reelsift/scan/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/system_error.h"

namespace reelsift::scan {
namespace {

// The system's lower-case text for `errnum`, as the tool prints it.
std::string ErrnoText(int errnum) {
  base::Error e = base::SystemError::FromErrno("stat", "", errnum);
  return e.As<base::SystemError>()->Description();
}

Input WalkRecord(std::string path, std::string message) {
  Input input;
  input.Task.Path = std::move(path);
  input.Failure = scan::ScanFailure{scan::FailureStage::kWalk, std::nullopt, std::move(message)};
  return input;
}

Input WalkFailure(std::string path, int errnum) {
  return WalkRecord(std::move(path), ErrnoText(errnum));
}

int64_t Nanoseconds(const struct statx_timestamp& t) {
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// statx, for the birth time that stat does not give; the system's errno on
// failure.
int StatAt(int at, const char* name, int flags, struct statx& stx) {
  constexpr unsigned kWanted = STATX_BASIC_STATS | STATX_BTIME;
  return ::statx(at, name, flags, kWanted, &stx) == 0 ? 0 : errno;
}

Input Found(std::string path, const struct statx& st) {
  Input input;
  input.Task.Path = std::move(path);
  if (S_ISREG(st.stx_mode)) input.Task.Size = st.stx_size;
  input.State =
      FileState{.Device = static_cast<uint64_t>(makedev(st.stx_dev_major, st.stx_dev_minor)),
                .Inode = st.stx_ino,
                .Size = st.stx_size,
                .ModifiedNs = Nanoseconds(st.stx_mtime),
                .ChangedNs = Nanoseconds(st.stx_ctime),
                .BornNs = (st.stx_mask & STATX_BTIME) != 0 ? Nanoseconds(st.stx_btime) : 0};
  return input;
}

// A file looked at through a descriptor of its own (O_PATH: no open of a
// FIFO or a device, no read permission needed), so that what the walk saw
// is what the worker reads; its stat, or the errno of the look.
struct Held {
  base::Descriptor file;
  struct statx st {};
  int errnum = 0;
};

// `name` relative to `at`, following a last link or not. Out of
// descriptors, the name is looked at without one (the worker then opens
// the name, as it would have to anyway).
Held Hold(int at, const char* name, bool follow) {
  Held held;
  held.file.Reset(::openat(at, name, O_PATH | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (held.file) {
    held.errnum = StatAt(held.file.Get(), "", AT_EMPTY_PATH, held.st);
    return held;
  }
  if (errno != EMFILE && errno != ENFILE) {
    held.errnum = errno;
    return held;
  }
  held.errnum = StatAt(at, name, follow ? 0 : AT_SYMLINK_NOFOLLOW, held.st);
  return held;
}

Input Found(std::string path, Held held) {
  Input input = Found(std::move(path), held.st);
  if (held.file) input.Task.Source = std::make_shared<const base::Descriptor>(std::move(held.file));
  return input;
}

base::FileId IdOf(const struct stat& st) { return base::FileId{st.st_dev, st.st_ino}; }
base::FileId IdOf(const struct statx& st) {
  return base::FileId{makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino};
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

}  // namespace

std::optional<base::FileId> RegularFileBehind(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return IdOf(st);
}

void Inputs::CloseDir::operator()(DIR* d) const noexcept { ::closedir(d); }

base::Result<Inputs> Inputs::Open(std::vector<std::string> paths,
                                  const std::optional<std::string>& files_from, char separator,
                                  InputsOptions options) {
  std::optional<NameList> list;
  if (files_from) {
    base::Result<NameList> opened = NameList::Open(*files_from, separator);
    if (!opened.ok()) return opened.error();
    list.emplace(std::move(*opened));
  }
  return Inputs(std::move(paths), std::move(list), options);
}

Inputs::Inputs(std::vector<std::string> paths, std::optional<NameList> list, InputsOptions options)
    : paths_(std::move(paths)), list_(std::move(list)), options_(options) {}

base::Result<Inputs::Step> Inputs::Next(Input& out) {
  const Step step = NextStep(out);
  // Said for the step that ran short, and for none after it.
  if (step != Step::kShort) none_to_free_ = false;
  if (step == Step::kInput) {
    out.Task.Frames = options_.Frames;
    out.Task.Keyframes = options_.Keyframes;
    out.Task.FirstFrame = options_.FirstFrame;
    out.Task.Verify = options_.Verify;
    out.Task.DecodeThreads = options_.DecodeThreads;
  }
  return step;
}

Inputs::Step Inputs::NextStep(Input& out) {
  while (true) {
    short_ = false;
    if (!walk_.empty()) {
      if (std::optional<Input> input = Walked()) {
        out = std::move(*input);
        return Step::kInput;
      }
      if (short_) return Step::kShort;
      continue;
    }
    std::optional<std::string> path;
    if (retry_named_) {
      path = std::exchange(retry_named_, std::nullopt);
    } else if (next_path_ < paths_.size()) {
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
    if (short_) return Step::kShort;
  }
}

std::optional<Input> Inputs::Named(std::string path) {
  // Names no file can have: the system would take a prefix of the first,
  // and refuses the second.
  if (path.size() > kMaxNameBytes) {
    path.resize(kMaxNameBytes);
    return WalkRecord(std::move(path), "name too long: over " + std::to_string(kMaxNameBytes) +
                                           " bytes, the path is its first " +
                                           std::to_string(kMaxNameBytes));
  }
  if (path.find('\0') != std::string::npos) {
    return WalkRecord(std::move(path), "name contains a NUL byte");
  }
  Held held = Hold(AT_FDCWD, path.c_str(), true);
  const struct statx& st = held.st;
  if (held.errnum != 0) {
    int errnum = held.errnum;
    if (LooksLikeUrl(path)) {
      Input input;
      input.Task.Path = std::move(path);
      input.Task.LocalOnly = false;
      return input;
    }
    return WalkFailure(std::move(path), errnum);
  }
  if (Excluded(IdOf(st))) return WalkRecord(std::move(path), "the scan's own output file");
  if (S_ISDIR(st.stx_mode)) {
    // Its own descriptor is opened anew: the look's is one more to spare.
    held.file.Reset();
    std::string name = path;
    std::optional<Input> entered = Enter(AT_FDCWD, name, std::move(path), true);
    if (short_) retry_named_ = std::move(name);
    return entered;
  }
  return Found(std::move(path), std::move(held));
}

std::optional<Input> Inputs::Enter(int at, const std::string& name, std::string path, bool named) {
  // A directory named directly may be reached through links; one met in the
  // walk is opened only if it is still a directory, not a link to one.
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (named ? 0 : O_NOFOLLOW);
  base::Descriptor fd(::openat(at, name.c_str(), flags));
  if (!fd) {
    int errnum = errno;
    // Out of descriptors is no fault of the directory's: it is tried again
    // once the caller closed some, and recorded only when it has none to.
    if ((errnum == EMFILE || errnum == ENFILE) && !none_to_free_) {
      short_ = true;
      return std::nullopt;
    }
    if (!named && (errnum == ELOOP || errnum == ENOTDIR)) {
      return WalkRecord(std::move(path), "changed during the walk: no longer a directory");
    }
    return WalkFailure(std::move(path), errnum);
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return WalkFailure(std::move(path), errno);
  // Device and inode both: nested filesystems share their roots' inode
  // numbers (every tmpfs root, every btrfs subvolume's).
  const base::FileId id = IdOf(st);
  // One of its own ancestors: walking it again would never end.
  if (std::any_of(walk_.begin(), walk_.end(), [&](const Directory& d) { return d.id == id; })) {
    return std::nullopt;
  }
  Directory d;
  d.dir.reset(::fdopendir(fd.Get()));
  if (!d.dir) return WalkFailure(std::move(path), errno);
  // The directory stream owns it from here.
  d.fd = fd.Release();
  d.id = id;
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(d.dir.get());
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
  const std::string name = std::exchange(top.names[top.next++], std::string());
  std::string path = top.path + name;
  const int at = top.fd;
  Held held = Hold(at, name.c_str(), false);
  if (held.errnum != 0) return WalkFailure(std::move(path), held.errnum);
  if (S_ISLNK(held.st.stx_mode)) {
    // A link to a file is the file; a link to a directory is not walked
    // (no cycles); a dangling link is reported rather than lost.
    held = Hold(at, name.c_str(), true);
    if (held.errnum != 0) return WalkFailure(std::move(path), held.errnum);
    if (!S_ISREG(held.st.stx_mode) || Excluded(IdOf(held.st))) return std::nullopt;
    return Found(std::move(path), std::move(held));
  }
  if (S_ISDIR(held.st.stx_mode)) {
    held.file.Reset();
    std::optional<Input> entered = Enter(at, name, std::move(path), false);
    if (short_) {
      // Nothing was pushed: the same directory, its name put back.
      Directory& same = walk_.back();
      same.names[--same.next] = name;
    }
    return entered;  // `top` is stale from here unless short
  }
  if (!S_ISREG(held.st.stx_mode) || Excluded(IdOf(held.st))) return std::nullopt;
  return Found(std::move(path), std::move(held));
}

}  // namespace reelsift::scan
