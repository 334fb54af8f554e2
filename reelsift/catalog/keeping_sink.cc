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
  std::string_view line = record.Line;
  if (line.ends_with('\n')) line.remove_suffix(1);
  // A file read again with its hash: with changes only, what changed in
  // its media, its verdict or its tags, or nothing.
  std::optional<std::string> change;
  bool quiet = false;
  bool keep = !record.Reused;
  if (auto it = record.Reused ? session_.rehashed.end() : session_.rehashed.find(record.Path);
      it != session_.rehashed.end()) {
    const Rehash rehash = std::move(it->second);
    session_.rehashed.erase(it);
    const MediaChange found =
        record.Stage ? MediaChange::kUnknown : CompareRecords(rehash.kept, line);
    if (rehash.same_times && !session_.accept) {
      // No write the user chose changed the file: a fault found now is
      // reported again on every check until it is accepted, against the
      // last good record, which stays.
      const bool fault = record.Stage || record.FromEngine || record.AfterCrash ||
                         found == MediaChange::kPayload ||
                         (found == MediaChange::kVerdict && !VerdictIntact(line));
      if (fault) keep = false;
    }
    if (session_.changes && !record.Stage) {
      auto report = [&](scan::PathChange what) {
        change = CheckedChangeLine(record.Path, what, rehash.kept, line);
      };
      switch (found) {
        case MediaChange::kNone: quiet = rehash.same_times; break;
        case MediaChange::kPayload:
          // Under new times, new media: its record.
          if (rehash.same_times) report(scan::PathChange::kPayloadChanged);
          break;
        case MediaChange::kVerdict: report(scan::PathChange::kVerdictChanged); break;
        case MediaChange::kTags: report(scan::PathChange::kTagsChanged); break;
        case MediaChange::kUnknown: break;
      }
    }
  }
  base::Error kept;
  if (keep) {
    kept = Keep(record);
  } else if (auto it = session_.pending.find(record.Path); it != session_.pending.end()) {
    // The reference stays as it is.
    session_.pending.erase(it);
  }
  // The record is the caller's whatever became of keeping it.
  if (change) {
    scan::Record changed = record;
    changed.Line = *change;
    if (base::Error e = inner_.Take(changed, tally)) return e;
  } else if (quiet) {
    scan::Record counted = record;
    counted.Line = {};
    counted.Unprinted = record.Line;
    if (base::Error e = inner_.Take(counted, tally)) return e;
  } else if (!(record.Reused && record.Line.empty())) {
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
