#include "reelsift/scan/protocol.h"

#include <algorithm>
#include <string>

#include "reelsift/scan/limits.h"

#ifndef REELSIFT_VERSION
#error "REELSIFT_VERSION must name the project's version"
#endif

namespace reelsift::scan {

std::string BuildIdentity() {
  return "reelsift " REELSIFT_VERSION ", protocol " + std::to_string(kProtocolVersion);
}
namespace {

enum : unsigned char {
  kLocalOnly = 1,
  kHasSize = 2,
  kFrames = 4,
  kKeyframes = 8,
  kHasSource = 16,
};
// The verify level, in two bits from this one up.
constexpr int kVerifyShift = 5;
constexpr unsigned char kVerifyMask = 3 << kVerifyShift;
// Two bytes follow the size: the decoder threads, then more flags.
constexpr unsigned char kHasExtension = 128;
enum : unsigned char {
  kFirstFrame = 1,
  kFirstFrameCrashed = 2,
};

// Lowest byte first on any host: 258 in 8 bytes is 2, 1 and six zeros.
void PutLittleEndian(std::string& out, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// `in` must hold at least `bytes` bytes. The cast to unsigned char matters where char is signed: a
// byte of 0x80 or more would otherwise be negative.
uint64_t GetLittleEndian(std::string_view in, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    value |= uint64_t{static_cast<unsigned char>(in[i])} << (8 * i);
  }
  return value;
}

}  // namespace

// Task payload: flags (1 byte), size (8 bytes, 0 without kHasSize), with
// kHasExtension the decoder threads (1 byte) and the extension's flags (1
// byte), path.
std::string EncodeTask(const Task& task) {
  std::string out;
  const unsigned char more =
      (task.FirstFrame ? kFirstFrame : 0) | (task.FirstFrameCrashed ? kFirstFrameCrashed : 0);
  const bool extension = task.DecodeThreads != 1 || more != 0;
  unsigned char flags = (task.LocalOnly ? kLocalOnly : 0) | (task.Size ? kHasSize : 0) |
                        (task.Frames ? kFrames : 0) | (task.Keyframes ? kKeyframes : 0) |
                        (task.Source ? kHasSource : 0) |
                        ((static_cast<unsigned>(task.Verify) << kVerifyShift) & kVerifyMask) |
                        (extension ? kHasExtension : 0);
  out += static_cast<char>(flags);
  PutLittleEndian(out, task.Size.value_or(0), 8);
  if (extension) {
    out += static_cast<char>(std::clamp(task.DecodeThreads, 1u, kMaxDecodeThreads));
    out += static_cast<char>(more);
  }
  out += task.Path;
  return out;
}

std::optional<Task> DecodeTask(std::string_view payload, std::deque<base::Descriptor>& received) {
  if (payload.size() < 9) return std::nullopt;
  auto flags = static_cast<unsigned char>(payload[0]);
  Task task;
  if (flags & kHasSource) {
    if (received.empty()) return std::nullopt;
    task.Source = std::make_shared<const base::Descriptor>(std::move(received.front()));
    received.pop_front();
  }
  task.LocalOnly = (flags & kLocalOnly) != 0;
  task.Frames = (flags & kFrames) != 0;
  task.Keyframes = (flags & kKeyframes) != 0;
  const unsigned level = (flags & kVerifyMask) >> kVerifyShift;
  task.Verify = static_cast<stream::VerifyLevel>(level);
  if (flags & kHasSize) task.Size = GetLittleEndian(payload.substr(1), 8);
  size_t path_at = 9;
  if (flags & kHasExtension) {
    if (payload.size() < 11) return std::nullopt;
    task.DecodeThreads = static_cast<unsigned char>(payload[9]);
    if (task.DecodeThreads == 0) return std::nullopt;
    const auto more = static_cast<unsigned char>(payload[10]);
    if ((more & ~(kFirstFrame | kFirstFrameCrashed)) != 0) return std::nullopt;
    task.FirstFrame = (more & kFirstFrame) != 0;
    task.FirstFrameCrashed = (more & kFirstFrameCrashed) != 0;
    path_at = 11;
  }
  task.Path = std::string(payload.substr(path_at));
  return task;
}

std::optional<Task> DecodeTask(std::string_view payload) {
  std::deque<base::Descriptor> none;
  return DecodeTask(payload, none);
}

// Answer payload: the stage (1 byte: 0 for none, else the stage + 1), then
// the line.
std::string EncodeAnswer(const Answer& answer) {
  std::string out;
  out += static_cast<char>(answer.Stage ? static_cast<int>(*answer.Stage) + 1 : 0);
  out += answer.Line;
  return out;
}

std::optional<Answer> DecodeAnswer(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  auto code = static_cast<unsigned char>(payload[0]);
  // kWalk has to remain the highest stage: one with a greater value would be encoded but refused
  // here.
  if (code > static_cast<int>(scan::FailureStage::kWalk) + 1) return std::nullopt;
  Answer answer;
  if (code != 0) answer.Stage = static_cast<scan::FailureStage>(code - 1);
  answer.Line = std::string(payload.substr(1));
  return answer;
}

}  // namespace reelsift::scan
