#ifndef REELSIFT_CLI_TIME_SPAN_TEXT_H_
#define REELSIFT_CLI_TIME_SPAN_TEXT_H_

#include <string>

#include "reelsift/stream/media_info.h"

namespace reelsift::cli {

// A time span as people read it: "0s", "999ns", "1.5µs", "23.219954ms",
// "10s", "1m30.5s", "1h0m0s", "-2.5s". Decimals are exact, trailing zeros
// dropped; hours are not folded into days.
std::string TimeSpanText(stream::TimeSpan span);

}  // namespace reelsift::cli

#endif  // REELSIFT_CLI_TIME_SPAN_TEXT_H_
