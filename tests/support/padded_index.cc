/*
 * Splices a filler box into a fixture's bytes by walking its top-level boxes, each led by a
 * four-byte big-endian size and a four-byte type, up to 'moov'.
 */
#include "tests/support/padded_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tests/support/file_contents.h"
#include "tests/support/fixture_path.h"

namespace reelsift::testing {

std::vector<std::byte> Mp4PaddedBeforeIndex(size_t padding) {
  std::vector<std::byte> data = ReadFileBytes(FixturePath("h264_aac.mp4"));
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | std::to_integer<uint32_t>(data[at + i]);
    return v;
  };
  size_t at = 0;
  while (at + 8 <= data.size() && std::memcmp(&data[at + 4], "moov", 4) != 0) at += u32(at);
  EXPECT_LT(at, data.size()) << "no index box";
  const auto size = static_cast<uint32_t>(padding);
  // The size field counts its own 8-byte header, so padding must be at least 8; 4096 is written as
  // 00 00 10 00.
  std::vector<std::byte> box(padding);
  for (size_t i = 0; i < 4; ++i) box[i] = std::byte(size >> (24 - 8 * i));
  std::memcpy(&box[4], "free", 4);
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), box.begin(), box.end());
  return data;
}

}  // namespace reelsift::testing
