/*
 * Checks how Error compares and converts: an empty one means success and tests false, equality
 * asks whether two share one record, and As gives the typed record or null. SystemError and Result
 * are then checked as users of Error, one built from errno numbers, the other holding a value or a
 * failure.
 */
#include "reelsift/base/error.h"

#include <gtest/gtest.h>

#include "reelsift/base/result.h"
#include "reelsift/base/system_error.h"

namespace reelsift::base {
namespace {

constinit const FixedError kOther{"EOF"};

TEST(ErrorTest, SuccessIsAbsentAndHasNoText) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.Text(), "");
  EXPECT_EQ(ok.As<SystemError>(), nullptr);
  EXPECT_EQ(ok, Error());
}

TEST(ErrorTest, SharedValuesAreRecognisedByIdentityNotText) {
  EXPECT_TRUE(ErrEOF);
  EXPECT_EQ(ErrEOF.Text(), "EOF");
  Error copy = ErrEOF;
  EXPECT_EQ(copy, ErrEOF);
  // Same text, another record: not the end of the stream.
  EXPECT_NE(Error(kOther), ErrEOF);
}

TEST(ErrorTest, EachMadeRecordIsItsOwnValueAndKeepsItsKind) {
  Error a = Error::Make<SystemError>("open", "x", "no such file or directory", 2);
  Error b = Error::Make<SystemError>("open", "x", "no such file or directory", 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.Text(), b.Text());
  Error shared = a;
  EXPECT_EQ(shared, a);
  ASSERT_NE(a.As<SystemError>(), nullptr);
  EXPECT_EQ(a.As<SystemError>()->Errno(), 2);
  // Null here although the error is not empty: its record is of another kind.
  EXPECT_EQ(ErrEOF.As<SystemError>(), nullptr);
}

TEST(SystemErrorTest, DescriptionIsTheSystemsTextInLowerCase) {
  struct Case {
    int errnum;
    const char* text;
  };
  // The C library's own wording starts with a capital, as in "No such file or directory".
  const Case cases[] = {
      {ENOENT, "open a b: no such file or directory"},
      {EACCES, "open a b: permission denied"},
      {EISDIR, "open a b: is a directory"},
      {ENOSPC, "open a b: no space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SystemError::FromErrno("open", "a b", c.errnum).Text(), c.text);
  }
}

TEST(ResultTest, HoldsEitherAValueOrAnError) {
  Result<int> value = 7;
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, 7);
  // error() may be asked of a success too, and is then the empty Error.
  EXPECT_FALSE(value.error());

  Result<int> failure = ErrEOF;
  EXPECT_FALSE(failure.ok());
  EXPECT_EQ(failure.error(), ErrEOF);
}

}  // namespace
}  // namespace reelsift::base
