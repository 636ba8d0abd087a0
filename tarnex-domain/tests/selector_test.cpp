#include <tarnex/domain/selector.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using tarnex_domain::agent::Agent;
using tarnex_domain::agent::AgentId;
using tarnex_domain::agent::AgentLabel;
using tarnex_domain::agent::AgentName;
using tarnex_domain::agent::AgentStatus;
using tarnex_domain::selector::Selector;

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs labels_of(const Selector& selector) {
  Pairs out;
  for (const auto& l : selector.as_labels()->labels) out.emplace_back(l.key, l.value);
  return out;
}

TEST(SelectorParse, LabelListsKeepOrderAndDuplicates) {
  struct Case {
    const char* text;
    Pairs labels;
  } const cases[] = {
      {"role=web", {{"role", "web"}}},
      {"role=web,env=demo", {{"role", "web"}, {"env", "demo"}}},
      {"role=web,role=db", {{"role", "web"}, {"role", "db"}}},
      {"role=web,role=web", {{"role", "web"}, {"role", "web"}}},
      {"team/x=a.b_c-d", {{"team/x", "a.b_c-d"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto selector = Selector::parse(c.text);
    ASSERT_TRUE(selector.has_value());
    ASSERT_NE(selector->as_labels(), nullptr);
    EXPECT_EQ(labels_of(*selector), c.labels);
  }
}

TEST(SelectorParse, AgentPrefixKeepsTheRestUntrimmed) {
  struct Case {
    const char* text;
    const char* name;
  } const cases[] = {
      {"agent:web-1", "web-1"},
      {"agent: web", " web"},
      {"agent:a=b,c", "a=b,c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto selector = Selector::parse(c.text);
    ASSERT_TRUE(selector.has_value());
    ASSERT_NE(selector->as_agent(), nullptr);
    EXPECT_EQ(selector->as_agent()->name, c.name);
  }
}

TEST(SelectorParse, RefusalsShowTheWholeText) {
  const char* const cases[] = {
      "",            // one empty piece
      "role=web, env=demo",
      "role=web,",   // trailing empty piece
      ",role=web",
      "role=web,,env=demo",
      "role",        // no "="
      "role=web=x",  // value holds "="
      "=web",
      "role=",
      "role = web",
      "agent:",
      "agent: \t",
      "agent:\u3000\u00a0",
      "Agent:web",   // not the prefix: a label list without "="
      " agent:web",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto selector = Selector::parse(text);
    ASSERT_FALSE(selector.has_value());
    EXPECT_EQ(selector.error().message(), std::string("invalid selector: ") + text);
    EXPECT_EQ(selector.error().text(), text);
  }
}

Agent make_agent(const std::string& id, const std::string& name, const Pairs& labels) {
  std::vector<AgentLabel> built;
  for (const auto& [k, v] : labels) built.push_back(AgentLabel::new_(k, v).value());
  return Agent{AgentId::new_(id).value(), AgentName::new_(name).value(), {}, std::move(built),
               std::nullopt, std::nullopt, AgentStatus::Online};
}

TEST(SelectorMatches, LabelsAreASubsetByteForByte) {
  const Agent web = make_agent("id-1", "web-1", {{"role", "web"}, {"env", "prod"}, {"zone", "a"}});
  struct Case {
    const char* selector;
    bool matches;
  } const cases[] = {
      {"role=web", true},
      {"env=prod,role=web", true},          // order does not matter
      {"role=web,role=web", true},          // one label satisfies both
      {"role=web,role=db", false},          // needs both values
      {"role=Web", false},                  // case matters
      {"Role=web", false},
      {"role=web,missing=x", false},
      {"agent:web-1", true},
      {"agent:id-1", false},                // the id is never consulted
      {"agent:WEB-1", false},
      {"agent: web-1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    auto selector = Selector::parse(c.selector);
    ASSERT_TRUE(selector.has_value());
    EXPECT_EQ(selector->matches(web), c.matches);
  }
}

TEST(SelectorMatches, TwoValuesOfOneKeyNeedAnAgentCarryingBoth) {
  auto selector = Selector::parse("role=web,role=db").value();
  EXPECT_TRUE(selector.matches(make_agent("a", "a", {{"role", "db"}, {"role", "web"}})));
  EXPECT_FALSE(selector.matches(make_agent("b", "b", {{"role", "web"}})));
  EXPECT_FALSE(selector.matches(make_agent("c", "c", {})));
}

}  // namespace
