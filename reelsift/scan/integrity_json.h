#ifndef REELSIFT_SCAN_INTEGRITY_JSON_H_
#define REELSIFT_SCAN_INTEGRITY_JSON_H_

#include "reelsift/scan/json_writer.h"
#include "reelsift/stream/integrity.h"

namespace reelsift::scan {

// The record's "verify" object.
void PutIntegrity(JsonWriter& w, const stream::Integrity& integrity);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_INTEGRITY_JSON_H_
