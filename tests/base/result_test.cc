// Result: the value or the failure it was built from, what a result built
// from an empty error holds in every build type, and that taking the value
// of a failure stops the program in every build type.

#include "reelsift/base/result.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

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

// A failure made where the optimizer cannot see it: seen, the read of the
// value it lacks draws a may-be-uninitialised warning at -O1.
template <typename T>
[[gnu::noipa]] Result<T> Failed(Error error = SystemError::FromErrno("open", "x", 2)) {
  return error;
}

TEST(ResultDeathTest, TakingTheValueOfAFailureAbortsSayingSo) {
  // Without the check these read an empty optional and go on with whatever
  // it holds (a zero, typically), which is how such a fault hides.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> take;
  };
  const Case cases[] = {
      {.what = "operator*",
       .take =
           [] {
             Result<int> r = Failed<int>();
             std::fprintf(stdout, "%d\n", *r);
           }},
      {.what = "const operator*",
       .take =
           [] {
             const Result<int> r = Failed<int>();
             std::fprintf(stdout, "%d\n", *r);
           }},
      {.what = "operator* on an rvalue",
       .take =
           [] {
             Result<std::string> r = Failed<std::string>();
             std::string taken = *std::move(r);
             std::fprintf(stdout, "%s\n", taken.c_str());
           }},
      {.what = "operator->",
       .take =
           [] {
             Result<std::string> r = Failed<std::string>();
             std::fprintf(stdout, "%zu\n", r->size());
           }},
      {.what = "const operator->",
       .take =
           [] {
             const Result<std::string> r = Failed<std::string>();
             std::fprintf(stdout, "%zu\n", r->size());
           }},
      {.what = "a result built from an empty error",
       .take =
           [] {
             Result<int> r = Failed<int>(Error());
             std::fprintf(stdout, "%d\n", *r);
           }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(c.take(), "value of a failed result was taken");
  }
}

TEST(ResultTest, TakingTheValueOfASuccessGivesIt) {
  Result<std::string> r = std::string("held");
  EXPECT_EQ(*r, "held");
  EXPECT_EQ(r->size(), 4u);
  const Result<std::string>& view = r;
  EXPECT_EQ(*view, "held");
  EXPECT_EQ(*std::move(r), "held");
}

}  // namespace
}  // namespace reelsift::base
