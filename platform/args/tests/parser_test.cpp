#include "tarnex/args/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace tarnex_args {
namespace {

ParseOutcome parse_words(std::vector<std::string> words) {
  static const CommandSpec grammar = testing::fixture_grammar();
  return parse(grammar, words);
}

const Matches& expect_matches(const ParseOutcome& outcome) {
  static const Matches empty;
  if (const Exit* exit = std::get_if<Exit>(&outcome)) {
    ADD_FAILURE() << "parser answered itself with " << exit->code << ":\n" << exit->text;
    return empty;
  }
  return std::get<Matches>(outcome);
}

TEST(ArgsParse, AcceptedLinesFillValuesAndDefaults) {
  const ParseOutcome outcome = parse_words({"--mode=slow-ish", "store", "put", "--name", "", "--port", "0",
                                                 "--age", "18446744073709551615", "--once"});
  const Matches& m = expect_matches(outcome);
  ASSERT_EQ(m.chain.size(), 3u);
  EXPECT_EQ(m.chain[0].text("mode"), "slow-ish");
  EXPECT_EQ(m.chain[1].word(), "store");
  EXPECT_EQ(m.chain[2].word(), "set");  // the alias reports the canonical word
  EXPECT_EQ(m.chain[2].text("name"), "");
  EXPECT_EQ(m.chain[2].number("port"), 0u);
  EXPECT_EQ(m.chain[2].number("age"), 18446744073709551615u);
  EXPECT_EQ(m.chain[2].number("count"), std::nullopt);
  EXPECT_EQ(m.chain[2].text("dir"), ".data");
  EXPECT_TRUE(m.chain[2].flag("once"));
}

TEST(ArgsParse, DefaultsWhenNothingGiven) {
  const ParseOutcome outcome = parse_words({"store", "set", "--name=n"});
  const Matches& m = expect_matches(outcome);
  ASSERT_EQ(m.chain.size(), 3u);
  EXPECT_EQ(m.chain[0].text("mode"), "fast");
  EXPECT_EQ(m.chain[2].number("port"), 7700u);
  EXPECT_FALSE(m.chain[2].flag("once"));
}

TEST(ArgsParse, TrailingWordsInterleaveWithOptionsUntilDoubleDash) {
  struct Case {
    std::vector<std::string> words;
    bool yes;
    std::vector<std::string> collected;
  };
  const Case cases[] = {
      {{"exec", "echo", "hi", "--yes"}, true, {"echo", "hi"}},
      {{"exec", "--", "--yes"}, false, {"--yes"}},
      {{"exec", "--yes", "--", "ls", "-la", "--", "x"}, true, {"ls", "-la", "--", "x"}},
      {{"exec", "help"}, false, {"help"}},
      {{"exec", "--yes"}, true, {}},
      {{"exec", "a", "--label", "l", "b"}, false, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseOutcome outcome = parse_words(c.words);
    const Matches& m = expect_matches(outcome);
    ASSERT_EQ(m.chain.size(), 2u);
    EXPECT_EQ(m.chain[1].flag("yes"), c.yes);
    EXPECT_EQ(m.chain[1].positionals("WORDS"), c.collected);
  }
}

TEST(ArgsParse, HelpWordOnlyAfterAGroup) {
  const ParseOutcome outcome = parse_words({"show", "help"});
  const Matches& m = expect_matches(outcome);
  ASSERT_EQ(m.chain.size(), 2u);
  EXPECT_EQ(m.chain[1].positional("WHAT"), "help");
}

TEST(ArgsParse, AnswersItself) {
  struct Case {
    std::vector<std::string> words;
    int code;
    Stream stream;
    std::string starts_with;
  };
  const Case cases[] = {
      {{}, 2, Stream::Err, "A tool\n\nUsage: tool [--mode <MODE>] <COMMAND>\n"},
      {{"store"}, 2, Stream::Err, "Usage: tool store <COMMAND>\n"},
      {{"--version"}, 0, Stream::Out, "tool 1.2.3\n"},
      {{"-V"}, 0, Stream::Out, "tool 1.2.3\n"},
      {{"-h"}, 0, Stream::Out, "A tool\n"},
      {{"store", "set", "-h"}, 0, Stream::Out, "Store a value\n\nUsage:"},
      {{"store", "set", "--help"}, 0, Stream::Out, "Store a value.\n\nThe long form.\n\nUsage:"},
      {{"help", "store", "put"}, 0, Stream::Out, "Store a value.\n\nThe long form.\n"},
      {{"store", "help", "set"}, 0, Stream::Out, "Store a value.\n\nThe long form.\n"},
      {{"store", "help"}, 0, Stream::Out, "Usage: tool store <COMMAND>\n"},
      {{"help", "store", "set", "-h"}, 0, Stream::Out, "Store a value\n\nUsage:"},
      // Value checks come after the walk, so a later -h still wins...
      {{"store", "set", "--port", "x", "-h"}, 0, Stream::Out, "Store a value\n"},
      {{"store", "set", "--port", "--help"}, 0, Stream::Out, "Store a value."},
      // ...but a word the grammar does not know stops the walk where it stands.
      {{"show", "--bogus", "-h"}, 2, Stream::Err, "error: unexpected argument '--bogus'\n\nUsage: tool show [WHAT]\n"},
      {{"exec", "--", "-h"}, 0, Stream::Out, ""},  // positional after "--": no help
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseOutcome outcome = parse_words(c.words);
    if (c.starts_with.empty()) {
      EXPECT_TRUE(std::holds_alternative<Matches>(outcome));
      continue;
    }
    const Exit* exit = std::get_if<Exit>(&outcome);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, c.code);
    EXPECT_EQ(exit->stream, c.stream);
    EXPECT_EQ(exit->text.substr(0, c.starts_with.size()), c.starts_with) << exit->text;
  }
}

TEST(ArgsParse, UsageErrorsNameTheProblem) {
  struct Case {
    std::vector<std::string> words;
    std::string text;
  };
  const std::string set_usage = "\n\nUsage: tool store set [OPTIONS] --name <NAME>\n";
  const Case cases[] = {
      {{"--mode", "fast"}, "error: a subcommand is required\n\nUsage: tool [--mode <MODE>] <COMMAND>\n"},
      {{"bogus"}, "error: unrecognized subcommand 'bogus'\n\nUsage: tool [--mode <MODE>] <COMMAND>\n"},
      {{"store", "Set"}, "error: unrecognized subcommand 'Set'\n\nUsage: tool store <COMMAND>\n"},
      {{"help", "store", "nope"}, "error: unrecognized subcommand 'nope'\n\nUsage: tool store <COMMAND>\n"},
      {{"show", "--mode", "fast"}, "error: unexpected argument '--mode'\n\nUsage: tool show [WHAT]\n"},
      {{"show", "-V"}, "error: unexpected argument '-V'\n\nUsage: tool show [WHAT]\n"},
      {{"show", "-x"}, "error: unexpected argument '-x'\n\nUsage: tool show [WHAT]\n"},
      {{"show", "a", "b"}, "error: unexpected argument 'b'\n\nUsage: tool show [WHAT]\n"},
      {{"--mode", "Fast", "show"},
       "error: invalid value 'Fast' for '--mode <MODE>': [possible values: fast, slow-ish, slow]\n\n"
       "Usage: tool [--mode <MODE>] <COMMAND>\n"},
      {{"store", "set"}, "error: the following required arguments were not provided: --name <NAME>" + set_usage},
      {{"store", "get"},
       "error: the following required arguments were not provided: <KEY>\n\nUsage: tool store get <KEY>\n"},
      {{"store", "set", "--name", "n", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': number out of range (at most 65535)" + set_usage},
      {{"store", "set", "--name", "n", "--count", "4294967296"},
       "error: invalid value '4294967296' for '--count <COUNT>': number out of range (at most 4294967295)" +
           set_usage},
      {{"store", "set", "--name", "n", "--age", "18446744073709551616"},
       "error: invalid value '18446744073709551616' for '--age <AGE>': number out of range (at most "
       "18446744073709551615)" + set_usage},
      {{"store", "set", "--name", "n", "--port", "-1"}, "error: unexpected argument '-1'" + set_usage},
      {{"store", "set", "--name", "n", "--port"},
       "error: a value is required for '--port <PORT>' but none was supplied" + set_usage},
      {{"store", "set", "--name", "n", "--dir", ""},
       "error: invalid value '' for '--dir <DIR>': a path must not be empty" + set_usage},
      {{"store", "set", "--name", "n", "--once", "--once"},
       "error: the argument '--once' cannot be used more than once" + set_usage},
      {{"store", "set", "--name", "n", "--name", "m"},
       "error: the argument '--name <NAME>' cannot be used more than once" + set_usage},
      {{"store", "set", "--name", "n", "--once=true"}, "error: flag '--once' takes no value" + set_usage},
      {{"store", "set", "--name", "\xff"},
       "error: invalid value '\xEF\xBF\xBD' for '--name <NAME>': the value is not valid UTF-8" + set_usage},
      {{"exec", "--", "ok", "\xc3"},
       "error: invalid value '\xEF\xBF\xBD' for '[WORDS]...': the value is not valid UTF-8\n\n"
       "Usage: tool exec [OPTIONS] [WORDS]...\n"},
      {{"exec", "--", "x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const ParseOutcome outcome = parse_words(c.words);
    if (c.text.empty()) {
      EXPECT_TRUE(std::holds_alternative<Matches>(outcome));
      continue;
    }
    const Exit* exit = std::get_if<Exit>(&outcome);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->code, 2);
    EXPECT_EQ(exit->stream, Stream::Err);
    EXPECT_EQ(exit->text, c.text);
  }
}

TEST(ArgsParse, NumbersAreStrictlyDecimal) {
  const std::string refused[] = {"010x", "0x1F", " 5", "5 ", "+5", "1e3", "", "٣"};
  for (const std::string& value : refused) {
    SCOPED_TRACE(value);
    const ParseOutcome outcome = parse_words({"store", "set", "--name", "n", "--port", value});
    EXPECT_TRUE(std::holds_alternative<Exit>(outcome));
  }
  const ParseOutcome outcome = parse_words({"store", "set", "--name", "n", "--port", "010"});
  const Matches& m = expect_matches(outcome);
  ASSERT_EQ(m.chain.size(), 3u);
  EXPECT_EQ(m.chain[2].number("port"), 10u);
}

}  // namespace
}  // namespace tarnex_args
