#ifndef REELSIFT_TESTS_SUPPORT_REFERENCE_PAYLOADS_H_
#define REELSIFT_TESTS_SUPPORT_REFERENCE_PAYLOADS_H_

// An independent reference for what a file's packet payloads are, read with
// libavformat's C API alone and none of the project's code, so tests can
// hold the project's readers against it.

#include <cstddef>
#include <string>
#include <vector>

namespace reelsift::testing {

// Every packet of a stream known when the packet is read, in the order
// av_read_frame returns them.
struct ReferencePackets {
  bool opened = false;              // the file opened and its streams were probed
  std::vector<size_t> sizes;        // one per packet; an empty payload is a 0
  std::vector<std::byte> payloads;  // the payloads concatenated
};

// Everything is empty (and `opened` false) when the file cannot be opened
// or probed.
ReferencePackets ReadReferencePackets(const std::string& path);

// The concatenated payloads alone: what the reader and `copy` hand out.
std::vector<std::byte> ReferencePayloads(const std::string& path);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_REFERENCE_PAYLOADS_H_
