// Result: the value or the failure it was built from, and what a result
// built from an empty error holds in every build type.

#include "reelsift/base/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "reelsift/base/system_error.h"

namespace reelsift::base {
namespace {

TEST(ResultTest, BuiltFromAnEmptyErrorIsAFailureWithAText) {
  // Also where assertions are compiled out: the result must never be
  // neither ok nor failed.
  Result<int> from_default{Error()};
  Error empty;
  Result<std::unique_ptr<int>> from_copy{empty};
  Result<std::string> from_moved{std::move(empty)};
  struct Case {
    const char* what;
    bool ok;
    const Error& error;
  };
  const Case cases[] = {
      {"Error()", from_default.ok(), from_default.error()},
      {"a copied empty error", from_copy.ok(), from_copy.error()},
      {"a moved empty error", from_moved.ok(), from_moved.error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.ok);
    EXPECT_TRUE(c.error);
    EXPECT_EQ(c.error, ErrResultWithoutValue);
    EXPECT_EQ(c.error.Text(), "result built without a value or an error");
  }
}

TEST(ResultTest, AnErrorIsKeptAsItIs) {
  Error made = SystemError::FromErrno("open", "x", 2);
  Result<int> r = made;
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), made);
  EXPECT_NE(r.error(), ErrResultWithoutValue);
}

}  // namespace
}  // namespace reelsift::base
