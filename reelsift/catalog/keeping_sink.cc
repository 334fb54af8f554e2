#include "reelsift/catalog/keeping_sink.h"

#include "reelsift/catalog/access_failure.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "reelsift/catalog/media_change.h"

namespace reelsift::catalog {
namespace {

// Open and probe failures come from the file itself and are kept like
// records; a timeout, crash or memory failure may come from the machine
// and is tried again next time. The engine's own verdicts are never kept,
// nor a record made again without the pass that crashed its worker.
bool Keepable(const scan::Record& record) {
  if (record.AfterCrash) return false;
  if (!record.Stage) return true;
  if (record.FromEngine) return false;
  if (*record.Stage == scan::FailureStage::kOpen) return !IsAccessFailure(record.Line);
  return *record.Stage == scan::FailureStage::kProbe;
}

}  // namespace

base::Error KeepingSink::Keep(const scan::Record& record) {
  auto it = session_.pending.find(record.Path);
  if (it == session_.pending.end()) return {};
  Pending pending = std::move(it->second);
  session_.pending.erase(it);
  if (!Keepable(record)) {
    // What was kept describes the file as it was before; it is described
    // again next time.
    return session_.store.Remove(pending.key);
  }
  pending.entry.Stage = record.Stage;
  std::string_view line = record.Line;
  if (line.ends_with('\n')) line.remove_suffix(1);
  pending.entry.Line = std::string(line);
  return session_.store.Put(pending.key, pending.entry);
}

base::Error KeepingSink::Take(const scan::Record& record, const scan::ScanTally& tally) {
  // A file read again only for its hash: with changes only, what changed
  // in its media or its tags, or nothing.
  std::optional<std::string> change;
  bool quiet = false;
  if (!record.Reused) {
    if (auto it = session_.rehashed.find(record.Path); it != session_.rehashed.end()) {
      if (session_.changes && !record.Stage) {
        std::string_view line = record.Line;
        if (line.ends_with('\n')) line.remove_suffix(1);
        switch (CompareRecords(it->second, line)) {
          case MediaChange::kNone: quiet = true; break;
          case MediaChange::kPayload:
            change = scan::ChangeRecordJsonLine(record.Path, scan::PathChange::kPayloadChanged);
            break;
          case MediaChange::kTags:
            change = scan::ChangeRecordJsonLine(record.Path, scan::PathChange::kTagsChanged);
            break;
          case MediaChange::kUnknown: break;
        }
      }
      session_.rehashed.erase(it);
    }
  }
  base::Error kept = record.Reused ? base::Error() : Keep(record);
  // The record is the caller's whatever became of keeping it.
  if (change) {
    scan::Record changed = record;
    changed.Line = *change;
    if (base::Error e = inner_.Take(changed, tally)) return e;
  } else if (!quiet && !(record.Reused && record.Line.empty())) {
    if (base::Error e = inner_.Take(record, tally)) return e;
  }
  if (kept) return UpdateFailure(kept);
  if (base::Error e = session_.store.CommitWhenDue()) return UpdateFailure(e);
  return {};
}

scan::SinkWait KeepingSink::Waiting() const {
  scan::SinkWait wait = inner_.Waiting();
  wait.WakeAt = std::min(wait.WakeAt, session_.store.CommitDue());
  return wait;
}

base::Error KeepingSink::AfterWait(short revents, const scan::ScanTally& tally) {
  if (base::Error e = inner_.AfterWait(revents, tally)) return e;
  if (base::Error e = session_.store.CommitWhenDue()) return UpdateFailure(e);
  return {};
}

}  // namespace reelsift::catalog
