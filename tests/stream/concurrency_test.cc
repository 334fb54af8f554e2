// One reader shared by several threads: every byte reaches exactly one of
// them, and Close and MediaInfo may arrive in the middle of reads. Meant to
// run under the TSan build too.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/stream/options.h"
#include "reelsift/stream/reader.h"
#include "tests/stream/reader_harness.h"
#include "tests/support/fixture_path.h"
#include "tests/support/reference_payloads.h"

namespace reelsift::stream {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::ReferencePayloads;

// How many times each byte value occurs: with the total, a record of "these
// bytes" that does not depend on the order in which threads got them.
using Histogram = std::array<uint64_t, 256>;

Histogram HistogramOf(const std::vector<std::byte>& bytes) {
  Histogram h{};
  for (std::byte b : bytes) ++h[std::to_integer<size_t>(b)];
  return h;
}

std::unique_ptr<StreamReader> Open(const std::string& file) {
  TranscodeOptions opts;
  opts.InputURL = FixturePath(file);
  auto reader = NewStreamReader(opts);
  // ASSERT_TRUE returns without a value and cannot be used in a function with a result. A failure
  // is recorded here and the caller stops on the null pointer.
  EXPECT_TRUE(reader.ok()) << reader.error().Text();
  return reader.ok() ? std::move(*reader) : nullptr;
}

// What one thread received.
struct Share {
  // Each thread writes to its own Share and the test reads it only after join, so the plain fields
  // need no lock.
  Histogram histogram{};
  uint64_t bytes = 0;
  uint64_t sum = 0;
  base::Error end;
  bool contract_ok = true;
};

void ReadUntilError(StreamReader& reader, size_t chunk, std::latch& start, Share& share,
                    std::atomic<uint64_t>* progress = nullptr) {
  std::vector<std::byte> buf(chunk);
  // Waits until all parties have arrived, so that the reads overlap instead of the first thread
  // finishing the file alone.
  start.arrive_and_wait();
  for (;;) {
    base::ReadResult r = reader.Read(buf);
    // A read must return between 0 and chunk bytes, and an error must come without bytes. It is
    // only noted here, and checked on the test's own thread after join.
    if (r.count < 0 || static_cast<size_t>(r.count) > chunk || (r.count > 0 && r.error)) {
      share.contract_ok = false;
    }
    for (int64_t i = 0; i < r.count; ++i) {
      const auto v = std::to_integer<size_t>(buf[i]);
      ++share.histogram[v];
      share.sum += v;
    }
    share.bytes += static_cast<uint64_t>(r.count);
    if (progress) *progress += static_cast<uint64_t>(r.count);
    if (r.error) {
      share.end = r.error;
      return;
    }
  }
}

TEST(ConcurrencyTest, ThreadsTogetherGetEveryByteOnce) {
  constexpr int kThreads = 8;
  for (const char* file : {"mjpeg.avi", "three_streams.mkv", "mpeg2_mp2.ts"}) {
    SCOPED_TRACE(file);
    const std::vector<std::byte> dump = ReferencePayloads(FixturePath(file));
    ASSERT_FALSE(dump.empty());
    auto reader = Open(file);
    ASSERT_NE(reader, nullptr);

    // Sized before the threads start: they hold references to its elements, which growing the
    // vector would invalidate.
    std::vector<Share> shares(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Small buffers of different sizes, so packets are split among threads.
      const size_t chunk = 1 + (static_cast<size_t>(t) * 5) % 13;
      // The formula gives 1, 6, 11, 3, 8, 13, 5 and 10 bytes for threads 0 to 7, all different.
      threads.emplace_back(
          [&, t, chunk] { ReadUntilError(*reader, chunk, start, shares[static_cast<size_t>(t)]); });
    }
    for (std::thread& th : threads) th.join();

    Histogram got{};
    uint64_t bytes = 0;
    uint64_t sum = 0;
    for (const Share& s : shares) {
      EXPECT_EQ(s.end, base::ErrEOF) << s.end.Text();  // each one sees the end
      EXPECT_TRUE(s.contract_ok);
      for (size_t v = 0; v < got.size(); ++v) got[v] += s.histogram[v];
      bytes += s.bytes;
      sum += s.sum;
    }
    // The total catches lost or repeated bytes; the histogram below also catches a wrong byte in
    // place of a right one. Neither depends on which thread got what.
    EXPECT_EQ(bytes, dump.size());
    EXPECT_EQ(sum, test::ByteSum(dump));
    EXPECT_EQ(got, HistogramOf(dump));
    EXPECT_FALSE(reader->Close());
  }
}

TEST(ConcurrencyTest, CloseAndMediaInfoDuringReads) {
  constexpr int kReaders = 4;
  constexpr int kInfoThreads = 2;
  const std::vector<std::byte> dump = ReferencePayloads(FixturePath("mjpeg.avi"));
  const Histogram whole = HistogramOf(dump);
  auto reader = Open("mjpeg.avi");
  ASSERT_NE(reader, nullptr);
  auto info = reader->MediaInfo();
  ASSERT_TRUE(info.ok());
  // Holding this pointer keeps the object alive, so a later result with an equal pointer is the
  // same object and not a new one at a reused address.
  const std::shared_ptr<const MediaInfo> first = *info;

  std::vector<Share> shares(kReaders);
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> closed{false};
  std::atomic<int> other_info{0};
  std::atomic<int> finished{0};
  // The extra one is the test's own thread, which arrives below. The count must equal the number
  // of arrivals, or the waiting threads never start.
  std::latch start(kReaders + kInfoThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&, t] {
      ReadUntilError(*reader, 3 + static_cast<size_t>(t), start, shares[static_cast<size_t>(t)],
                     &progress);
      // Lets the loop before Close end when every reader has stopped early; waiting for progress
      // alone could then spin forever.
      ++finished;
    });
  }
  for (int t = 0; t < kInfoThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      while (!closed.load()) {
        auto got = reader->MediaInfo();
        if (!got.ok() || *got != first) ++other_info;
      }
      // The loop ends only once closed is set, which happens after Close has returned. This call
      // therefore checks that a closed reader still gives the same info.
      auto got = reader->MediaInfo();
      if (!got.ok() || *got != first) ++other_info;
    });
  }
  start.arrive_and_wait();
  // Close once about a third of the bytes are out.
  while (progress.load() < dump.size() / 3 && finished.load() < kReaders) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(reader->Close());
  closed = true;
  for (std::thread& th : threads) th.join();

  EXPECT_EQ(other_info.load(), 0);
  uint64_t bytes = 0;
  Histogram got{};
  for (const Share& s : shares) {
    // Either end is right: a reader may reach the end of the file before Close takes effect.
    EXPECT_TRUE(s.end == ErrStreamClosed || s.end == base::ErrEOF) << s.end.Text();
    EXPECT_TRUE(s.contract_ok);
    for (size_t v = 0; v < got.size(); ++v) got[v] += s.histogram[v];
    bytes += s.bytes;
  }
  // Nothing was handed out twice.
  EXPECT_GE(bytes, dump.size() / 3);
  // Close may leave bytes unread, so the counts have only an upper bound: the total here, and each
  // byte value below against the whole dump.
  EXPECT_LE(bytes, dump.size());
  for (size_t v = 0; v < got.size(); ++v) EXPECT_LE(got[v], whole[v]) << "byte value " << v;
  // The buffer has room for bytes, so the error must come from the closed state and not from an
  // empty request.
  std::vector<std::byte> buf(8);
  EXPECT_EQ(reader->Read(buf).error, ErrStreamClosed);
}

}  // namespace
}  // namespace reelsift::stream
