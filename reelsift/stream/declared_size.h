#ifndef REELSIFT_STREAM_DECLARED_SIZE_H_
#define REELSIFT_STREAM_DECLARED_SIZE_H_

#include <cstdint>
#include <optional>
#include <string>

namespace reelsift::stream {

// What a file's top-level structure says of its size.
struct DeclaredSize {
  int64_t FileSize = 0;
  // The bytes the structure declares: a RIFF chunk's size (WAV, AVI), the
  // Matroska/WebM segment's end, or the end of the last ISO BMFF top-level
  // box (the first one that reaches past the file's end, if any). None for
  // other formats, and where the structure leaves its size open (a live
  // writer's unknown size, a box "to the end of the file").
  std::optional<int64_t> Declared;
};

// Reads the top-level structure of the local file `path` (a few small reads).
// None when the file cannot be read.
[[nodiscard]] std::optional<DeclaredSize> ReadDeclaredSize(const std::string& path);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_DECLARED_SIZE_H_
