#ifndef REELSIFT_CLI_VERDICT_COUNT_H_
#define REELSIFT_CLI_VERDICT_COUNT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "reelsift/scan/engine.h"

namespace reelsift::cli {

// How many records of a --verify scan got each verdict.
struct VerdictTally {
  uint64_t intact = 0;
  uint64_t truncated = 0;
  uint64_t damaged = 0;
  uint64_t unreadable = 0;
  uint64_t unchecked = 0;  // no verdict: a timeout, a crash, a walk failure
  // Of those counted, files whose media hash is not the one kept for them
  // under the same size and modification time ("payload-changed").
  uint64_t payload_changed = 0;

  // Whether any file was found truncated, damaged, unreadable or changed.
  [[nodiscard]] bool Faults() const noexcept {
    return truncated + damaged + unreadable + payload_changed != 0;
  }

  // Counts the record's line by its "verify" object's verdict.
  void Count(std::string_view line) noexcept;
};

// "scan: verify structure: 3 intact, 1 truncated, 0 damaged, 0 unreadable,
// 0 unchecked", and from the payload level on "; 1 payload changed".
std::string VerdictSummaryText(const VerdictTally& tally, std::string_view level);

// Passes every record on to `next`, counting its verdict on the way.
class VerdictCountingSink final : public scan::RecordSink {
 public:
  explicit VerdictCountingSink(scan::RecordSink& next) : next_(next) {}

  [[nodiscard]] base::Error Take(const scan::Record& record,
                                 const scan::ScanTally& tally) override {
    if (!record.Line.empty()) {
      tally_.Count(record.Line);
    } else if (!record.Unprinted.empty()) {
      tally_.Count(record.Unprinted);
    }
    return next_.Take(record, tally);
  }
  scan::SinkWait Waiting() const override { return next_.Waiting(); }
  [[nodiscard]] base::Error AfterWait(short revents, const scan::ScanTally& tally) override {
    return next_.AfterWait(revents, tally);
  }

  const VerdictTally& Tally() const noexcept { return tally_; }

 private:
  scan::RecordSink& next_;
  VerdictTally tally_;
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_VERDICT_COUNT_H_
