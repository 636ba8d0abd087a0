#include "tarnex/core/redaction.h"

#include <gtest/gtest.h>

namespace tarnex_core::redaction {
namespace {

TEST(Redaction, MasksValuesUpToWhitespaceOrAmpersand) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"no secrets here", "no secrets here"},
      {"", ""},
      {"token=abc rest", "token=[REDACTED] rest"},
      {"?token=abc&user=x", "?token=[REDACTED]&user=x"},
      {"ends with token=", "ends with token=[REDACTED]"},
      {"token= next", "token=[REDACTED] next"},
      {"token=a password=b secret=c private_key=d", "token=[REDACTED] password=[REDACTED] secret=[REDACTED] private_key=[REDACTED]"},
      {"TOKEN=a PASSWORD=b SECRET=c PRIVATE_KEY=d", "TOKEN=a PASSWORD=b SECRET=c PRIVATE_KEY=d"},
      {"Token=a", "Token=a"},
      {"token=1 and token=2", "token=[REDACTED] and token=[REDACTED]"},
      {"api_token=abc client_secret=def", "api_token=[REDACTED] client_secret=[REDACTED]"},
      {"token=abc\tnext", "token=[REDACTED]\tnext"},
      {"token=abc\nnext", "token=[REDACTED]\nnext"},
      {"password=\"quoted;value,x\" tail", "password=[REDACTED] tail"},
      // No-break space, ideographic space and the line separator are whitespace too.
      {"token=abc\u00a0tail", "token=[REDACTED]\u00a0tail"},
      {"token=abc\u3000tail", "token=[REDACTED]\u3000tail"},
      {"token=abc\u2028tail", "token=[REDACTED]\u2028tail"},
      {"token=\u00e9t\u00e9 tail", "token=[REDACTED] tail"},
      // A marker inside a value that is already being skipped is part of that value.
      {"token=password=x y", "token=[REDACTED] y"},
      // Later markers work on the output of earlier ones.
      {"secret=token=abc", "secret=[REDACTED]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(redact_secret(c.input), c.expected);
  }
}

}  // namespace
}  // namespace tarnex_core::redaction
