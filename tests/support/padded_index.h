#ifndef REELSIFT_TESTS_SUPPORT_PADDED_INDEX_H_
#define REELSIFT_TESTS_SUPPORT_PADDED_INDEX_H_

// The fixtures are smaller than the demuxer's I/O buffer, so reading them
// never makes it ask a source to seek. This makes one that does.

#include <cstddef>
#include <vector>

namespace reelsift::testing {

// h264_aac.mp4 (index at the end) with a 'free' box of `padding` bytes put
// in front of its index ('moov'): the demuxer must seek over it to the
// index, then back to the media data. Sample offsets point before the
// padding, so they stay right, and the packets are those of the fixture.
std::vector<std::byte> Mp4PaddedBeforeIndex(size_t padding);

}  // namespace reelsift::testing

#endif  // REELSIFT_TESTS_SUPPORT_PADDED_INDEX_H_
