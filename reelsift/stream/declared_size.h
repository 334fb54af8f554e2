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
  // Matroska/WebM segment's end, an ASF header's file size (WMA, WMV),
  // AIFF's FORM chunk (or its SSND chunk where that ends later), AU's
  // data offset and size, or
  // the end of the last ISO BMFF top-level box (the first one that reaches
  // past the file's end, if any). None for
  // other formats, and where the structure leaves its size open (a live
  // writer's unknown size, a box "to the end of the file").
  std::optional<int64_t> Declared;
  // ISO BMFF: bytes after the last whole top-level box that are no box (too
  // few for a box header, or no box type), in a file that holds its moov
  // and mdat: appended junk, not a cut.
  std::optional<int64_t> Trailing;
};

// Reads the top-level structure of the local file `path` (a few small reads).
// None when the file cannot be read.
[[nodiscard]] std::optional<DeclaredSize> ReadDeclaredSize(const std::string& path);

// Whether the local file `path` is framed whole by what its format itself
// declares: MPEG-TS, a whole number of 188-byte packets each starting with
// the sync byte; an uncompressed SWF, whose header's FileLength is its size;
// FLV, tags one after another whose sizes end at its last byte. False for
// other formats and for files that cannot be read.
[[nodiscard]] bool FramedWhole(const std::string& path);

// The bytes of the tags at the end of the local file `path`: an APEv2 tag
// (footer "APETAGEX"), an ID3v1 tag ("TAG", 128 bytes), or both; 0 for none.
[[nodiscard]] int64_t TrailingTagBytes(const std::string& path);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_DECLARED_SIZE_H_
