#ifndef REELSIFT_TESTS_SUPPORT_MEMORY_BYTE_SOURCE_H_
#define REELSIFT_TESTS_SUPPORT_MEMORY_BYTE_SOURCE_H_

// Bytes in memory handed out as a byte source, with the ways a real source
// behaves chosen by the test: whether and how it seeks, short reads, the
// end arriving together with the last bytes, and a failure at an offset.
// Every call is counted, so a test can tell whether and how it was used.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"
#include "reelsift/base/result.h"

namespace reelsift::testing {

enum class SeekPolicy {
  // CanSeek() is false; Seek and Size answer as a plain ByteSource does.
  kNone,
  // Any position from 0 to the size; beyond the end is an error.
  kWithinData,
  // As a regular file: any position from 0 on; reads past the end give EOF.
  kPastEnd,
};

// What happens once the failure offset of FailAt has been reached.
enum class FailurePolicy {
  kSticky,  // every read from then on fails
  kOnce,    // one read fails; later ones go on with the following bytes, as a
            // flaky connection might, so a caller that reads on gets spliced data
};

class MemoryByteSource final : public base::ByteSource {
 public:
  struct Options {
    SeekPolicy seek = SeekPolicy::kNone;
    std::string name{};  // Name(); empty: nameless
    // The most one Read hands out, to make the caller ask more often.
    size_t max_read = std::numeric_limits<size_t>::max();
    // The read that hands out the last bytes (before the end or the failure
    // offset) carries ErrEOF or the failure along with them.
    bool end_with_last_bytes = false;
  };

  // Owns `data`.
  MemoryByteSource(std::vector<std::byte> data, Options options);
  // Reads `data`, which must outlive this source.
  MemoryByteSource(std::span<const std::byte> data, Options options);

  base::ReadResult Read(std::span<std::byte> buf) override;
  bool CanSeek() const noexcept override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<int64_t> Size() override;
  std::string_view Name() const noexcept override;

  // Reads fail with `err` once `offset` bytes have been handed out in all (a
  // read that would cross it stops there first).
  void FailAt(size_t offset, base::Error err, FailurePolicy policy = FailurePolicy::kSticky);
  void LimitReadSize(size_t n) { options_.max_read = n; }

  // Calls of Read; of Seek; of CanSeek, Name and Size; of Size alone.
  int64_t calls() const noexcept { return calls_.load(); }
  int64_t seeks() const noexcept { return seeks_.load(); }
  int64_t queries() const noexcept { return queries_.load(); }
  int64_t size_queries() const noexcept { return size_queries_.load(); }
  // Whether a read has returned the failure of FailAt; calls of Read after that.
  bool failed() const noexcept { return failures_.load() > 0; }
  int64_t reads_after_failure() const noexcept { return reads_after_failure_.load(); }

 private:
  base::ReadResult Fail(int64_t count);

  std::vector<std::byte> owned_;
  std::span<const std::byte> data_;
  Options options_;
  size_t pos_ = 0;
  size_t delivered_ = 0;
  std::optional<size_t> fail_at_;
  base::Error failure_;
  FailurePolicy failure_policy_ = FailurePolicy::kSticky;
  std::atomic<int64_t> failures_{0};
  std::atomic<int64_t> reads_after_failure_{0};
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> seeks_{0};
  mutable std::atomic<int64_t> queries_{0};
  std::atomic<int64_t> size_queries_{0};
};

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_MEMORY_BYTE_SOURCE_H_
