#include "reelsift/cli/scan_command.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <optional>
#include <string>

#include "reelsift/base/out_of_memory.h"
#include "reelsift/catalog/catalog.h"
#include "reelsift/cli/console.h"
#include "reelsift/cli/process_log.h"
#include "reelsift/cli/scan_options.h"
#include "reelsift/cli/scan_output.h"
#include "reelsift/cli/scan_progress.h"
#include "reelsift/cli/scan_signals.h"
#include "reelsift/cli/scan_version.h"
#include "reelsift/cli/verdict_count.h"
#include "reelsift/scan/descriptor_budget.h"
#include "reelsift/scan/engine.h"
#include "reelsift/scan/inputs.h"

namespace reelsift::cli {
namespace {

void OutOfMemory() { base::DieOutOfMemory(); }

// A file that was not described, or with --verify one found truncated,
// damaged, unreadable or with changed media (1), is the files' doing; the
// scan's own failure (its catalog, workers, file list or output) is told
// apart.
constexpr int kInputFailed = 1;
constexpr int kScanFailed = 2;

int Finish(const scan::ScanSummary& summary, ProgressLine& progress,
           const VerdictCountingSink* verdicts = nullptr,
           stream::VerifyLevel level = stream::VerifyLevel::kNone) {
  progress.Clear();
  if (summary.Failure) Log(summary.Failure.Text());
  Log(SummaryText(summary.Tally, std::chrono::duration<double>(summary.Elapsed).count()));
  if (verdicts != nullptr && level != stream::VerifyLevel::kNone) {
    Log(VerdictSummaryText(verdicts->Tally(), stream::VerifyLevelName(level)));
  }
  if (summary.Stopped != 0) return 128 + summary.Stopped;
  if (summary.Failure) return kScanFailed;
  // As sha256sum -c and flac -t do: a check that found a fault fails.
  const bool faults =
      verdicts != nullptr && level != stream::VerifyLevel::kNone && verdicts->Tally().Faults();
  return summary.Tally.Done() == summary.Tally.described && !faults ? 0 : kInputFailed;
}

// The soft open-files limit is a default kept low for programs that wait
// with select(); the scan waits with ppoll and each worker costs it
// descriptors, so it takes what `jobs` workers need, up to the hard limit.
// The engine lowers the workers to what the limit then allows.
void RaiseOpenFilesLimit(unsigned jobs) {
  std::optional<scan::DescriptorRoom> room = scan::RoomForDescriptors();
  rlimit limit{};
  if (!room || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const uint64_t wanted = room->Open + room->Above + scan::DescriptorsForJobs(jobs);
  if (wanted <= limit.rlim_cur) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                       ? static_cast<rlim_t>(wanted)
                       : std::min(limit.rlim_max, static_cast<rlim_t>(wanted));
  // Refused, it stays as it was.
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int RunScan(std::span<const std::string_view> words) {
  // The parent's own allocations end the process as everywhere in
  // reelsift, not with an exception nothing catches.
  std::set_new_handler(OutOfMemory);
  base::Result<ScanOptions> parsed = ParseScanOptions(words);
  if (!parsed.ok()) {
    WriteOut(std::string(kScanUsage) + "\n");
    Log(parsed.error().Text());
    return 1;
  }
  ScanOptions& options = *parsed;
  if (options.Help || options.Version) {
    WriteOut(options.Help ? ScanHelpText() : ScanVersionText());
    return 0;
  }
  if (options.Jobs == 0) options.Jobs = UsableCpus();
  auto start = std::chrono::steady_clock::now();
  ProgressLine progress(start);

  ScanSignals signals;
  if (base::Error e = signals.Install()) {
    Log("Failed to set up signals: " + e.Text());
    return kScanFailed;
  }
  // Opening a FIFO list waits for its writer; a stop signal interrupts it.
  base::Result<scan::Inputs> inputs =
      scan::Inputs::Open(options.Paths, options.FilesFrom, options.NulSeparated ? '\0' : '\n',
                         {.Exclude = scan::RegularFileBehind(STDOUT_FILENO),
                          .Frames = options.Frames,
                          .Keyframes = options.Keyframes,
                          .FirstFrame = options.FirstFrame,
                          .Verify = options.Verify,
                          .DecodeThreads = options.DecodeThreads});
  if (int stop = ScanSignals::Stop(); stop != 0) {
    scan::ScanSummary stopped;
    stopped.Stopped = stop;
    stopped.Elapsed = std::chrono::steady_clock::now() - start;
    return Finish(stopped, progress);
  }
  if (!inputs.ok()) {
    Log("Failed to open the file list: " + inputs.error().Text());
    return kScanFailed;
  }
  if (base::Error e = signals.BlockOutsideWaits()) {
    Log("Failed to set up signals: " + e.Text());
    return kScanFailed;
  }

  std::optional<catalog::Catalog> kept;
  if (options.Catalog) {
    base::Result<catalog::Catalog> opened = catalog::Catalog::Open(*options.Catalog);
    if (!opened.ok()) {
      Log("Failed to open the catalog " + *options.Catalog + ": " + opened.error().Text());
      return kScanFailed;
    }
    kept.emplace(std::move(*opened));
  }

  ScanOutput output(progress);
  RaiseOpenFilesLimit(options.Jobs);
  scan::EngineOptions engine{.Jobs = options.Jobs,
                             .Timeout = std::chrono::milliseconds(options.TimeoutMs),
                             .MaxMemoryMiB = options.MaxMemoryMiB,
                             .WorkerProgram = {}};
  scan::ScanControl control{.WaitMask = signals.WaitMask(),
                            .StopRequested = &ScanSignals::Stop,
                            .Continued = &ScanSignals::Continued,
                            .Notice = [&progress](const std::string& text) {
                              progress.Clear();
                              Log("scan: --" + text);
                            }};
  VerdictCountingSink counted(output);
  scan::RecordSink& sink = options.Verify != stream::VerifyLevel::kNone
                               ? static_cast<scan::RecordSink&>(counted)
                               : static_cast<scan::RecordSink&>(output);
  if (kept) {
    catalog::CatalogScanOptions reuse{
        .Changes = options.Changes, .Accept = options.Accept, .Roots = options.Paths};
    return Finish(catalog::Scan(*kept, *inputs, reuse, engine, sink, control), progress, &counted,
                  options.Verify);
  }
  return Finish(scan::Run(*inputs, engine, sink, control), progress, &counted, options.Verify);
}

}  // namespace reelsift::cli
