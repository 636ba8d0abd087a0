#include <string>
#include <vector>

#include "harness.h"

namespace corvath_e2e {
namespace {

// Usage errors: nothing of the program runs, standard output stays empty, the error names the
// word or option with the usage of the command reached, and the status is 2. The wording
// beyond the named piece is the parser's own, so only that piece is asserted.
TEST(UsageErrors, RefusedCommandLines) {
  struct Row {
    std::vector<std::string> args;
    std::string names;
  };
  const Row rows[] = {
      {{"--log-profile", "development"}, "a subcommand is required"},
      {{"--log-profile", "Product", "facts"}, "'Product'"},
      {{"facts", "--log-profile", "field-debug"}, "'--log-profile'"},
      {{"run", "--version"}, "'--version'"},
      {{"facts", "-V"}, "'-V'"},
      {{"bogus"}, "'bogus'"},
      {{"agent", "Init"}, "'Init'"},
      {{"facts", "-x"}, "'-x'"},
      {{"facts", "a", "b"}, "'b'"},
      {{"facts", "--bogus", "-h"}, "'--bogus'"},
      {{"controller", "start", "--port", "65536"}, "'65536'"},
      {{"controller", "start", "--port", "-1"}, "'-1'"},
      {{"controller", "start", "--port", "0x1F"}, "'0x1F'"},
      {{"controller", "start", "--port"}, "'--port <PORT>'"},
      {{"controller", "start", "--data-dir", ""}, "'--data-dir <DATA_DIR>'"},
      {{"agent", "init", "--url", "U", "--token", "T"}, "--name <NAME>"},
      {{"agent", "start", "--once", "--once"}, "'--once'"},
      {{"agent", "start", "--once=true"}, "'--once'"},
      {{"agent", "start", "--max-reconnect-attempts", "4294967296"}, "'4294967296'"},
      {{"retention", "cleanup", "--older-than-days", "18446744073709551616"}, "'18446744073709551616'"},
      {{"enroll-token", "revoke"}, "<ID>"},
      {{"apply"}, "<FILE>"},
      {{"run", "--confirm-risk", "echo", "-n"}, "'-n'"},
      {{"run", "--confirm-risk", "--", "\xff"}, "UTF-8"},
      {{"help", "agent", "bogus"}, "'bogus'"},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    std::string name;
    for (const std::string& word : row.args) name += "[" + word + "]";
    cases.push_back(Case{
        .name = name, .args = row.args, .exit_code = 2, .out = "", .err_contains = {row.names, "\nUsage: corvath"}});
  }
  expect_cases(cases);
}

// A command line that parses reaches its command: these fail only as commands do, with one
// ERROR line, which shows that the parser accepted them.
TEST(UsageErrors, AcceptedLinesReachTheCommand) {
  const Case cases[] = {
      {.name = "run without confirmation", .args = {"run", "echo", "hi"}, .exit_code = 2, .out = "",
       .err = "ERROR: high-risk command requires --confirm-risk\n"},
      {.name = "run with an empty command", .args = {"run", "--confirm-risk"}, .exit_code = 2, .out = "",
       .err = "ERROR: command cannot be empty\n"},
      {.name = "double dash keeps option-like words", .args = {"run", "--", "--confirm-risk"}, .exit_code = 2,
       .out = "", .err = "ERROR: high-risk command requires --confirm-risk\n"},
      {.name = "profile before the command", .args = {"--log-profile", "field-debug", "run", "x"}, .exit_code = 2,
       .out = "", .err = "ERROR: high-risk command requires --confirm-risk\n"},
      {.name = "joined profile and a zero", .args = {"--log-profile=development", "run", "--timeout-seconds", "0", "x"},
       .exit_code = 2, .out = "", .err = "ERROR: high-risk command requires --confirm-risk\n"},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace corvath_e2e
