#ifndef REELSIFT_TESTS_STREAM_READER_HARNESS_H_
#define REELSIFT_TESTS_STREAM_READER_HARNESS_H_

// Helpers of the stream-layer tests: a printable form of a media
// description, draining a reader, a wrapper that hides seeking, and an
// error of the tests' own.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "reelsift/base/byte_source.h"
#include "reelsift/base/error.h"
#include "reelsift/stream/media_info.h"
#include "reelsift/stream/reader.h"

namespace reelsift::stream::test {

// Every field of the description, one line per record, so two descriptions
// compare as texts and a mismatch shows as a readable diff.
std::string InfoText(const MediaInfo& info);

// What a reader handed out until its first error.
struct Drained {
  std::vector<std::byte> bytes;
  base::Error end;          // the error that stopped the loop
  int64_t reads = 0;        // calls to Read, the last one included
  size_t largest = 0;       // largest count of one call
  bool contract_ok = true;  // every count within [0, chunk]
};

// Reads `reader` with buffers of `chunk` bytes until it returns an error, or
// `max_reads` calls have been made (then `end` is success).
Drained Drain(base::ByteSource& reader, size_t chunk, int64_t max_reads = 1'000'000);

// Sum of all byte values: with the length, a check of "the same bytes" that
// does not depend on the order in which the chunks arrived.
uint64_t ByteSum(std::span<const std::byte> bytes);

// Forwards Read to another source and hides that it can seek: what a pipe
// looks like to the reader.
class ForwardOnly final : public base::ByteSource {
 public:
  explicit ForwardOnly(base::ByteSource& inner) : inner_(inner) {}
  base::ReadResult Read(std::span<std::byte> buf) override { return inner_.Read(buf); }

 private:
  base::ByteSource& inner_;
};

// A fixed error of the test's own, recognised by identity.
base::Error TestSourceError();

}  // namespace reelsift::stream::test

#endif  // REELSIFT_TESTS_STREAM_READER_HARNESS_H_
