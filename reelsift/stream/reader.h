#ifndef REELSIFT_STREAM_READER_H_
#define REELSIFT_STREAM_READER_H_

#include <memory>
#include <span>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"
#include "reelsift/base/result.h"
#include "reelsift/stream/media_info.h"
#include "reelsift/stream/options.h"

namespace reelsift::stream {

namespace detail {
inline constinit const base::FixedError kStreamClosed{"stream closed"};
}  // namespace detail

// Read after Close. Shared value, recognised by identity.
constinit inline const base::Error ErrStreamClosed{detail::kStreamClosed};

// An opened media input seen as a byte source: Read hands out the payloads of
// its packets in demux order, across all streams, with no container framing
// and no decoding. Every operation holds the reader's lock for its whole
// run, so one reader may be shared by several threads.
class StreamReader : public base::ByteSource {
 public:
  // Fills at most `buf.size()` bytes from the current packet's payload.
  // Reads one packet from the input only when everything before it has been
  // handed out, so a call never returns bytes of two packets and may return
  // (0, success) (an empty packet, an empty buffer). At the end of the input
  // returns base::ErrEOF, then again on every later call; ErrStreamClosed
  // after Close. Other failures (an FFmpegError, the byte source's own
  // error) leave the reader usable and lose no byte.
  base::ReadResult Read(std::span<std::byte> buf) override = 0;

  // The description built when the input was opened: the same object on
  // every call, before and after Close. Never fails today.
  virtual base::Result<std::shared_ptr<const stream::MediaInfo>> MediaInfo() = 0;

  // Releases the input (not the caller's byte source). Idempotent; never fails.
  virtual base::Error Close() = 0;
};

// Opens the input of `opts`: its InputURL when set, else its InputIO byte
// source. Probes the streams and builds the description. Fails with
// ErrNoInput when the options name no input, with the FFmpegError of the open
// or the probe, or with the byte source's own error when that caused it;
// nothing stays open on failure.
base::Result<std::unique_ptr<StreamReader>> NewStreamReader(TranscodeOptions opts);

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_READER_H_
