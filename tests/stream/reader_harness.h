#ifndef REELSIFT_TESTS_STREAM_READER_HARNESS_H_
#define REELSIFT_TESTS_STREAM_READER_HARNESS_H_

// Helpers shared by the stream-layer tests: a printable form of a media
// description, draining a reader, and byte sources with extra behaviour
// (hidden seeking, counted calls, failure after a given number of bytes).

#include <atomic>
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

// The payload size of every packet of `path` that the reader hands out (a
// packet of a known stream), in demux order, read with libavformat alone.
// Empty payloads are listed as 0. Empty when the file cannot be opened.
std::vector<size_t> PacketSizes(const std::string& path);

// The whole content of a file; empty when it cannot be read.
std::vector<std::byte> ReadFileBytes(const std::string& path);

// Bytes of a file (or a vector) handed out as a byte source. Seekable or not
// as asked; counts every call so tests can tell whether it was used at all.
// Optionally fails with `fail_error` once `fail_after` bytes have been given.
class MemorySource final : public base::ByteSource {
 public:
  MemorySource(std::vector<std::byte> data, bool seekable, std::string name = {});

  base::ReadResult Read(std::span<std::byte> buf) override;
  bool CanSeek() const noexcept override {
    ++queries_;
    return seekable_;
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Result<int64_t> Size() override;
  std::string_view Name() const noexcept override {
    ++queries_;
    return name_;
  }

  // From then on Read fails with `err` as soon as `offset` bytes have been
  // handed out (a read that would cross it stops there first).
  void FailAt(size_t offset, base::Error err);
  // Caps every read at `n` bytes, to make the demuxer ask more often.
  void LimitReadSize(size_t n) { max_read_ = n; }

  // Calls of Read; of Seek; of CanSeek, Name and Size.
  int64_t calls() const noexcept { return calls_.load(); }
  int64_t seeks() const noexcept { return seeks_.load(); }
  int64_t queries() const noexcept { return queries_.load(); }
  // Whether a read has returned the error of FailAt.
  bool failed() const noexcept { return failed_; }

 private:
  std::vector<std::byte> data_;
  bool seekable_;
  std::string name_;
  size_t pos_ = 0;
  size_t delivered_ = 0;
  size_t max_read_ = SIZE_MAX;
  bool fail_set_ = false;
  size_t fail_at_ = 0;
  base::Error fail_error_;
  bool failed_ = false;
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> seeks_{0};
  mutable std::atomic<int64_t> queries_{0};
};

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
