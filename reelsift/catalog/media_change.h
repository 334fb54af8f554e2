#ifndef REELSIFT_CATALOG_MEDIA_CHANGE_H_
#define REELSIFT_CATALOG_MEDIA_CHANGE_H_

#include <string>
#include <string_view>

#include "reelsift/scan/record.h"

namespace reelsift::catalog {

// What changed between the kept and a fresh record of the same path.
enum class MediaChange {
  kNone,
  kPayload,  // the media's hash differs: the coded media changed
  kVerdict,  // the same media, but the verdict or its evidence differs
  kTags,     // the same media and verdict, but the rest of the description differs
  kUnknown,  // a record without a media hash: nothing to compare
};

// Compares the records' "verify.payload_xxh3_128", then their verdicts and
// evidence, then the records without their "verify", "size", "bytes_read"
// and "diagnostics" (which the reading and the file's length, not the
// media, decide) and without the streams' "frames".
[[nodiscard]] MediaChange CompareRecords(std::string_view kept, std::string_view fresh);

// Whether the record's verdict is "intact".
[[nodiscard]] bool VerdictIntact(std::string_view record);

// The change record of a file read again for its hashes, with its line
// feed: the change record's keys, the fresh record's "verify", and "kept",
// the verdict and media hash the catalog holds as the file's reference.
[[nodiscard]] std::string CheckedChangeLine(std::string_view path, scan::PathChange change,
                                            std::string_view kept, std::string_view fresh);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_MEDIA_CHANGE_H_
