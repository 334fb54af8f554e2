#ifndef REELSIFT_SCAN_PROTOCOL_H_
#define REELSIFT_SCAN_PROTOCOL_H_

// The messages between the scan's parent process and its workers, over one
// stream socket per worker, each in a frame (reelsift/scan/frame.h). The
// worker says it is ready; then the parent sends a task, the worker answers
// with the input's JSON line, one task at a time.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reelsift/base/descriptor.h"
#include "reelsift/scan/frame.h"
#include "reelsift/scan/record.h"

namespace reelsift::scan {

// A worker's first frame, once it has set itself up: empty, unlike any
// answer.
inline constexpr std::string_view kReadyPayload{};

// The messages' version: changed with any message's layout, so that a tool
// and a worker program of different builds refuse each other.
inline constexpr int kProtocolVersion = 3;

// This build's identity as its launcher says it before any task, checked
// by the parent: "reelsift VERSION, protocol N".
[[nodiscard]] std::string BuildIdentity();

// One input for a worker to describe.
struct Task {
  std::string Path;
  bool LocalOnly = true;  // a path, not a URL: the demuxer may open files only
  std::optional<uint64_t> Size;
  bool Frames = false;     // the streams' exact frame facts too
  bool Keyframes = false;  // and each video stream's keyframe times (implies Frames)
  // The file the walk looked at, held open (O_PATH) from that moment so
  // that the worker reads it and not what the name leads to by then; none
  // for a URL. It travels beside the task's frame (SCM_RIGHTS), not in it;
  // shared, since a task a worker never started is handed out again.
  std::shared_ptr<const base::Descriptor> Source = nullptr;
  // The input's integrity too, at this level (implies Frames).
  stream::VerifyLevel Verify = stream::VerifyLevel::kNone;
  // With kDecode: each decoder's threads, 1 to 255.
  unsigned DecodeThreads = 1;
  // Each video stream's first frame decoded too.
  bool FirstFrame = false;
  // A worker crashed on this input with FirstFrame: described again
  // without it, the record says that pass crashed.
  bool FirstFrameCrashed = false;

  bool operator==(const Task&) const = default;
};

// A worker's answer: the record's JSON line and, for a failure, its stage,
// so the parent can count outcomes without reading the line.
struct Answer {
  std::optional<scan::FailureStage> Stage;  // none for a described input
  std::string Line;

  bool operator==(const Answer&) const = default;
};

// The payload says whether a descriptor goes with the task; DecodeTask
// takes it from `received` (in arrival order), and fails for a task that
// says so when none came.
std::string EncodeTask(const Task& task);
std::optional<Task> DecodeTask(std::string_view payload, std::deque<base::Descriptor>& received);
// A task that needs no descriptor.
std::optional<Task> DecodeTask(std::string_view payload);
std::string EncodeAnswer(const Answer& answer);
std::optional<Answer> DecodeAnswer(std::string_view payload);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_PROTOCOL_H_
