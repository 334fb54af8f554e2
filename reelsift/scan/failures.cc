/*
 * Builds the failures the engine itself reports for an input, each a stage plus a text for the
 * record. A worker's end is sorted by its wait status: the two reserved exit codes first, then
 * signals, then other exits.
 */
#include "reelsift/scan/failures.h"

#include <sys/wait.h>

#include <cctype>
#include <cstring>

namespace reelsift::scan {
namespace {

// Seconds as given: "30 s", "0.5 s".
std::string SecondsText(int64_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (int64_t rest = ms % 1000; rest != 0) {
    // Adding 1000 keeps the leading zeros: 1050 ms leaves 50, "1050" gives "050", trimmed to "05"
    // for "1.05 s". The trimming stops in time because a non-zero rest has a non-zero digit.
    std::string digits = std::to_string(1000 + rest).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " s";
}

std::string LowerCase(std::string text) {
  // tolower is undefined for a negative char, hence the cast to unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

scan::ScanFailure TimeoutFailure(int64_t timeout_ms) {
  return {scan::FailureStage::kTimeout, std::nullopt,
          "no result within " + SecondsText(timeout_ms)};
}

scan::ScanFailure NameTooLongFailure() {
  // The system's words for a name no call would take either.
  return {scan::FailureStage::kWalk, std::nullopt, "file name too long"};
}

scan::ScanFailure UnreportedEndFailure() {
  return {scan::FailureStage::kCrash, std::nullopt,
          "worker ended while its launcher did not answer, so how is not known"};
}

scan::ScanFailure WorkerEndFailure(int wait_status, uint64_t max_memory_mib) {
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kWorkerOutOfMemoryExit) {
    return {scan::FailureStage::kMemory, std::nullopt,
            "out of memory: over the cap of " + std::to_string(max_memory_mib) + " MiB"};
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == kWorkerSetupExit) {
    return {scan::FailureStage::kCrash, std::nullopt,
            "worker could not set itself up (exit status " + std::to_string(kWorkerSetupExit) +
                "; its reason is on standard error)"};
  }
  if (WIFSIGNALED(wait_status)) {
    int sig = WTERMSIG(wait_status);
    // Null for a number without a description; the parentheses are then left out. Signal 11 gives
    // "signal 11 (segmentation fault)".
    const char* name = sigdescr_np(sig);
    return {scan::FailureStage::kCrash, std::nullopt,
            "worker ended by signal " + std::to_string(sig) +
                (name ? " (" + LowerCase(name) + ")" : std::string())};
  }
  // Status 0 lands here too: a clean exit in the middle of an input still counts as a crash.
  return {scan::FailureStage::kCrash, std::nullopt,
          "worker exited with status " + std::to_string(WEXITSTATUS(wait_status))};
}

}  // namespace reelsift::scan
