#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "tarnex/args/parser.h"

namespace tarnex_args {
namespace {

TEST(ArgsHelp, LeafLayout) {
  const CommandSpec grammar = testing::fixture_grammar();
  const std::vector<std::string> path{"store", "set"};
  EXPECT_EQ(render_help(grammar, path, HelpForm::Short),
            "Store a value\n"
            "\n"
            "Usage: tool store set [OPTIONS] --name <NAME>\n"
            "\n"
            "Options:\n"
            "      --port <PORT>    Port to use [default: 7700]\n"
            "      --name <NAME>\n"
            "      --dir <DIR>      [default: .data]\n"
            "      --count <COUNT>\n"
            "      --age <AGE>\n"
            "      --once           Only once\n"
            "  -h, --help           Print help\n"
            "\n"
            "Examples:\n"
            "  tool store set --port 1\n");
}

TEST(ArgsHelp, GroupAndRootLayout) {
  const CommandSpec grammar = testing::fixture_grammar();
  EXPECT_EQ(render_help(grammar, std::vector<std::string>{"store"}, HelpForm::Long),
            "Usage: tool store <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  get\n"
            "  set   Store a value [alias: put]\n"
            "  help  Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "  -h, --help  Print help\n");
  EXPECT_EQ(render_help(grammar, {}, HelpForm::Long),
            "A tool\n"
            "\n"
            "Usage: tool [--mode <MODE>] <COMMAND>\n"
            "\n"
            "Commands:\n"
            "  store\n"
            "  exec\n"
            "  show\n"
            "  help   Print this message or the help of the given subcommand(s)\n"
            "\n"
            "Options:\n"
            "      --mode <MODE>  [default: fast] [possible values: fast, slow-ish, slow]\n"
            "  -h, --help         Print help\n"
            "  -V, --version      Print version\n");
  EXPECT_EQ(render_usage(grammar, std::vector<std::string>{"exec"}), "tool exec [OPTIONS] [WORDS]...");
}

}  // namespace
}  // namespace tarnex_args
