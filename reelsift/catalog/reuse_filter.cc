#include "reelsift/catalog/reuse_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "reelsift/catalog/access_failure.h"
#include "reelsift/catalog/producer.h"
#include "reelsift/catalog/record_path.h"
#include "reelsift/scan/record.h"

namespace reelsift::catalog {
namespace {

uint64_t PathHash(std::string_view path) { return std::hash<std::string_view>{}(path); }

// What a scan stores is one JSON object on one line; anything else in the
// file was not written by a scan and is not served.
bool LooksLikeRecord(const std::string& line) {
  // Two searches for one byte each: find_first_of would test every byte
  // against the set one call at a time.
  return line.size() >= 2 && line.front() == '{' && line.back() == '}' &&
         line.find('\n') == std::string::npos && line.find('\r') == std::string::npos;
}

// The same file with the same size and modification time; its change time
// may differ.
bool SameContentTimes(const Entry& kept, const scan::FileState& now) {
  return kept.State.Device == now.Device && kept.State.Inode == now.Inode &&
         kept.State.Size == now.Size && kept.State.ModifiedNs == now.ModifiedNs;
}

bool Gone(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::optional<base::FileId> IdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return base::FileId{st.st_dev, st.st_ino};
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// realpath(3), or nothing when it fails.
std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::string WithSlash(std::string path) {
  if (!path.ends_with('/')) path += '/';
  return path;
}

// The birth time counts where both sides know it (a catalog from before
// kept none).
bool SameState(const scan::FileState& kept, const scan::FileState& now) {
  scan::FileState compared = kept;
  if (kept.BornNs == 0) compared.BornNs = now.BornNs;
  return compared == now;
}

}  // namespace

ReuseFilter::ReuseFilter(Session& session, scan::InputSource& inner,
                         const std::vector<std::string>& roots, const std::string& catalog_file)
    : session_(session),
      inner_(inner),
      catalog_id_(IdOf(catalog_file)),
      catalog_name_(NameOf(catalog_file)),
      catalog_dir_(IdOf(DirectoryOf(catalog_file))) {
  for (const std::string& root : roots) {
    struct stat st {};
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::optional<std::string> real = RealPath(root);
    if (real) roots_.push_back(Root{WithSlash(root), WithSlash(std::move(*real))});
  }
}

bool ReuseFilter::IsCatalogFile(const scan::Input& input) const {
  if (!input.State) return false;
  if (catalog_id_ && catalog_id_->device == input.State->Device &&
      catalog_id_->inode == input.State->Inode) {
    return true;
  }
  // The journal, WAL and its index come and go: they are known by name.
  const std::string name = NameOf(input.Task.Path);
  if (!name.starts_with(catalog_name_)) return false;
  const std::string_view suffix = std::string_view(name).substr(catalog_name_.size());
  if (suffix != "-journal" && suffix != "-wal" && suffix != "-shm") return false;
  return catalog_dir_ && IdOf(DirectoryOf(input.Task.Path)) == catalog_dir_;
}

std::string ReuseFilter::KeyOf(const std::string& path) {
  const std::string dir = DirectoryOf(path);
  auto found = canonical_dirs_.find(dir);
  if (found == canonical_dirs_.end()) {
    // Bounded: a walk meets each directory's files together.
    if (canonical_dirs_.size() > 4096) canonical_dirs_.clear();
    found = canonical_dirs_.emplace(dir, RealPath(dir).value_or(std::string())).first;
  }
  // A directory that cannot be resolved keys its files as spelled.
  if (found->second.empty()) return path;
  return WithSlash(found->second) + NameOf(path);
}

std::string ReuseFilter::Spelled(const std::string& key) const {
  for (const Root& root : roots_) {
    if (key.starts_with(root.canonical)) {
      return root.spelled + key.substr(root.canonical.size());
    }
  }
  return key;
}

base::Result<scan::InputSource::Step> ReuseFilter::Next(scan::Input& out) {
  if (base::Error e = session_.store.CommitWhenDue()) return UpdateFailure(e);
  while (!ended_) {
    base::Result<Step> step = inner_.Next(out);
    if (!step.ok()) return step;
    if (*step == Step::kInput && IsCatalogFile(out)) continue;
    if (*step == Step::kInput) {
      if (base::Error e = Consider(out)) return UpdateFailure(e);
      return step;
    }
    if (*step == Step::kWaiting || *step == Step::kShort) return step;
    ended_ = true;
    if (base::Error e = CollectRemoved()) return UpdateFailure(e);
  }
  if (removed_.empty()) return Step::kDone;
  out = scan::Input{};
  out.Reused = scan::ReusedRecord{std::move(removed_.front()), std::nullopt};
  removed_.pop_front();
  return Step::kInput;
}

base::Result<int64_t> ReuseFilter::ProducerOf(const scan::Task& task) {
  std::string options = RecordOptions(task);
  if (last_producer_ >= 0 && options == last_options_) return last_producer_;
  base::Result<int64_t> id = session_.store.Producer(ProducerText(options));
  if (!id.ok()) return id.error();
  last_options_ = std::move(options);
  last_producer_ = *id;
  return last_producer_;
}

base::Error ReuseFilter::Consider(scan::Input& input) {
  const std::string& path = input.Task.Path;
  if (input.Failure) {
    // Whatever is kept under a directory the walk could not read is not
    // known to be gone.
    const std::string key = KeyOf(path);
    session_.met.push_back(PathHash(key));
    failed_dirs_.push_back(WithSlash(key));
    return {};
  }
  // Only regular files on this system have a state that tells a change.
  if (!input.State || !input.Task.Size || !input.Task.LocalOnly) return {};
  std::string key = KeyOf(path);
  session_.met.push_back(PathHash(key));
  base::Result<int64_t> producer = ProducerOf(input.Task);
  if (!producer.ok()) return producer.error();
  base::Result<std::optional<Entry>> found = session_.store.Find(key);
  if (!found.ok()) return found.error();
  if (*found && (*found)->Producer == *producer && !(*found)->Stage &&
      input.Task.Verify >= stream::VerifyLevel::kPayload &&
      SameContentTimes(**found, *input.State)) {
    // Bit rot leaves size and times alone, and so does a write whose
    // modification time was put back (only the change time then moves):
    // only the media hash tells.
    base::Result<std::optional<std::string>> line = session_.store.Record(key);
    if (!line.ok()) return line.error();
    if (*line) session_.rehashed.emplace(path, Rehash{std::move(**line), true});
    session_.pending.emplace(
        path, Pending{std::move(key), Entry{*input.State, *producer, std::nullopt, std::nullopt}});
    return {};
  }
  if (*found && (*found)->Producer == *producer && SameState((*found)->State, *input.State)) {
    const Entry& kept = **found;
    // An open failure is read to tell whether it says how the file was
    // reached: such a failure is described again.
    if (session_.changes && kept.Stage != scan::FailureStage::kOpen) {
      input.Reused = scan::ReusedRecord{std::string(), kept.Stage};
      return {};
    }
    base::Result<std::optional<std::string>> line = session_.store.Record(key);
    if (!line.ok()) return line.error();
    const bool access_failure =
        kept.Stage == scan::FailureStage::kOpen && *line && IsAccessFailure(**line);
    if (*line && LooksLikeRecord(**line) && !access_failure) {
      if (session_.changes) {
        input.Reused = scan::ReusedRecord{std::string(), kept.Stage};
        return {};
      }
      std::string served = WithPath(std::move(**line), path);
      served += '\n';
      input.Reused = scan::ReusedRecord{std::move(served), kept.Stage};
      return {};
    }
  }
  if (session_.changes && !*found) {
    // Renaming a file changes its change time, not its size, modification
    // or birth time.
    base::Result<std::optional<std::string>> old =
        session_.store.FindSameFile(key, *input.State, *producer);
    if (!old.ok()) return old.error();
    if (*old && Gone(**old)) {
      // Its record moves with it.
      base::Result<std::optional<std::string>> line = session_.store.Record(**old);
      if (!line.ok()) return line.error();
      std::optional<std::string> kept;
      if (*line && LooksLikeRecord(**line)) kept = std::move(**line);
      base::Result<std::optional<Entry>> was = session_.store.Find(**old);
      if (!was.ok()) return was.error();
      const std::optional<scan::FailureStage> stage = *was ? (*was)->Stage : std::nullopt;
      if (base::Error e = session_.store.Put(key, Entry{*input.State, *producer, stage, kept})) {
        return e;
      }
      if (base::Error e = session_.store.Remove(**old)) return e;
      input.Reused = scan::ReusedRecord{
          scan::ChangeRecordJsonLine(path, scan::PathChange::kMoved, Spelled(**old)), std::nullopt};
      return {};
    }
  }
  if (session_.changes && *found && (*found)->Producer == *producer && !(*found)->Stage &&
      input.Task.Verify >= stream::VerifyLevel::kPayload) {
    // Most retags change the size: the media hash tells a new tag from new
    // media.
    base::Result<std::optional<std::string>> line = session_.store.Record(key);
    if (!line.ok()) return line.error();
    if (*line) session_.rehashed.emplace(path, Rehash{std::move(**line), false});
  }
  session_.pending.emplace(
      path, Pending{std::move(key), Entry{*input.State, *producer, std::nullopt, std::nullopt}});
  return {};
}

base::Error ReuseFilter::CollectRemoved() {
  std::sort(session_.met.begin(), session_.met.end());
  std::set<std::string> gone;
  for (const Root& root : roots_) {
    base::Error e = session_.store.PathsUnder(root.canonical, [&](std::string_view path) {
      if (std::binary_search(session_.met.begin(), session_.met.end(), PathHash(path))) return;
      if (std::any_of(failed_dirs_.begin(), failed_dirs_.end(),
                      [&](const std::string& dir) { return path.starts_with(dir); })) {
        return;
      }
      gone.emplace(path);
    });
    if (e) return e;
  }
  for (const std::string& path : gone) {
    if (base::Error e = session_.store.Remove(path)) return e;
    if (session_.changes) {
      removed_.push_back(scan::ChangeRecordJsonLine(Spelled(path), scan::PathChange::kRemoved));
    }
  }
  return {};
}

}  // namespace reelsift::catalog
