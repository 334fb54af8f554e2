#include "reelsift/cli/process_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace reelsift::cli {
namespace {

// Runs each test in a chosen time zone and puts the process's own back after.
class LogEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

constexpr std::time_t k20240517_090307 = 1715936587;  // 2024-05-17 09:03:07 UTC

TEST_F(LogEntryTest, StampsTheMessageAndEndsItWithOneLineFeed) {
  UseZone("UTC0");
  struct Case {
    std::string message;
    std::string entry;
  };
  const Case cases[] = {
      {"Failed to create stream reader: no input specified",
       "2024/05/17 09:03:07 Failed to create stream reader: no input specified\n"},
      // A line feed of its own is not doubled; one inside the message is not
      // taken for the end.
      {"already ended\n", "2024/05/17 09:03:07 already ended\n"},
      {"two\nlines", "2024/05/17 09:03:07 two\nlines\n"},
      {"blank line after\n\n", "2024/05/17 09:03:07 blank line after\n\n"},
      // A leading line feed leaves the stamp alone on the first line.
      {"\nError reading stream: EOF", "2024/05/17 09:03:07 \nError reading stream: EOF\n"},
      {"", "2024/05/17 09:03:07 \n"},
      {"\n", "2024/05/17 09:03:07 \n"},
      // The message is text, not a format.
      {"100% done %s %d %v", "2024/05/17 09:03:07 100% done %s %d %v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(LogEntry(c.message, k20240517_090307), c.entry);
  }
}

TEST_F(LogEntryTest, StampIsZeroPaddedLocalTimeOnA24HourClock) {
  struct Case {
    const char* tz;
    std::time_t when;
    std::string stamp;
  };
  const Case cases[] = {
      {"UTC0", 0, "1970/01/01 00:00:00 "},
      {"UTC0", -1, "1969/12/31 23:59:59 "},
      {"UTC0", 981173106, "2001/02/03 04:05:06 "},
      {"UTC0", 1715990399, "2024/05/17 23:59:59 "},
      // Fixed offsets, east and west, the date moving with them.
      {"<+0530>-5:30", k20240517_090307, "2024/05/17 14:33:07 "},
      {"<-03>3", 0, "1969/12/31 21:00:00 "},
      {"<+14>-14", 1735687800, "2025/01/01 13:30:00 "},
      // A zone with summer time: the offset of the moment, not a fixed one.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1705320000, "2024/01/15 13:00:00 "},
      {"CET-1CEST,M3.5.0,M10.5.0/3", k20240517_090307, "2024/05/17 11:03:07 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " @" + std::to_string(c.when));
    UseZone(c.tz);
    EXPECT_EQ(LogEntry("m", c.when), c.stamp + "m\n");
  }
}

}  // namespace
}  // namespace reelsift::cli
