#ifndef REELSIFT_PYTHON_SCAN_RUN_H_
#define REELSIFT_PYTHON_SCAN_RUN_H_

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelsift/base/descriptor.h"
#include "reelsift/base/result.h"
#include "reelsift/catalog/catalog.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"
#include "reelsift/stream/integrity.h"

namespace reelsift::python {

class SocketSink;

// What a scan asks of its inputs, beyond the engine's options.
struct ScanRunOptions {
  // Every input's frame facts; Keyframes implies Frames.
  bool Frames = false;
  bool Keyframes = false;
  // And every input's integrity at this level, with these decoder threads.
  stream::VerifyLevel Verify = stream::VerifyLevel::kNone;
  unsigned DecodeThreads = 1;
  // Each video stream's first frame decoded.
  bool FirstFrame = false;
  // Records served from and kept in this catalog, held by the scan until
  // its thread ends; none when empty.
  std::optional<catalog::Catalog> Catalog;
  // The directories given, under which the catalog drops the paths the
  // scan did not meet.
  std::vector<std::string> Roots;
};

// A scan on a thread of its own, fed and read through two descriptors, so a
// host interpreter can wait on them with its own tools and never holds a
// lock while the engine runs. The names go in NUL-terminated on NamesFd()
// (a pipe, non-blocking, read by the engine as its file list); the records
// come out as JSON lines on RecordsFd() (a stream socket), which reaches
// its end when the scan has ended. The engine thread has every signal
// blocked, so the host's signals reach the host's threads, and it outlives
// every worker it starts (a worker ends with the thread that started it).
//
// A process forked from the host (os.fork) holds copies of the run and of
// its descriptors, but not its thread: the child lets go of the copies at
// the fork, so the parent's scan still sees the ends it waits for, and in
// the child Stop() and Join() touch nothing of the parent's.
class ScanRun {
 public:
  // Starts the engine thread. Fails with the system's text.
  [[nodiscard]] static base::Result<std::unique_ptr<ScanRun>> Start(
      const scan::EngineOptions& options, ScanRunOptions run_options = {});

  // Start's alone.
  struct Key {
    explicit Key() = default;
  };
  ScanRun(Key, scan::Inputs inputs, const scan::EngineOptions& options, ScanRunOptions run_options,
          base::Descriptor names, base::Descriptor records, std::unique_ptr<SocketSink> sink);
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;
  // Stops the scan and waits for its thread. Not in a forked child: see
  // InForkedChild.
  ~ScanRun();

  // -1 once CloseNames() has run, and in a forked child.
  int NamesFd() const noexcept { return names_.Get(); }
  // Says that no more names come. Idempotent.
  void CloseNames() noexcept;
  // -1 in a forked child.
  int RecordsFd() const noexcept { return records_.Get(); }

  // True in a process forked from the one that started the scan. There the
  // run's thread does not exist, so the run must not be destroyed (its
  // thread and catalog are the parent's): its owner leaves it be.
  bool InForkedChild() const noexcept;

  // Stops the scan (its workers killed, no more records) and wakes the
  // engine's wait. Idempotent; any thread.
  void Stop() noexcept;

  // Waits for the engine thread to end and returns what it summed up.
  const scan::ScanSummary& Join();
  // After Join: the engine's notice (its workers lowered to fit the
  // open-files limit), or "".
  const std::string& Notice() const noexcept { return notice_; }

 private:
  void Body();
  // The child's side of a fork: closes its copies of the descriptors.
  void LetGoInChild() noexcept;
  friend void LetGoOfEveryRunInChild() noexcept;

  scan::Inputs inputs_;
  scan::EngineOptions options_;
  std::optional<catalog::Catalog> catalog_;
  std::vector<std::string> roots_;
  base::Descriptor names_;
  base::Descriptor records_;
  pid_t creator_;  // the process whose thread runs the scan
  std::unique_ptr<SocketSink> sink_;
  std::atomic<bool> stop_{false};
  scan::ScanControl control_;
  scan::ScanSummary summary_;
  std::string notice_;  // written by the engine thread before it ends
  std::thread thread_;
};

}  // namespace reelsift::python

#endif  // REELSIFT_PYTHON_SCAN_RUN_H_
