#include "tarnex/store/store_error.h"

#include <gtest/gtest.h>

namespace tarnex_store {
namespace {

TEST(StoreErrorTest, DebugForms) {
  struct Case {
    StoreError error;
    const char* expected;
  };
  const Case cases[] = {
      {StoreError::duplicate_agent(), "DuplicateAgent"},
      {StoreError::not_found(), "NotFound"},
      {StoreError::domain("enrollment token is expired"), "Domain(\"enrollment token is expired\")"},
      {StoreError::constraint_violation("UNIQUE constraint failed: agents.name"),
       "ConstraintViolation(\"UNIQUE constraint failed: agents.name\")"},
      {StoreError::sqlite({5, 5, "database is locked"}),
       "Sqlite(code=5, extended_code=5, message=\"database is locked\")"},
      // Quotes, backslashes and control characters are escaped; other text is kept.
      {StoreError::domain("invalid label storage: a\tb \"q\" \\ \n\r"),
       "Domain(\"invalid label storage: a\\tb \\\"q\\\" \\\\ \\n\\r\")"},
      {StoreError::domain(std::string("nul\0x", 5)), "Domain(\"nul\\0x\")"},
      {StoreError::domain("\x01\x7f\xc2\x85 é ✓"), "Domain(\"\\u{1}\\u{7f}\\u{85} é ✓\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.debug(), c.expected);
  }
}

}  // namespace
}  // namespace tarnex_store
