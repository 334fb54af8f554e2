#ifndef REELSIFT_PYTHON_SCAN_RUN_H_
#define REELSIFT_PYTHON_SCAN_RUN_H_

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reelsift/base/result.h"
#include "reelsift/catalog/catalog.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"

namespace reelsift::python {

class SocketSink;

// What a scan asks of its inputs, beyond the engine's options.
struct ScanRunOptions {
  // Every input's frame facts; Keyframes implies Frames.
  bool Frames = false;
  bool Keyframes = false;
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
          int names_fd, int records_fd, std::unique_ptr<SocketSink> sink);
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;
  // Stops the scan and waits for its thread.
  ~ScanRun();

  // -1 once CloseNames() has run.
  int NamesFd() const noexcept { return names_fd_; }
  // Says that no more names come. Idempotent.
  void CloseNames() noexcept;
  // -1 once Stop() has run.
  int RecordsFd() const noexcept { return records_fd_; }

  // Stops the scan (its workers killed, no more records) and wakes the
  // engine's wait. Idempotent; any thread.
  void Stop() noexcept;

  // Waits for the engine thread to end and returns what it summed up.
  const scan::ScanSummary& Join();

 private:
  void Body();

  scan::Inputs inputs_;
  scan::EngineOptions options_;
  std::optional<catalog::Catalog> catalog_;
  std::vector<std::string> roots_;
  int names_fd_ = -1;
  int records_fd_ = -1;
  std::unique_ptr<SocketSink> sink_;
  std::atomic<bool> stop_{false};
  scan::ScanControl control_;
  scan::ScanSummary summary_;
  std::thread thread_;
};

}  // namespace reelsift::python

#endif  // REELSIFT_PYTHON_SCAN_RUN_H_
