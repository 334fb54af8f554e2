/*
 * Pins down how FFmpeg failures are turned into error values and text. A status passes through
 * CheckStatus, which yields an empty Error unless the status is negative; NewFFmpegError builds
 * the value from a code, a message and an operation. As gives back the record behind an Error, and
 * equality follows identity rather than content. The decimal helpers are checked at the limits of
 * their 64-bit types.
 */
#include "reelsift/ffmpeg/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <limits>
#include <string>

namespace reelsift::ffmpeg {
namespace {

// Has the same text as ErrInvalidInput but is a separate object, so a comparison by text would
// wrongly match it.
constinit const base::FixedError kLookalike{"invalid input"};

TEST(FFmpegErrorTest, TextJoinsOpMessageAndCode) {
  struct Case {
    int64_t code;
    std::string op;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {0, "ReadPacket", "failed to read packet", "ReadPacket: failed to read packet (code: 0)"},
      {-1, "ReadPacket", "failed to read packet", "ReadPacket: failed to read packet (code: -1)"},
      {-541478725, "ReadPacket", "failed to read packet",
       "ReadPacket: failed to read packet (code: -541478725)"},
      {-2, "OpenInput", "failed to open input", "OpenInput: failed to open input (code: -2)"},
      {std::numeric_limits<int64_t>::min(), "Op", "msg", "Op: msg (code: -9223372036854775808)"},
      {std::numeric_limits<int64_t>::max(), "Op", "msg", "Op: msg (code: 9223372036854775807)"},
      {0, "", "", ":  (code: 0)"},
      {7, "", "only message", ": only message (code: 7)"},
      {-7, "OnlyOp", "", "OnlyOp:  (code: -7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The message goes before the operation here, the reverse of the order in Case and in the
    // text. Both are strings, so swapping them still compiles.
    Error err = NewFFmpegError(c.code, c.message, c.op);
    // Holds for code 0 too: only CheckStatus treats zero as success.
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.text);
    const auto* rec = err.As<FFmpegError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code(), c.code);
    EXPECT_EQ(rec->Op(), c.op);
    EXPECT_EQ(rec->Message(), c.message);
    EXPECT_EQ(rec->Text(), c.text);
  }
}

TEST(FFmpegErrorTest, EqualFieldsStillMakeDistinctValues) {
  Error a = NewFFmpegError(-2, "failed to open input", "OpenInput");
  Error b = NewFFmpegError(-2, "failed to open input", "OpenInput");
  EXPECT_EQ(a.Text(), b.Text());
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(a == ErrInvalidInput);

  // A copy keeps the identity of its source, while a second call with equal fields does not.
  Error copy = a;
  EXPECT_TRUE(copy == a);
}

TEST(CheckStatusTest, NegativeStatusBecomesErrorWithSignKept) {
  EXPECT_FALSE(CheckStatus(0, "m", "op"));
  EXPECT_FALSE(CheckStatus(1, "m", "op"));
  EXPECT_FALSE(CheckStatus(INT_MAX, "m", "op"));

  // INT_MIN has no positive counterpart in int, so the code must be widened to int64_t without
  // being negated first.
  for (int status : {-1, -541478725, INT_MIN}) {
    SCOPED_TRACE(status);
    Error err = CheckStatus(status, "failed to find stream info", "FindStreamInfo");
    const auto* rec = err.As<FFmpegError>();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Code(), static_cast<int64_t>(status));
    EXPECT_EQ(rec->Op(), "FindStreamInfo");
    EXPECT_EQ(rec->Message(), "failed to find stream info");
  }
}

TEST(ErrInvalidInputTest, IsOneSharedValueWithFixedText) {
  EXPECT_TRUE(ErrInvalidInput);
  EXPECT_EQ(ErrInvalidInput.Text(), "invalid input");
  EXPECT_EQ(ErrInvalidInput.As<FFmpegError>(), nullptr);

  Error copy = ErrInvalidInput;
  EXPECT_TRUE(copy == ErrInvalidInput);
  EXPECT_FALSE(ErrInvalidInput == base::ErrEOF);

  // Recognised by identity, not by text.
  EXPECT_FALSE(Error(kLookalike) == ErrInvalidInput);
}

TEST(DecimalTextTest, SignedValues) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The minimum is the edge case: its magnitude, 9223372036854775808, is one more than int64_t can
  // hold, so negating it before taking digits would overflow.
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {9, "9"},
      {10, "10"},
      {-10, "-10"},
      {1000000, "1000000"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min() + 1, "-9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(itoa(c.value), c.text);
  }
}

TEST(DecimalTextTest, UnsignedValues) {
  struct Case {
    uint64_t value;
    const char* text;
  };
  // The last three values exceed the int64_t maximum; formatted through a signed type,
  // 9223372036854775808 would come out negative.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {100, "100"},
      {10000000000000000000ULL, "10000000000000000000"},
      {9223372036854775808ULL, "9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uitoa(c.value), c.text);
  }
}

}  // namespace
}  // namespace reelsift::ffmpeg
