#ifndef REELSIFT_CATALOG_MEDIA_CHANGE_H_
#define REELSIFT_CATALOG_MEDIA_CHANGE_H_

#include <string_view>

namespace reelsift::catalog {

// What changed between two records of a file whose size and times did not.
enum class MediaChange {
  kNone,
  kPayload,  // the media's hash differs: the coded media changed (bit rot)
  kTags,     // the same media, but the rest of the description differs
  kUnknown,  // a record without a media hash: nothing to compare
};

// Compares the records' "verify.payload_xxh3_128", then the records without
// their "verify", "bytes_read" and "diagnostics" (which the reading, not
// the file, decides) and without the streams' "frames".
[[nodiscard]] MediaChange CompareRecords(std::string_view kept, std::string_view fresh);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_MEDIA_CHANGE_H_
