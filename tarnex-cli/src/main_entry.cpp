#include "tarnex/cli/main_entry.h"

#include <unistd.h>

#include <exception>
#include <functional>
#include <iostream>
#include <system_error>
#include <vector>

#include "tarnex/cli/cli.h"
#include "tarnex/cli/execute.h"
#include "tarnex/sys/fd_output.h"

namespace tarnex_cli {
namespace {

constexpr int kFailure = 2;

int report(const CliError& error, std::ostream& err) {
  err << "ERROR: " << error.message() << "\n";
  err.flush();
  return kFailure;
}

}  // namespace

tarnex::Result<void, CliError> flush_output(std::ostream& out) {
  out.flush();
  if (out.good()) return {};
  const auto* buffer = dynamic_cast<const tarnex_sys::FdOutputBuffer*>(out.rdbuf());
  if (buffer != nullptr && buffer->error() != 0) {
    return tarnex::Err(CliError::io(std::error_code(buffer->error(), std::generic_category())));
  }
  return tarnex::Err(CliError::io(std::make_error_code(std::errc::io_error)));
}

int run_cli(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<tarnex_args::Exit>(&parsed)) {
    std::ostream& stream = exit->stream == tarnex_args::Stream::Out ? out : err;
    stream << exit->text;
    auto flushed = flush_output(stream);
    if (!flushed && exit->code == 0) return report(flushed.error(), err);
    return exit->code;
  }
  Cli& cli = std::get<Cli>(parsed);
  tarnex_core::logging::init_logging(cli.log_profile);
  auto outcome = execute(std::move(cli.command), out, err);
  auto flushed = flush_output(out);
  if (!outcome) return report(outcome.error(), err);
  if (!flushed) return report(flushed.error(), err);
  return 0;
}

int run_guarded(const std::function<int()>& body, std::ostream& err) {
  // Our code throws nothing; a stray exception from a library still ends as one error line.
  try {
    return body();
  } catch (const std::exception& error) {
    return report(CliError::io(error.what()), err);
  } catch (...) {
    return report(CliError::io("unexpected failure"), err);
  }
}

int main_entry(int argc, char** argv) {
  return run_guarded(
      [argc, argv] {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        // Standard output goes through a buffer of our own so that a failed write keeps its errno.
        const auto line_flush = ::isatty(STDOUT_FILENO) == 1 ? tarnex_sys::FdOutputBuffer::LineFlush::EachLine
                                                             : tarnex_sys::FdOutputBuffer::LineFlush::WhenFull;
        tarnex_sys::FdOutputBuffer stdout_buffer(STDOUT_FILENO, line_flush);
        std::ostream out(&stdout_buffer);
        return run_cli(args, out, std::cerr);
      },
      std::cerr);
}

}  // namespace tarnex_cli
