#include "tarnex/cli/main_entry.h"

#include <exception>
#include <iostream>
#include <vector>

#include "tarnex/cli/cli.h"
#include "tarnex/cli/execute.h"

namespace tarnex_cli {
namespace {

constexpr int kFailure = 2;

int report(const CliError& error, std::ostream& err) {
  err << "ERROR: " << error.message() << "\n";
  err.flush();
  return kFailure;
}

}  // namespace

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<tarnex_args::Exit>(&parsed)) {
    std::ostream& stream = exit->stream == tarnex_args::Stream::Out ? out : err;
    stream << exit->text;
    stream.flush();
    return exit->code;
  }
  Cli& cli = std::get<Cli>(parsed);
  tarnex_core::logging::init_logging(cli.log_profile);
  auto outcome = execute(std::move(cli.command), out, err);
  out.flush();
  if (!outcome) return report(outcome.error(), err);
  return 0;
}

int main_entry(int argc, char** argv) {
  // Our code throws nothing; a stray exception from a library still ends as one error line.
  try {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return run_cli(args, std::cout, std::cerr);
  } catch (const std::exception& error) {
    return report(CliError::io(error.what()), std::cerr);
  } catch (...) {
    return report(CliError::io("unexpected failure"), std::cerr);
  }
}

}  // namespace tarnex_cli
