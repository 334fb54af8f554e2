#ifndef REELSIFT_CLI_SCAN_OUTPUT_H_
#define REELSIFT_CLI_SCAN_OUTPUT_H_

#include <string>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/error.h"
#include "reelsift/cli/scan_progress.h"
#include "reelsift/scan/engine.h"

namespace reelsift::cli {

// The scan's records on standard output, and its live line redrawn as they
// come. The parent is the only writer and writes whole lines, so lines
// never break or interleave.
//
// A pipe, FIFO or terminal is written through a descriptor of its own
// opened non-blocking (the caller's stays as it was), so a reader that
// stops reading holds back the scan's output without holding up the scan's
// wait: stop signals still act, and the time does not count against
// inputs. On a pipe each line of at most PIPE_BUF bytes goes out in a write
// of its own, which the system takes whole or not at all, so a stop while
// the reader stalls still leaves whole lines; a longer line goes out as the
// pipe takes it. Where standard output and standard error are the same terminal,
// the live line is wiped before a record. When a write to a regular file
// fails (a full disk), the file is cut back to its last whole line.
class ScanOutput final : public scan::RecordSink {
 public:
  explicit ScanOutput(ProgressLine& progress);
  ScanOutput(const ScanOutput&) = delete;
  ScanOutput& operator=(const ScanOutput&) = delete;
  ~ScanOutput() override;

  [[nodiscard]] base::Error Take(const scan::Record& record, const scan::ScanTally& tally) override;
  scan::SinkWait Waiting() const override;
  [[nodiscard]] base::Error AfterWait(short revents, const scan::ScanTally& tally) override;

 private:
  // Writes what is kept, as far as the descriptor takes it now.
  [[nodiscard]] base::Error Flush();
  base::Error WriteFailure(int errnum);

  ProgressLine& progress_;
  base::Descriptor own_;          // standard output's own descriptor, when opened
  int fd_ = 1;                    // what is written: own_'s, or standard output
  base::Descriptor progress_fd_;  // standard error's terminal, non-blocking
  bool socket_ = false;           // written with send(MSG_DONTWAIT)
  bool regular_ = false;          // a regular file, cut back on failure
  bool pipe_ = false;             // a pipe or FIFO: short lines written one by one
  bool terminal_ = false;         // the same terminal as standard error
  std::string kept_;              // bytes not written yet
  size_t written_ = 0;            // of kept_
};

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_OUTPUT_H_
