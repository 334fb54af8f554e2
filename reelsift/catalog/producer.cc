/*
 * Builds the text that stands for how a record was made, from the task's options and the library
 * versions. ReuseFilter gets a producer number for this text and compares it with the kept
 * entry's, so the words and their order must stay stable.
 */
#include "reelsift/catalog/producer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace reelsift::catalog {
namespace {

std::string LibraryVersion(const char* name, unsigned version) {
  // The version is packed into one integer, a byte each for minor and micro: 0x010203 gives
  // "1.2.3".
  return std::string(name) + " " + std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

}  // namespace

std::string RecordOptions(const scan::Task& task) {
  std::string words;
  auto add = [&words](bool on, const char* word) {
    if (!on) return;
    if (!words.empty()) words += ' ';
    words += word;
  };
  add(task.Frames, "frames");
  add(task.Keyframes, "keyframes");
  add(task.FirstFrame, "first-frame");
  // Verify holds one level, so at most one of these three words is added, as in "frames
  // verify=payload".
  add(task.Verify == stream::VerifyLevel::kStructure, "verify=structure");
  add(task.Verify == stream::VerifyLevel::kPayload, "verify=payload");
  add(task.Verify == stream::VerifyLevel::kDecode, "verify=decode");
  return words;
}

std::string ProducerText(const std::string& record_options) {
  return "reelsift " REELSIFT_VERSION "; " + LibraryVersion("libavformat", avformat_version()) +
         "; " + LibraryVersion("libavcodec", avcodec_version()) + "; " +
         LibraryVersion("libavutil", avutil_version()) + "; options: " + record_options;
}

}  // namespace reelsift::catalog
