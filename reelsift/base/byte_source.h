#ifndef REELSIFT_BASE_BYTE_SOURCE_H_
#define REELSIFT_BASE_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "reelsift/base/error.h"
#include "reelsift/base/result.h"

namespace reelsift::base {

// Outcome of one read: `count` bytes were placed at the start of the buffer.
// A source may return bytes and an error together; the stream reader never
// does (a positive count always comes with success).
struct [[nodiscard]] ReadResult {
  int64_t count = 0;
  Error error;
};

enum class Whence { kSet, kCurrent, kEnd };

// Something that yields bytes on request. `Read` fills at most `buf.size()`
// bytes and reports `ErrEOF` once no more will come. A source may also be
// able to seek and to tell its size, and may have a name (a path) that helps
// a demuxer guess the format; the defaults describe a nameless forward-only
// stream. Implementations need not be thread-safe: the stream reader calls
// its source from one thread at a time.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  virtual ReadResult Read(std::span<std::byte> buf) = 0;

  // Whether Seek and Size work. Asked once, before the first read.
  virtual bool CanSeek() const noexcept { return false; }

  // Moves the read position; returns the new position from the start.
  virtual Result<int64_t> Seek(int64_t offset, Whence whence);

  // Total length in bytes.
  virtual Result<int64_t> Size();

  // A name for the source, such as its path; empty when it has none.
  virtual std::string_view Name() const noexcept { return {}; }

 protected:
  // A source that owns what it reads moves as a whole (File); through this
  // interface none is copied or moved, so none is sliced.
  ByteSource(ByteSource&&) = default;
  ByteSource& operator=(ByteSource&&) = default;
};

}  // namespace reelsift::base

#endif  // REELSIFT_BASE_BYTE_SOURCE_H_
