#include "tarnex/base/result.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Inner {
  std::string text;
};
struct Outer {
  std::string text;
};

tarnex::Result<int, Inner> parse(bool ok) {
  if (!ok) return tarnex::Err(Inner{"bad"});
  return 7;
}

tarnex::Result<int, Inner> twice(bool ok) {
  const int v = TARNEX_TRY(parse(ok));
  return v * 2;
}

tarnex::Result<void, Outer> wrapped(bool ok) {
  TARNEX_TRY_MAP(parse(ok), [](Inner e) { return Outer{"outer: " + e.text}; });
  return {};
}

tarnex::Result<void, Inner> check(bool ok) {
  if (!ok) return tarnex::Err(Inner{"refused"});
  return {};
}

tarnex::Result<void, Outer> check_twice(bool first, bool second) {
  TARNEX_TRY_MAP(check(first), [](Inner e) { return Outer{"first: " + e.text}; });
  TARNEX_TRY_MAP(check(second), [](Inner e) { return Outer{"second: " + e.text}; });
  return {};
}

tarnex::Result<void, Inner> check_plain(bool ok) {
  TARNEX_TRY(check(ok));
  return {};
}

TEST(Result, TryWorksOnVoidResults) {
  EXPECT_TRUE(check_twice(true, true).has_value());
  EXPECT_EQ(check_twice(true, false).error().text, "second: refused");
  EXPECT_EQ(check_plain(false).error().text, "refused");
}

TEST(Result, TryPropagatesAndWraps) {
  EXPECT_EQ(twice(true).value(), 14);
  EXPECT_EQ(twice(false).error().text, "bad");
  EXPECT_TRUE(wrapped(true).has_value());
  EXPECT_EQ(wrapped(false).error().text, "outer: bad");
}

}  // namespace

namespace {

tarnex::Result<std::string, Inner> first_word(const tarnex::Result<std::string, Inner>& named_ok,
                                               tarnex::Result<std::string, Inner>& named_mutable) {
  std::string a = TARNEX_TRY(named_ok);
  std::string b = TARNEX_TRY(named_mutable);
  std::string c = TARNEX_TRY_MAP(named_mutable, [](Inner e) { return e; });
  return a + b + c;
}

TEST(Result, TryOnNamedResultLeavesItIntact) {
  const tarnex::Result<std::string, Inner> ok = std::string("kept-") ;
  tarnex::Result<std::string, Inner> other = std::string("long enough to live on the heap");
  ASSERT_TRUE(first_word(ok, other).has_value());
  EXPECT_EQ(*ok, "kept-");
  EXPECT_EQ(*other, "long enough to live on the heap");

  tarnex::Result<std::string, Inner> failed = tarnex::Err(Inner{"error text that is not short"});
  EXPECT_EQ(first_word(ok, failed).error().text, "error text that is not short");
  EXPECT_EQ(failed.error().text, "error text that is not short");
}

}  // namespace
