#include "reelsift/catalog/reuse_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "reelsift/catalog/producer.h"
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

}  // namespace

ReuseFilter::ReuseFilter(Session& session, scan::InputSource& inner, std::vector<std::string> roots,
                         const std::string& catalog_file)
    : session_(session),
      inner_(inner),
      roots_(std::move(roots)),
      catalog_id_(IdOf(catalog_file)),
      journal_name_(NameOf(catalog_file) + "-journal"),
      catalog_dir_(IdOf(DirectoryOf(catalog_file))) {}

bool ReuseFilter::IsCatalogFile(const scan::Input& input) const {
  if (!input.State) return false;
  if (catalog_id_ && catalog_id_->device == input.State->Device &&
      catalog_id_->inode == input.State->Inode) {
    return true;
  }
  // The journal comes and goes with each batch: it is known by its name.
  return catalog_dir_ && NameOf(input.Task.Path) == journal_name_ &&
         IdOf(DirectoryOf(input.Task.Path)) == catalog_dir_;
}

scan::InputSource::Step ReuseFilter::Next(scan::Input& out) {
  if (!session_.failure) {
    if (base::Error e = session_.store.CommitWhenDue()) session_.Fail(e);
  }
  while (!ended_) {
    Step step = inner_.Next(out);
    if (step == Step::kInput && IsCatalogFile(out)) continue;
    if (step == Step::kInput) {
      if (!session_.failure) Consider(out);
      return step;
    }
    if (step == Step::kWaiting) return step;
    ended_ = true;
    if (!session_.failure) CollectRemoved();
  }
  if (removed_.empty()) return Step::kDone;
  out = scan::Input{};
  out.Reused = scan::ReusedRecord{std::move(removed_.front()), std::nullopt};
  removed_.pop_front();
  return Step::kInput;
}

int64_t ReuseFilter::ProducerOf(const scan::Task& task) {
  std::string options = RecordOptions(task);
  if (last_producer_ >= 0 && options == last_options_) return last_producer_;
  base::Result<int64_t> id = session_.store.Producer(ProducerText(options));
  if (!id.ok()) {
    session_.Fail(id.error());
    return -1;
  }
  last_options_ = std::move(options);
  last_producer_ = *id;
  return last_producer_;
}

void ReuseFilter::Consider(scan::Input& input) {
  const std::string& path = input.Task.Path;
  if (input.Failure) {
    // Whatever is kept under a directory the walk could not read is not
    // known to be gone.
    session_.met.push_back(PathHash(path));
    failed_dirs_.push_back(path.ends_with('/') ? path : path + '/');
    return;
  }
  // Only regular files on this system have a state that tells a change.
  if (!input.State || !input.Task.Size || !input.Task.LocalOnly) return;
  session_.met.push_back(PathHash(path));
  const int64_t producer = ProducerOf(input.Task);
  if (producer < 0) return;
  base::Result<std::optional<Entry>> found = session_.store.Find(path);
  if (!found.ok()) {
    session_.Fail(found.error());
    return;
  }
  const bool unchanged =
      *found && (*found)->Producer == producer && (*found)->State == *input.State;
  if (*found && (*found)->Producer == producer && !(*found)->Stage &&
      input.Task.Verify >= stream::VerifyLevel::kPayload &&
      SameContentTimes(**found, *input.State)) {
    // Bit rot leaves size and times alone, and so does a write whose
    // modification time was put back (only the change time then moves):
    // only the media hash tells.
    base::Result<std::optional<std::string>> line = session_.store.Record(path);
    if (!line.ok()) {
      session_.Fail(line.error());
      return;
    }
    if (*line) session_.rehashed.emplace(path, std::move(**line));
    session_.pending.emplace(path, Entry{*input.State, producer, std::nullopt, std::nullopt});
    return;
  }
  if (unchanged) {
    const Entry& kept = **found;
    if (session_.changes) {
      input.Reused = scan::ReusedRecord{std::string(), kept.Stage};
      return;
    }
    base::Result<std::optional<std::string>> line = session_.store.Record(path);
    if (!line.ok()) {
      session_.Fail(line.error());
      return;
    }
    if (*line && LooksLikeRecord(**line)) {
      **line += '\n';
      input.Reused = scan::ReusedRecord{std::move(**line), kept.Stage};
      return;
    }
  }
  if (session_.changes && !*found) {
    // Renaming a file changes its change time, not its size or
    // modification time.
    base::Result<std::optional<std::string>> old =
        session_.store.FindSameFile(path, *input.State, producer);
    if (!old.ok()) {
      session_.Fail(old.error());
      return;
    }
    if (*old && Gone(**old)) {
      // Kept under its new path without a record of its own yet: a plain
      // scan describes it when it needs the line.
      base::Error e = session_.store.Put(path, Entry{*input.State, producer, std::nullopt, {}});
      if (!e) e = session_.store.Remove(**old);
      if (e) {
        session_.Fail(e);
        return;
      }
      input.Reused = scan::ReusedRecord{
          scan::ChangeRecordJsonLine(path, scan::PathChange::kMoved, **old), std::nullopt};
      return;
    }
  }
  session_.pending.emplace(path, Entry{*input.State, producer, std::nullopt, std::nullopt});
}

void ReuseFilter::CollectRemoved() {
  std::sort(session_.met.begin(), session_.met.end());
  std::set<std::string> gone;
  for (const std::string& root : roots_) {
    base::Error e = session_.store.PathsUnder(root, [&](std::string_view path) {
      if (std::binary_search(session_.met.begin(), session_.met.end(), PathHash(path))) return;
      if (std::any_of(failed_dirs_.begin(), failed_dirs_.end(),
                      [&](const std::string& dir) { return path.starts_with(dir); })) {
        return;
      }
      gone.emplace(path);
    });
    if (e) {
      session_.Fail(e);
      return;
    }
  }
  for (const std::string& path : gone) {
    if (base::Error e = session_.store.Remove(path)) {
      session_.Fail(e);
      return;
    }
    if (session_.changes) {
      removed_.push_back(scan::ChangeRecordJsonLine(path, scan::PathChange::kRemoved));
    }
  }
}

}  // namespace reelsift::catalog
