#ifndef REELSIFT_STREAM_UTF8_H_
#define REELSIFT_STREAM_UTF8_H_

#include <string_view>

namespace reelsift::stream {

// Whether `bytes` are well-formed UTF-8 as RFC 3629 defines it: no overlong
// forms, no surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no cut-off
// sequence. A zero byte is well-formed (U+0000).
bool IsValidUtf8(std::string_view bytes) noexcept;

}  // namespace reelsift::stream

#endif  // REELSIFT_STREAM_UTF8_H_
