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

  // Counts the record's line by its "verify" object's verdict.
  void Count(std::string_view line) noexcept;
};

// "scan: verify structure: 3 intact, 1 truncated, 0 damaged, 0 unreadable,
// 0 unchecked".
std::string VerdictSummaryText(const VerdictTally& tally, std::string_view level);

// Passes every record on to `next`, counting its verdict on the way.
class VerdictCountingSink final : public scan::RecordSink {
 public:
  explicit VerdictCountingSink(scan::RecordSink& next) : next_(next) {}

  [[nodiscard]] base::Error Take(const scan::Record& record,
                                 const scan::ScanTally& tally) override {
    tally_.Count(record.Line);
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
