#include "reelsift/cli/time_span_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace reelsift::cli {
namespace {

constexpr int64_t kNs = 1;
constexpr int64_t kUs = 1000 * kNs;
constexpr int64_t kMs = 1000 * kUs;
constexpr int64_t kS = 1000 * kMs;
constexpr int64_t kMin = 60 * kS;
constexpr int64_t kH = 60 * kMin;

// The micro sign U+00B5 in UTF-8, spelt out so the expectation does not
// depend on how this file is encoded.
#define MICRO "\xC2\xB5"

TEST(TimeSpanTextTest, WritesEachSpanInItsUnits) {
  struct Case {
    int64_t span;
    std::string text;
  };
  const Case cases[] = {
      {0, "0s"},
      // One unit below a second.
      {1 * kNs, "1ns"},
      {999 * kNs, "999ns"},
      {1 * kUs, "1" MICRO "s"},
      {1500 * kNs, "1.5" MICRO "s"},
      {999'999 * kNs, "999.999" MICRO "s"},
      {1 * kMs, "1ms"},
      {1 * kMs + 1 * kNs, "1.000001ms"},
      {500 * kMs, "500ms"},
      {23'219'954 * kNs, "23.219954ms"},
      {999'999'999 * kNs, "999.999999ms"},
      // Seconds, then minutes and hours in front of them.
      {1 * kS, "1s"},
      {1 * kS + 1 * kNs, "1.000000001s"},
      {10 * kS, "10s"},
      {59 * kS + 999'999'999 * kNs, "59.999999999s"},
      {1 * kMin, "1m0s"},
      {90 * kS + 500 * kMs, "1m30.5s"},
      {2 * kMin, "2m0s"},
      {59 * kMin + 59 * kS, "59m59s"},
      {1 * kH, "1h0m0s"},
      {1 * kH + 1 * kNs, "1h0m0.000000001s"},
      {1 * kH + 2 * kMin + 3 * kS + 250 * kMs, "1h2m3.25s"},
      // Hours are not folded into days.
      {100 * kH, "100h0m0s"},
      // Negative spans mirror the positive ones.
      {-1 * kNs, "-1ns"},
      {-1500 * kNs, "-1.5" MICRO "s"},
      {-23'219'954 * kNs, "-23.219954ms"},
      {-2 * kS - 500 * kMs, "-2.5s"},
      {-90 * kS - 500 * kMs, "-1m30.5s"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.span);
    EXPECT_EQ(TimeSpanText(c.span), c.text);
  }
}

TEST(TimeSpanTextTest, MicrosecondsUseTheMicroSignNotGreekMu) {
  const std::string text = TimeSpanText(2 * kUs);
  EXPECT_EQ(text, std::string("2\xC2\xB5s"));
  EXPECT_EQ(text.find("\xCE\xBC"), std::string::npos);  // U+03BC
}

#undef MICRO

}  // namespace
}  // namespace reelsift::cli
