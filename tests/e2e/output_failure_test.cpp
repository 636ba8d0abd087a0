// A command whose standard output cannot be written must fail, not report success: one error
// line with the system's text and exit status 2.

#include <gtest/gtest.h>

#include "harness.h"

namespace corvath_e2e {
namespace {

TEST(OutputFailure, FullDiskOrClosedStdoutIsAnErrorWithExitStatusTwo) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    StdoutTarget target;
    const char* err;
  };
  const Row rows[] = {
      {"facts on a full disk", {"facts"}, StdoutTarget::FullDevice, "ERROR: No space left on device\n"},
      {"unit file on a full disk", {"agent", "install-service", "--dry-run"}, StdoutTarget::FullDevice,
       "ERROR: No space left on device\n"},
      {"version on a full disk", {"--version"}, StdoutTarget::FullDevice, "ERROR: No space left on device\n"},
      {"facts with stdout closed", {"facts"}, StdoutTarget::Closed, "ERROR: Bad file descriptor\n"},
      {"unit file with stdout closed", {"agent", "install-service", "--dry-run"}, StdoutTarget::Closed,
       "ERROR: Bad file descriptor\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    RunOptions options;
    options.cwd = dir.path();
    // An empty PATH: facts reports its host programs as missing and never runs the machine's own.
    options.env = {{"PATH", dir.path().string()}};
    options.stdout_target = row.target;
    const RunResult result = run_corvath(row.args, options);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.err, row.err);
  }
}

}  // namespace
}  // namespace corvath_e2e
