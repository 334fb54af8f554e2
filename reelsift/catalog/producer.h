#ifndef REELSIFT_CATALOG_PRODUCER_H_
#define REELSIFT_CATALOG_PRODUCER_H_

#include <string>

#include "reelsift/scan/protocol.h"

namespace reelsift::catalog {

// The task's options that change its record, as one text ("" for none):
// an option that changes records adds its word here, and records made
// without it are no longer served.
std::string RecordOptions(const scan::Task& task);

// What makes a record with `record_options`: this library's version and
// the FFmpeg libraries' versions as loaded, then the options. A record made
// by anything else is described again.
std::string ProducerText(const std::string& record_options);

}  // namespace reelsift::catalog

#endif  // REELSIFT_CATALOG_PRODUCER_H_
