#ifndef REELSIFT_CLI_SCAN_OPTIONS_H_
#define REELSIFT_CLI_SCAN_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/stream/integrity.h"
#include "reelsift/scan/limits.h"

namespace reelsift::cli {

// The usage line of `scan`, printed for a command line it cannot use.
inline constexpr std::string_view kScanUsage =
    "Usage: reelsift scan [--jobs N] [--timeout SECONDS] [--max-memory MIB] [--files-from FILE] "
    "[--frames] [--keyframes] [--first-frame] [--verify[=structure|payload|decode]] [--decode-threads N] "
    "[--catalog FILE [--changes] [--accept]] "
    "[-0] "
    "[--] "
    "PATH...";

// `scan --help`: the usage line, then every option with a line each.
std::string ScanHelpText();

// What `reelsift scan` was asked to do.
struct ScanOptions {
  // Worker processes; 0 until parsed means "the CPUs this process may use".
  unsigned Jobs = 0;
  // Wall-clock budget of one input, in milliseconds.
  int64_t TimeoutMs = 30'000;
  // What a worker may allocate beyond its idle size, in MiB.
  uint64_t MaxMemoryMiB = scan::kDefaultMaxMemoryMiB;
  // A file of further inputs ("-" for standard input), one per line or, with
  // NulSeparated, separated by NUL bytes.
  std::optional<std::string> FilesFrom;
  bool NulSeparated = false;
  // Each stream's exact frame facts.
  bool Frames = false;
  // And each video stream's keyframe times; implies Frames.
  bool Keyframes = false;
  // Each video stream's first frame decoded, for its side data.
  bool FirstFrame = false;
  // The input's integrity, checked at this level; implies Frames.
  stream::VerifyLevel Verify = stream::VerifyLevel::kNone;
  // With --verify=decode: each decoder's threads (files already run in
  // parallel, one a worker).
  unsigned DecodeThreads = 1;
  // The catalog file that keeps records between scans, and whether only
  // what changed since its last scan is printed.
  std::optional<std::string> Catalog;
  bool Changes = false;
  // With --catalog and --verify=payload: what a check finds changed in a
  // file whose size and modification time are as kept becomes its
  // reference (catalog::CatalogScanOptions::Accept).
  bool Accept = false;
  // --help or --version: print that and nothing else; the other words
  // are not looked at.
  bool Help = false;
  bool Version = false;
  // Inputs given as arguments, in order.
  std::vector<std::string> Paths;
};

// Parses the words after "scan"; a command line it cannot use fails with a
// base::TextError that says what is wrong. Options may come before, between or after
// the paths; "--" ends them. Both "--jobs 4" and "--jobs=4" are accepted.
// Needs at least one path or --files-from. Jobs stays 0 when not given.
// --help and --version, met before "--", end the parsing there.
[[nodiscard]] base::Result<ScanOptions> ParseScanOptions(std::span<const std::string_view> words);

// The number of CPUs this process may run on (its affinity mask), at least 1.
unsigned UsableCpus();

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_SCAN_OPTIONS_H_
