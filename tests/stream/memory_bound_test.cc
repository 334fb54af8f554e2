// The reader holds at most the unread rest of one packet: what it keeps
// while reading is bounded by the largest packet payload, not by the input.
//
// This binary replaces the global operator new and delete to count the
// bytes the C++ heap holds, and its high-water mark. The reader keeps its
// payloads in C++ storage; FFmpeg's own buffers (av_malloc) are not counted,
// and do not need to be: the reader frees every packet before Read returns.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "reelsift/base/error.h"
#include "reelsift/stream/options.h"
#include "reelsift/stream/reader.h"
#include "tests/stream/reader_harness.h"
#include "tests/support/fixture_path.h"
#include "tests/support/reference_payloads.h"

namespace {

std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

// Each block carries its size in front of it, in a slot that keeps the
// alignment of the default operator new.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t n) noexcept {
  void* raw = std::malloc(n + kHeader);
  if (!raw) return nullptr;
  *static_cast<size_t*>(raw) = n;
  const int64_t live = g_live += static_cast<int64_t>(n);
  int64_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
  return static_cast<char*>(raw) + kHeader;
}

void Release(void* p) noexcept {
  if (!p) return;
  void* raw = static_cast<char*>(p) - kHeader;
  g_live -= static_cast<int64_t>(*static_cast<size_t*>(raw));
  std::free(raw);
}

void* AllocateOrThrow(size_t n) {
  void* p = Allocate(n);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form without an alignment argument, so that no block crosses from
// this allocator to another one. The aligned forms keep their own pairing.
void* operator new(size_t n) { return AllocateOrThrow(n); }
void* operator new[](size_t n) { return AllocateOrThrow(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace reelsift::stream {
namespace {

using ::reelsift::testing::FixturePath;
using ::reelsift::testing::ReadReferencePackets;
using ::reelsift::testing::ReferencePayloads;

TEST(MemoryBoundTest, CountingWorks) {
  const int64_t before = g_live.load();
  auto* block = new std::vector<char>(100000);
  EXPECT_GE(g_live.load() - before, 100000);
  delete block;
  EXPECT_EQ(g_live.load(), before);
}

TEST(MemoryBoundTest, ReaderHoldsAtMostAboutOnePacket) {
  for (const char* file : {"mjpeg.avi", "mpeg2_mp2.ts", "h264_aac.mp4", "three_streams.mkv"}) {
    const std::vector<size_t> packets = ReadReferencePackets(FixturePath(file)).sizes;
    ASSERT_FALSE(packets.empty()) << file;
    const auto largest = static_cast<int64_t>(*std::max_element(packets.begin(), packets.end()));
    const auto total = static_cast<int64_t>(ReferencePayloads(FixturePath(file)).size());
    for (size_t chunk : {size_t{1}, size_t{32768}}) {
      SCOPED_TRACE(::testing::Message() << file << ", buffer of " << chunk);
      TranscodeOptions opts;
      opts.InputURL = FixturePath(file);
      auto reader = NewStreamReader(opts);
      ASSERT_TRUE(reader.ok()) << reader.error().Text();
      std::vector<std::byte> buf(chunk);

      // Nothing in the loop allocates but the reader.
      const int64_t start = g_live.load();
      g_peak = start;
      int64_t bytes = 0;
      base::Error end;
      for (;;) {
        base::ReadResult r = (*reader)->Read(buf);
        bytes += r.count;
        if (r.error) {
          end = r.error;
          break;
        }
      }
      const int64_t peak = g_peak.load() - start;
      const int64_t kept = g_live.load() - start;

      EXPECT_EQ(end, base::ErrEOF);
      EXPECT_EQ(bytes, total);
      // Growing its storage, the reader briefly holds the old and the new
      // block: less than two payloads. A little more is allowed for the
      // end-of-input error record.
      EXPECT_LT(peak, 2 * largest + 512)
          << "largest packet " << largest << ", all payloads " << total;
      EXPECT_LE(kept, largest + 512);
      // The bound means something only if the input is larger.
      EXPECT_GT(total, 2 * largest + 512);
    }
  }
}

}  // namespace
}  // namespace reelsift::stream
