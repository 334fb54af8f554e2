#ifndef REELSIFT_SCAN_HEADER_FACTS_JSON_H_
#define REELSIFT_SCAN_HEADER_FACTS_JSON_H_

#include "reelsift/scan/json_writer.h"
#include "reelsift/stream/header_facts.h"

namespace reelsift::scan {

// The stream members of the header facts ("hdr_formats",
// "mastering_display", "content_light_level", "hdr10_plus", "dolby_vision",
// "commercial_name", "encoder", "encoder_settings"), each left out when
// unknown. Written inside the stream's object.
void PutHeaderFacts(JsonWriter& w, const stream::HeaderFacts& facts);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_HEADER_FACTS_JSON_H_
