/*
 * Turns a nanosecond count into short text: a span under a second takes the largest unit that
 * fits, and a longer one is split into hours, minutes and decimal seconds, all in integer
 * arithmetic so that nothing is rounded.
 */
#include "reelsift/cli/time_span_text.h"

#include <cstdint>

namespace reelsift::cli {
namespace {

constexpr uint64_t kMicrosecond = 1000;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// `value` / `unit` with the remainder as exact decimals, trailing zeros
// dropped: (1500, 1000) gives "1.5".
std::string Decimal(uint64_t value, uint64_t unit) {
  std::string text = std::to_string(value / unit);
  uint64_t rest = value % unit;
  if (rest == 0) return text;
  std::string digits;
  // Takes digits from the tenths down, so `unit` must be a power of ten: (1050, 1000) leaves rest
  // 50, gives "050", and ends as "1.05".
  for (uint64_t place = unit / 10; place > 0; place /= 10) {
    digits += static_cast<char>('0' + rest / place % 10);
  }
  digits.erase(digits.find_last_not_of('0') + 1);
  return text + "." + digits;
}

}  // namespace

std::string TimeSpanText(stream::TimeSpan span) {
  if (span == 0) return "0s";
  // Unsigned, so the most negative span has a magnitude too.
  const uint64_t magnitude =
      span < 0 ? 0 - static_cast<uint64_t>(span) : static_cast<uint64_t>(span);
  std::string text = span < 0 ? "-" : "";
  if (magnitude < kMicrosecond) return text + std::to_string(magnitude) + "ns";
  if (magnitude < kMillisecond) return text + Decimal(magnitude, kMicrosecond) + "\u00b5s";
  if (magnitude < kSecond) return text + Decimal(magnitude, kMillisecond) + "ms";
  if (magnitude >= kHour) text += std::to_string(magnitude / kHour) + "h";
  // Tests the whole magnitude, not the minutes left over, so exactly one hour still gets its "0m".
  if (magnitude >= kMinute) text += std::to_string(magnitude / kMinute % 60) + "m";
  return text + Decimal(magnitude % kMinute, kSecond) + "s";
}

}  // namespace reelsift::cli
