#ifndef REELSIFT_SCAN_FIRST_FRAME_JSON_H_
#define REELSIFT_SCAN_FIRST_FRAME_JSON_H_

#include "reelsift/scan/json_writer.h"
#include "reelsift/stream/first_frame.h"

namespace reelsift::scan {

// The stream's "first_frame" member: "decoded", then what the frame
// carries, each member left out when the frame does not.
void PutFirstFrame(JsonWriter& w, const stream::FirstFrameFacts& facts);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_FIRST_FRAME_JSON_H_
