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

TEST(Result, TryPropagatesAndWraps) {
  EXPECT_EQ(twice(true).value(), 14);
  EXPECT_EQ(twice(false).error().text, "bad");
  EXPECT_TRUE(wrapped(true).has_value());
  EXPECT_EQ(wrapped(false).error().text, "outer: bad");
}

}  // namespace
