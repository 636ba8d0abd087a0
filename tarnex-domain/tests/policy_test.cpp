#include <tarnex/domain/policy.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using tarnex_domain::policy::parse_policy_document;
using tarnex_domain::policy::PolicyCheck;

// Exercises the rules that are easy to break: labels written out of key order and a
// repeated key, a label line without a colon, a tab after the leading spaces, a
// comment cut, a later "remediation:" section that needs the approval flag, and
// parameters whose key "name" must not rename the policy once it has a name.
constexpr const char* kPolicy =
    "apiVersion: tarnex/v1\n"
    "kind: Policy # comment\r\n"
    "metadata:\n"
    "  name: web-drift\n"
    "spec:\n"
    "  selector:\n"
    "    matchLabels:\n"
    "      role: web\n"
    "      env: prod\n"
    "      role: api\n"
    "      not a label\n"
    "  checks:\n"
    "    - id: motd\n"
    "      file:\n"
    "        path: /etc/motd\n"
    "        sha256: 9f86d081884c7d65\n"
    "    - id: vim\n"
    "      package:\n"
    "        name: vim\n"
    "        state: absent\n"
    "    - id: ssh\n"
    "      \tservice:\n"
    "        name: sshd\t\n"
    "        state: running\n"
    "        just words\n"
    "remediation:\n"
    "  approvalRequired: true\n";

std::vector<std::pair<std::string, std::string>> labels_of(const tarnex_domain::policy::Policy& p) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& l : p.selector.as_labels()->labels) out.emplace_back(l.key, l.value);
  return out;
}

TEST(PolicyDocument, FixtureParsesWithLabelsInKeyOrder) {
  auto policy = parse_policy_document(kPolicy);
  ASSERT_TRUE(policy.has_value()) << policy.error().message();
  EXPECT_EQ(policy->name, "web-drift");
  EXPECT_EQ(labels_of(*policy),
            (std::vector<std::pair<std::string, std::string>>{{"env", "prod"}, {"role", "api"}}));
  ASSERT_EQ(policy->checks.size(), 3u);
  EXPECT_EQ(policy->checks[0], PolicyCheck(PolicyCheck::File{"motd", "/etc/motd", "9f86d081884c7d65"}));
  EXPECT_EQ(policy->checks[1], PolicyCheck(PolicyCheck::Package{"vim", "vim", false}));
  EXPECT_EQ(policy->checks[2], PolicyCheck(PolicyCheck::Service{"ssh", "sshd"}));
  EXPECT_EQ(policy->checks[2].kind_str(), "service");
}

constexpr const char* kHead =
    "apiVersion: v1\n"
    "kind: Policy\n"
    "metadata:\n"
    "  name: p\n"
    "spec:\n"
    "  selector:\n"
    "    matchLabels:\n"
    "      role: web\n"
    "  checks:\n";

std::string with_checks(const std::string& checks) { return kHead + checks; }

TEST(PolicyDocument, CheckVariants) {
  struct Case {
    const char* what;
    std::string document;
    PolicyCheck expected;
  } const cases[] = {
      {"package without state is present",
       with_checks("    - id: a\n      package:\n        name: vim\n"),
       PolicyCheck::Package{"a", "vim", true}},
      {"package state present", with_checks("    - id: a\n      package:\n        name: vim\n"
                                            "        state: present\n"),
       PolicyCheck::Package{"a", "vim", true}},
      {"package state is exact", with_checks("    - id: a\n      package:\n        name: vim\n"
                                             "        state: Present\n"),
       PolicyCheck::Package{"a", "vim", false}},
      {"kind from trailing colons and empty id",
       with_checks("    - id:\n      file::\n        path: /etc/x\n        sha256: ab\n"),
       PolicyCheck::File{"", "/etc/x", "ab"}},
      {"spec: alone opens the checks section",
       "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n    - id: s\n      service:\n"
       "        name: ssh\n        state: running\nselector:\n  matchLabels:\n      role: web\n",
       PolicyCheck::Service{"s", "ssh"}},
      {"blanks around the colon are trimmed",
       with_checks("    - id: f\n      file:\n        path :\u00a0/etc/x\n        sha256\u3000: ab\n"),
       PolicyCheck::File{"f", "/etc/x", "ab"}},
      {"approval then remediation header in either order",
       with_checks("    - id: s\n      service:\n        name: ssh\n        state: running\n"
                   "  approvalRequired: true\n  remediation:\n    restart: yes\n"),
       PolicyCheck::Service{"s", "ssh"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto policy = parse_policy_document(c.document);
    ASSERT_TRUE(policy.has_value()) << policy.error().message();
    ASSERT_EQ(policy->checks.size(), 1u);
    EXPECT_EQ(policy->checks[0], c.expected);
  }
}

// The section flags and the indentation thresholds, each row one step past a rule where a
// slip in the reader would change the outcome. An empty message means the document parses
// into one check.
TEST(PolicyDocument, SectionFlagsAndIndentation) {
  const std::string file_check = "    - id: f\n      file:\n        path: /etc/x\n        sha256: ab\n";
  const std::string to_match_labels =
      "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  selector:\n    matchLabels:\n";
  struct Case {
    const char* what;
    std::string document;
    const char* message;
  } const cases[] = {
      {"a flag line at indentation 1 does nothing",
       with_checks(file_check) + "remediation:\n approvalRequired: true\n",
       "policy remediation requires approvalRequired: true in MVP"},
      {"a deeper remediation header marks the section too",
       with_checks(file_check) + "  remediation:\n    restart: yes\n",
       "policy remediation requires approvalRequired: true in MVP"},
      {"a deeper remediation header closes the checks",
       with_checks(file_check) + "  remediation:\n    approvalRequired: true\n    - id: r\n", ""},
      {"another top-level line closes the checks", with_checks(file_check) + "status:\n    - id: z\n",
       ""},
      {"matchLabels leaves the checks open",
       to_match_labels + "      role: web\n    - id: s\n    service:\n    name: ssh\n"
                         "    state: running\n",
       ""},
      {"a match label at indentation 5 is no label",
       to_match_labels + "     role: web\n  checks:\n" + file_check,
       "policy missing required field: spec.selector.matchLabels"},
      {"a check line at indentation 3 is ignored",
       with_checks("   - id: f\n      file:\n        path: /x\n        sha256: ab\n"),
       "policy missing required field: spec.checks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto policy = parse_policy_document(c.document);
    if (*c.message == '\0') {
      ASSERT_TRUE(policy.has_value()) << policy.error().message();
      EXPECT_EQ(policy->checks.size(), 1u);
    } else {
      ASSERT_FALSE(policy.has_value());
      EXPECT_EQ(policy.error().message(), c.message);
    }
  }
}

TEST(PolicyDocument, ErrorsInOrder) {
  const std::string file_check = "    - id: f\n      file:\n        path: /etc/x\n        sha256: ab\n";
  const std::string remediation_no_approval = "remediation:\n  steps: restart\n";
  struct Case {
    const char* what;
    std::string document;
    const char* message;
  } const cases[] = {
      {"empty document", "", "policy missing required field: apiVersion"},
      {"remediation without approval", with_checks(file_check) + remediation_no_approval,
       "policy remediation requires approvalRequired: true in MVP"},
      {"remediation rule comes before missing fields", remediation_no_approval,
       "policy remediation requires approvalRequired: true in MVP"},
      {"remediation followed by another section",
       "remediation:\n  steps: x\n" + with_checks(file_check),
       "policy remediation requires approvalRequired: true in MVP"},
      {"approval cleared later",
       with_checks(file_check) + "remediation:\n  approvalRequired: true\n  approvalRequired: false\n",
       "policy remediation requires approvalRequired: true in MVP"},
      {"approval text must be exact",
       with_checks(file_check) + "remediation:\n  approvalRequired:  true\n",
       "policy remediation requires approvalRequired: true in MVP"},
      {"approval at indentation 0 does not count",
       with_checks(file_check) + "remediation:\napprovalRequired: true\n",
       "policy remediation requires approvalRequired: true in MVP"},
      {"a check error comes before the remediation rule",
       with_checks("    - id: a\n      user:\n") + remediation_no_approval,
       "unsupported policy check: user"},
      {"no kind", "apiVersion: v1\n", "policy missing required field: kind"},
      {"other kind", "apiVersion: v1\nkind: Runbook\n", "unsupported policy kind: Runbook"},
      {"kind line inside a check",
       with_checks("    - id: f\n      file:\n        kind: Runbook\n        path: /x\n"
                   "        sha256: ab\n"),
       "unsupported policy kind: Runbook"},
      {"no name", "apiVersion: v1\nkind: Policy\n", "policy missing required field: metadata.name"},
      {"no match labels despite valid checks",
       "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  checks:\n" + file_check,
       "policy missing required field: spec.selector.matchLabels"},
      {"label line without colon is no label",
       "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  selector:\n"
       "    matchLabels:\n      role web\n  checks:\n" + file_check,
       "policy missing required field: spec.selector.matchLabels"},
      {"no checks", kHead, "policy missing required field: spec.checks"},
      {"label value with a blank",
       "apiVersion: v1\nkind: Policy\nmetadata:\n  name: p\nspec:\n  selector:\n"
       "    matchLabels:\n      zone: a b\n      app: x\n  checks:\n" + file_check,
       "invalid policy selector: invalid selector: app=x,zone=a b"},
      {"no check kind", with_checks("    - id: a\n        path: /x\n"),
       "policy missing required field: check kind"},
      {"unknown check kind", with_checks("    - id: a\n      user:\n"),
       "unsupported policy check: user"},
      {"empty sha256 value sets the kind",
       with_checks("    - id: f\n      file:\n        path: /etc/x\n        sha256:\n"),
       "unsupported policy check: sha256"},
      {"file without path", with_checks("    - id: f\n      file:\n        sha256: ab\n"),
       "policy missing required field: file.path"},
      {"file without sha256", with_checks("    - id: f\n      file:\n        path: /x\n"),
       "policy missing required field: file.sha256"},
      {"package without name", with_checks("    - id: p\n      package:\n        state: absent\n"),
       "policy missing required field: package.name"},
      {"service without name", with_checks("    - id: s\n      service:\n        state: running\n"),
       "policy missing required field: service.name"},
      {"service without state", with_checks("    - id: s\n      service:\n        name: ssh\n"),
       "policy missing required field: service.state"},
      {"service stopped",
       with_checks("    - id: s\n      service:\n        name: ssh\n        state: stopped\n"),
       "unsupported service state: stopped"},
      {"metadata after the checks names the policy from a check parameter",
       "apiVersion: v1\nkind: Policy\nspec:\n  selector:\n    matchLabels:\n      role: web\n"
       "  checks:\n    - id: p\n      package:\n        name: vim\nmetadata:\n  name: p\n",
       "policy missing required field: package.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto policy = parse_policy_document(c.document);
    ASSERT_FALSE(policy.has_value());
    EXPECT_EQ(policy.error().message(), c.message);
  }
}

}  // namespace
