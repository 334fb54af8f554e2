#ifndef REELSIFT_SCAN_FRAME_H_
#define REELSIFT_SCAN_FRAME_H_

// The framing of every message between the scan's parent and its workers,
// in both directions: the payload's length as 4 bytes little-endian, then
// the payload. Both sides write with Frame and read with TakeFrame.

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "reelsift/base/descriptor.h"

namespace reelsift::scan {

// No frame is larger: the receiver takes a longer one for a broken stream
// rather than buffer it. A worker's answer carries at most a few hundred
// streams' description and a bounded set of diagnostics; one that would be
// larger is sent as an error record instead.
inline constexpr size_t kMaxFramePayload = size_t{64} << 20;

// `payload` framed: length prefix, then the bytes. The payload must be at
// most kMaxFramePayload bytes.
std::string Frame(std::string_view payload);

// The first complete frame's payload at the start of `buffer`, removing it
// from the buffer; nothing when the frame is not complete yet. A length
// above kMaxFramePayload sets `broken`.
std::optional<std::string> TakeFrame(std::string& buffer, bool& broken);

// Blocking read of the next frame from `fd`, with `buffer` holding what was
// read beyond the previous frame (so several frames may arrive in one read).
// Nothing at the end of the stream, on a read error, or for a broken length
// (then `broken` is set).
std::optional<std::string> ReadFrame(int fd, std::string& buffer, bool& broken);

// As above, and the descriptors that came with the bytes read (SCM_RIGHTS)
// appended to `received` in the order they were sent, close-on-exec. A
// message whose descriptors did not all fit sets `broken`: the order of
// what follows could not be trusted.
std::optional<std::string> ReadFrame(int fd, std::string& buffer,
                                     std::deque<base::Descriptor>& received, bool& broken);

// One non-blocking send of `bytes` to the stream socket `fd`, with the
// descriptor `attached` going along with the first byte unless it is -1,
// never raising SIGPIPE; what send returns (-1 with errno, EAGAIN when the
// socket is full). The descriptor has gone once any byte has.
ssize_t SendWithDescriptor(int fd, std::string_view bytes, int attached);

// Writes `frame` whole to the stream socket `fd`, waiting as needed, never
// raising SIGPIPE. False when the peer is gone or the write fails.
[[nodiscard]] bool SendFrame(int fd, std::string_view frame);

}  // namespace reelsift::scan

#endif  // REELSIFT_SCAN_FRAME_H_
