#ifndef REELSIFT_STREAM_SCAN_RECORD_H_
#define REELSIFT_STREAM_SCAN_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/stream/probe.h"

namespace reelsift::scan {

// The version of the record contract (docs/scan-record.schema.json, whose
// "$id" ends in it), written in every record as "schema_version". It grows
// when a key is added or its meaning changes.
inline constexpr int kScanRecordSchemaVersion = 5;

// Where describing an input failed.
enum class FailureStage {
  kOpen,     // FFmpeg could not open it
  kProbe,    // FFmpeg opened it but could not read its stream information
  kTimeout,  // no result within the time allowed
  kCrash,    // the process describing it ended
  kMemory,   // it needed more memory than allowed
  kWalk,     // it could not be looked up or listed
};

// The stage's name in a record: "open", "probe", "timeout", "crash",
// "memory" or "walk".
std::string_view StageName(FailureStage stage) noexcept;

// Why an input has no description.
struct ScanFailure {
  FailureStage Stage = FailureStage::kProbe;
  // FFmpeg's status (negative), when FFmpeg reported the failure.
  std::optional<int64_t> Code;
  // FFmpeg's own text for Code (av_strerror), or the system's for the rest.
  std::string Message;

  friend bool operator==(const ScanFailure&, const ScanFailure&) = default;
};

// What a scan says of one input: its description or its failure, never both.
struct ScanRecord {
  std::string Path;              // the bytes as given; need not be valid UTF-8
  std::optional<uint64_t> Size;  // bytes, for a local file
  // A record made without an outcome says so as a probe failure.
  std::variant<ScanFailure, stream::Probe> Outcome =
      ScanFailure{FailureStage::kProbe, std::nullopt, "no description"};
  // FFmpeg's diagnostics of warning level and worse, as logged; bounded by
  // whoever collects them.
  std::vector<std::string> Diagnostics;
  // With a Failure: the bytes FFmpeg read from the input before it failed
  // (ProbeInput's bytes_read). None when nothing was opened, and for the
  // failures the engine makes (timeout, crash, memory), which no probe is
  // left to tell. A description carries its own (Probe::BytesRead).
  std::optional<int64_t> FailureBytesRead;
  // With a verify level: the input's integrity, for a failure too.
  std::optional<stream::Integrity> Verify;
  // With a verify level, for a failure no check reached (the engine's own:
  // a timeout, a crash, a memory or walk failure): the level asked for. The
  // record's "verify" then says "unchecked" and why.
  std::optional<stream::VerifyLevel> VerifyUnchecked;
  // The optional pass ("first_frame") that crashed the worker describing
  // this input before; this record was made without it.
  std::optional<std::string> CrashedPass;

  [[nodiscard]] const stream::Probe* Description() const noexcept {
    return std::get_if<stream::Probe>(&Outcome);
  }
  [[nodiscard]] const ScanFailure* Failure() const noexcept {
    return std::get_if<ScanFailure>(&Outcome);
  }
};

// The failure of ProbeInput as a scan failure: Op "OpenInput" is stage
// kOpen, "FindStreamInfo" is kProbe, and FFmpeg's AVERROR(ENOMEM) in either
// is kMemory; Code is FFmpeg's status and Message its av_strerror text. An
// error that is not FFmpeg's is stage kProbe with the error's text and no
// code.
ScanFailure ScanFailureFromProbeError(const base::Error& err);

// Puts a probe's outcome in `record`: its description, or its failure with
// the bytes read before it.
void SetProbeOutcome(ScanRecord& record, base::Result<stream::Probe> probe,
                     std::optional<int64_t> bytes_read);

// The record as one JSON object on one line, with its line feed. Always
// valid JSON and UTF-8: text that is not valid UTF-8 is written with
// replacement characters, and a path that is not valid UTF-8 also carries
// its exact bytes in base64 ("path_base64").
std::string ScanRecordJsonLine(const ScanRecord& record);

// What a scan that reports only changes says of a path that is no longer
// an input, or of an input that is a known file under a new path.
enum class PathChange {
  kRemoved,
  kMoved,
  kPayloadChanged,  // the media's hash changed under unchanged size and times
  kVerdictChanged,  // the same media, but the verdict or its evidence changed
  kTagsChanged,     // the same media and verdict, the rest of the description changed
};

// The change record as one JSON line, with its line feed: "path", "change"
// ("removed", "moved", "payload-changed", "verdict-changed" or
// "tags-changed"), for a move "moved_from", and the exact bytes in base64
// of a path that is not valid UTF-8 ("path_base64", "moved_from_base64").
std::string ChangeRecordJsonLine(std::string_view path, PathChange change,
                                 std::string_view moved_from = {});

}  // namespace reelsift::scan

#endif  // REELSIFT_STREAM_SCAN_RECORD_H_
