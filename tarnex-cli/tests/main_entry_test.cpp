#include "tarnex/cli/main_entry.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

namespace tarnex_cli {
namespace {

TEST(RunGuarded, AStrayExceptionIsOneErrorLineAndExitStatusTwo) {
  struct Case {
    const char* what;
    std::function<int()> body;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"normal return", [] { return 0; }, 0, ""},
      {"standard exception", []() -> int { throw std::runtime_error("disk vanished"); }, 2,
       "ERROR: disk vanished\n"},
      {"anything else", []() -> int { throw 42; }, 2, "ERROR: unexpected failure\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ostringstream err;
    EXPECT_EQ(run_guarded(c.body, err), c.status);
    EXPECT_EQ(err.str(), c.err);
  }
}

}  // namespace
}  // namespace tarnex_cli
