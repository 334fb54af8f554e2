/*
 * Serves reads from memory and can stage short reads, a failure at a chosen offset, an end
 * reported with the last bytes, and limited seeking. FailAt arms a failure that Read raises
 * through Fail. Seek moves pos_, but the failure is measured against delivered_, the total Read
 * has handed out, so seeking back does not postpone it.
 */
#include "tests/support/memory_byte_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace reelsift::testing {
namespace {

constinit const base::FixedError kSeekOutOfRange{"memory source: seek out of range"};

}  // namespace

MemoryByteSource::MemoryByteSource(std::vector<std::byte> data, Options options)
    : owned_(std::move(data)), data_(owned_), options_(std::move(options)) {}

// Reads the caller's own bytes, which must outlive the source.
MemoryByteSource::MemoryByteSource(std::span<const std::byte> data, Options options)
    : data_(data), options_(std::move(options)) {}

void MemoryByteSource::FailAt(size_t offset, base::Error err, FailurePolicy policy) {
  fail_at_ = offset;
  failure_ = std::move(err);
  failure_policy_ = policy;
}

base::ReadResult MemoryByteSource::Fail(int64_t count) {
  ++failures_;
  // Disarmed under kOnce, so later reads carry on; otherwise the failure repeats.
  if (failure_policy_ == FailurePolicy::kOnce) fail_at_.reset();
  return {count, failure_};
}

base::ReadResult MemoryByteSource::Read(std::span<std::byte> buf) {
  ++calls_;
  if (failed()) ++reads_after_failure_;
  const bool failing = fail_at_.has_value();
  // Tested before the empty buffer, so a failure that is due shows even on an empty read.
  if (failing && delivered_ >= *fail_at_) return Fail(0);
  if (buf.empty()) return {};
  // Seek may have left pos_ past the end, where the subtraction would wrap.
  const size_t available = pos_ < data_.size() ? data_.size() - pos_ : 0;
  size_t n = std::min({buf.size(), available, options_.max_read});
  // Bytes left before whatever comes next: the end, or the failure.
  size_t left = available;
  if (failing) {
    // Failing at 10 with 8 delivered, a 16-byte read is cut to at most 2.
    n = std::min(n, *fail_at_ - delivered_);
    left = std::min(left, *fail_at_ - delivered_);
  }
  if (n == 0) return {0, base::ErrEOF};
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  delivered_ += n;
  const auto count = static_cast<int64_t>(n);
  if (options_.end_with_last_bytes && n == left) {
    // Those last 2 bytes then carry the failure with them, and it wins over an end at the same
    // place.
    if (failing && delivered_ == *fail_at_) return Fail(count);
    if (!failing || pos_ == data_.size()) return {count, base::ErrEOF};
  }
  return {count, {}};
}

bool MemoryByteSource::CanSeek() const noexcept {
  ++queries_;
  return options_.seek != SeekPolicy::kNone;
}

base::Result<int64_t> MemoryByteSource::Seek(int64_t offset, base::Whence whence) {
  ++seeks_;
  if (options_.seek == SeekPolicy::kNone) return base::ByteSource::Seek(offset, whence);
  const auto size = static_cast<int64_t>(data_.size());
  const int64_t from = whence == base::Whence::kSet       ? 0
                       : whence == base::Whence::kCurrent ? static_cast<int64_t>(pos_)
                                                          : size;
  // from + offset, without overflowing.
  if (offset < -from || offset > std::numeric_limits<int64_t>::max() - from) {
    // From position 4, an offset of -5 would land at -1: refused, with pos_ unchanged.
    return base::Error(kSeekOutOfRange);
  }
  const int64_t target = from + offset;
  if (options_.seek == SeekPolicy::kWithinData && target > size) {
    return base::Error(kSeekOutOfRange);
  }
  pos_ = static_cast<size_t>(target);
  return target;
}

base::Result<int64_t> MemoryByteSource::Size() {
  ++queries_;
  ++size_queries_;
  if (options_.seek == SeekPolicy::kNone) return base::ByteSource::Size();
  return static_cast<int64_t>(data_.size());
}

std::string_view MemoryByteSource::Name() const noexcept {
  ++queries_;
  return options_.name;
}

}  // namespace reelsift::testing
