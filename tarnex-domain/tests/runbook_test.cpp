#include <tarnex/domain/runbook.h>

#include <gtest/gtest.h>

#include <string>

#include "runbook_builder.h"

namespace {

using tarnex_domain::runbook::parse_runbook_document;
using tarnex_domain::runbook::RunbookTask;
using tarnex_domain::runbook::TaskBuilder;

// Exercises the rules that are easy to break: comments cut anywhere (also inside a
// value), CRLF endings, a tab after a comment mark, a kind written with two colons, a
// top-level line that is only a comment, and the layout's indentation levels.
constexpr const char* kRunbook =
    "# web tier baseline\r\n"
    "apiVersion: tarnex/v1 # trailing comment\r\n"
    "kind: Runbook\n"
    "metadata:\n"
    "  name: web-baseline\n"
    "\n"
    "spec:\n"
    "  targets:\n"
    "    selector: role=web,env=prod\n"
    "  tasks:\n"
    "    - id: nginx\n"
    "      package:\n"
    "        name: nginx\n"
    "        state: present #\tthe tab is inside the comment\n"
    "    - id: motd\n"
    "      file.copy:\n"
    "        dest: /etc/motd\n"
    "        content: welcome # the rest of the line is gone\n"
    "        mode: 0644\n"
    "        owner: root\n"
    "    - id:\n"
    "      service::\n"
    "        name: nginx\n"
    "        state: restarted\n"
    "        enabled: yes\n";

TEST(RunbookDocument, FixtureParsesIntoItsTasks) {
  auto runbook = parse_runbook_document(kRunbook);
  ASSERT_TRUE(runbook.has_value()) << runbook.error().message();
  EXPECT_EQ(runbook->name, "web-baseline");
  ASSERT_NE(runbook->selector.as_labels(), nullptr);
  const auto& labels = runbook->selector.as_labels()->labels;
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].key, "role");
  EXPECT_EQ(labels[1].value, "prod");

  ASSERT_EQ(runbook->tasks.size(), 3u);
  EXPECT_EQ(runbook->tasks[0], RunbookTask(RunbookTask::Package{"nginx", "nginx"}));
  EXPECT_EQ(runbook->tasks[1],
            RunbookTask(RunbookTask::FileCopy{"motd", "/etc/motd", "welcome", "0644"}));
  EXPECT_EQ(runbook->tasks[2], RunbookTask(RunbookTask::Service{"", "nginx", true, false}));
  EXPECT_EQ(runbook->tasks[2].kind_str(), "service");
  EXPECT_EQ(runbook->tasks[1].id(), "motd");
}

constexpr const char* kHeader =
    "apiVersion: v1\n"
    "kind: Runbook\n"
    "metadata:\n"
    "  name: rb\n"
    "spec:\n"
    "  targets:\n"
    "    selector: role=web\n"
    "  tasks:\n";

std::string with_tasks(const std::string& tasks) { return kHeader + tasks; }

TEST(RunbookDocument, TaskVariantsAndOptionalFields) {
  struct Case {
    const char* what;
    std::string tasks;
    RunbookTask expected;
  } const cases[] = {
      {"service started, enabled true", "    - id: s\n      service:\n        name: ssh\n"
                                        "        state: started\n        enabled: true\n",
       RunbookTask::Service{"s", "ssh", false, true}},
      {"service without enabled", "    - id: s\n      service:\n        name: ssh\n"
                                  "        state: restarted\n",
       RunbookTask::Service{"s", "ssh", true, std::nullopt}},
      {"enabled is exactly true", "    - id: s\n      service:\n        name: ssh\n"
                                  "        state: started\n        enabled: True\n",
       RunbookTask::Service{"s", "ssh", false, false}},
      {"file without mode, params at 6", "    - id: f\n      file.copy:\n      dest: /etc/..d\n"
                                         "      content: x: y\n",
       RunbookTask::FileCopy{"f", "/etc/..d", "x: y", std::nullopt}},
      {"kind from trailing colons", "    - id: p\n      package:::\n        name: vim\n"
                                    "        state: present\n        state: present\n",
       RunbookTask::Package{"p", "vim"}},
      {"later parameter replaces earlier", "    - id: p\n      package:\n        name: vim\n"
                                           "        name: emacs\n        state: present\n",
       RunbookTask::Package{"p", "emacs"}},
      {"quotes are part of the value", "    - id: f\n      file.copy:\n"
                                       "        dest: /etc/x\n        content: \"hi\"\n",
       RunbookTask::FileCopy{"f", "/etc/x", "\"hi\"", std::nullopt}},
      {"blanks around the colon are trimmed", "    - id: p\n      package:\n"
                                              "        name :\u00a0vim\n        state\u3000: present\n",
       RunbookTask::Package{"p", "vim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runbook = parse_runbook_document(with_tasks(c.tasks));
    ASSERT_TRUE(runbook.has_value()) << runbook.error().message();
    ASSERT_EQ(runbook->tasks.size(), 1u);
    EXPECT_EQ(runbook->tasks[0], c.expected);
  }
}

TEST(RunbookDocument, ErrorsInScanOrder) {
  const std::string no_selector =
      "apiVersion: v1\nkind: Runbook\nmetadata:\n  name: rb\nspec:\n  tasks:\n"
      "    - id: p\n      package:\n        name: vim\n        state: present\n";
  const std::string pkg = "    - id: p\n      package:\n        name: vim\n        state: present\n";
  struct Case {
    const char* what;
    std::string document;
    const char* message;
  } const cases[] = {
      {"empty document", "", "runbook missing required field: apiVersion"},
      {"blank document", " \n\t\n", "runbook missing required field: apiVersion"},
      {"tab outside a comment", with_tasks(pkg + "        \tenabled: x\n"),
       "invalid runbook yaml: tabs are not supported in MVP runbooks"},
      {"tab inside a value", with_tasks("    - id: p\tq\n"),
       "invalid runbook yaml: tabs are not supported in MVP runbooks"},
      {"tab wins over unknown top-level key", "name:\tx\n",
       "invalid runbook yaml: tabs are not supported in MVP runbooks"},
      {"top-level name", "name: x\n" + with_tasks(pkg), "unknown runbook top-level field: name"},
      {"top-level empty key", ": x\n", "unknown runbook top-level field: "},
      {"top-level key is trimmed", "tasks :\n", "unknown runbook top-level field: tasks"},
      {"top-level without colon", "spec extra\n", "unknown runbook top-level field: spec extra"},
      {"id line at indent 2 gives no task",
       "apiVersion: v1\nkind: Runbook\nmetadata:\n  name: rb\nspec:\n  targets:\n"
       "    selector: role=web\n  - id: p\n      package:\n        name: vim\n"
       "        state: present\n",
       "runbook missing required field: spec.tasks"},
      {"no apiVersion and no kind", "metadata:\n  name: rb\n",
       "runbook missing required field: apiVersion"},
      {"no kind", "apiVersion: v1\n", "runbook missing required field: kind"},
      {"blank kind value does not count", "apiVersion: v1\nkind:   \n",
       "runbook missing required field: kind"},
      {"other kind", "apiVersion: v1\nkind: Playbook\n", "unsupported runbook kind: Playbook"},
      {"kind line inside a task sets the document kind", with_tasks(pkg + "        kind: Job\n"),
       "unsupported runbook kind: Job"},
      {"no name", "apiVersion: v1\nkind: Runbook\n", "runbook missing required field: metadata.name"},
      {"no selector", no_selector, "runbook missing required field: spec.targets.selector"},
      {"no tasks", kHeader, "runbook missing required field: spec.tasks"},
      {"selector with a blank after the comma",
       "apiVersion: v1\nkind: Runbook\nspec:\n  targets:\n    selector: role=web, env=prod\n",
       "invalid runbook selector: invalid selector: role=web, env=prod"},
      {"task error comes before missing document fields",
       "spec:\n  tasks:\n    - id: a\n      file.copy:\n        dest: etc/x\n"
       "        content: y\n    - id: b\n",
       "unsafe file destination: etc/x"},
      {"block scalar lines are read as parameter lines",
       with_tasks("    - id: f\n      file.copy:\n        dest: /etc/x\n        content: |\n"
                  "          line one\n"),
       "invalid runbook yaml: line one"},
      {"no task kind", with_tasks("    - id: a\n        name: x\n"),
       "runbook missing required field: task kind"},
      {"empty parameter line sets the kind", with_tasks("    - id: a\n      package:\n"
                                                        "        name: vim\n        state:\n"),
       "unsupported runbook task: state"},
      {"unknown task kind", with_tasks("    - id: a\n      user:\n        name: bob\n"),
       "unsupported runbook task: user"},
      {"text without colon in a task", with_tasks("    - id: a\n      package\n"),
       "invalid runbook yaml: package"},
      {"package without name", with_tasks("    - id: a\n      package:\n        state: present\n"),
       "runbook missing required field: package.name"},
      {"package without state", with_tasks("    - id: a\n      package:\n        name: vim\n"),
       "runbook missing required field: package.state"},
      {"package state absent",
       with_tasks("    - id: a\n      package:\n        name: vim\n        state: absent\n"),
       "unsupported package state: absent"},
      {"service without name", with_tasks("    - id: a\n      service:\n        state: started\n"),
       "runbook missing required field: service.name"},
      {"service without state", with_tasks("    - id: a\n      service:\n        name: ssh\n"),
       "runbook missing required field: service.state"},
      {"service stopped",
       with_tasks("    - id: a\n      service:\n        name: ssh\n        state: stopped\n"),
       "unsupported service state: stopped"},
      {"file without dest", with_tasks("    - id: a\n      file.copy:\n        content: x\n"),
       "runbook missing required field: file.copy.dest"},
      {"unsafe dest before missing content",
       with_tasks("    - id: a\n      file.copy:\n        dest: etc/motd\n"),
       "unsafe file destination: etc/motd"},
      {"file without content", with_tasks("    - id: a\n      file.copy:\n        dest: /etc/motd\n"),
       "runbook missing required field: file.copy.content"},
      {"content cut to nothing by a hash",
       with_tasks("    - id: a\n      file.copy:\n        dest: /etc/motd\n        content: #x\n"),
       "unsupported runbook task: content"},
      {"metadata after the tasks names the runbook from a task parameter",
       "apiVersion: v1\nkind: Runbook\nspec:\n  targets:\n    selector: role=web\n  tasks:\n" + pkg +
           "metadata:\n  name: rb\n",
       "runbook missing required field: package.name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runbook = parse_runbook_document(c.document);
    ASSERT_FALSE(runbook.has_value());
    EXPECT_EQ(runbook.error().message(), c.message);
  }
}

// Each row sits one step past a threshold of the layout rules, where an off-by-one in the
// reader would change the outcome. An empty message means the document parses.
TEST(RunbookDocument, IndentationThresholds) {
  const std::string head = "apiVersion: v1\nkind: Runbook\nmetadata:\n  name: rb\nspec:\n  targets:\n";
  struct Case {
    const char* what;
    std::string document;
    const char* message;
  } const cases[] = {
      {"name at indentation 1 is structure", "apiVersion: v1\nkind: Runbook\nmetadata:\n name: rb\n",
       "runbook missing required field: metadata.name"},
      {"selector at indentation 3 is structure", head + "   selector: role=web\n",
       "runbook missing required field: spec.targets.selector"},
      {"kind line at indentation 5 is ignored",
       with_tasks("    - id: a\n     package:\n        name: vim\n        state: present\n"),
       "runbook missing required field: task kind"},
      {"apiVersion counts at any indentation",
       "kind: Runbook\nmetadata:\n  name: rb\nspec:\n  targets:\n    selector: role=web\n"
       "  tasks:\n    - id: p\n      package:\n        apiVersion: v1\n        name: vim\n"
       "        state: present\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto runbook = parse_runbook_document(c.document);
    if (*c.message == '\0') {
      ASSERT_TRUE(runbook.has_value()) << runbook.error().message();
      EXPECT_EQ(runbook->tasks.size(), 1u);
    } else {
      ASSERT_FALSE(runbook.has_value());
      EXPECT_EQ(runbook.error().message(), c.message);
    }
  }
}

TEST(RunbookDocument, UnsafeDestinations) {
  struct Case {
    const char* dest;
    bool safe;
  } const cases[] = {
      {"/etc/motd", true},   {"/etc/..d", true},       {"/..etc", true},
      {"/a/b/...", true},    {"etc/motd", false},      {"./motd", false},
      {"/", false},          {"/etc/../shadow", false}, {"/etc/..", false},
      {"\"/etc/x\"", false}, {"/..", false},        {"/../etc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dest);
    TaskBuilder builder{"f", "file.copy", {{"dest", c.dest}, {"content", "x"}}};
    auto task = builder.build();
    EXPECT_EQ(task.has_value(), c.safe);
    if (!c.safe) {
      EXPECT_EQ(task.error().message(), std::string("unsafe file destination: ") + c.dest);
    }
  }
}

TEST(RunbookDocument, RequiredFieldNeedsANonEmptyValue) {
  const tarnex_domain::runbook::Params params{{"name", "vim"}, {"state", ""}};
  EXPECT_EQ(tarnex_domain::runbook::required_field(params, "name", "package.name").value(), "vim");
  EXPECT_EQ(tarnex_domain::runbook::required_field(params, "state", "package.state").error().message(),
            "runbook missing required field: package.state");
  EXPECT_EQ(tarnex_domain::runbook::required_field(params, "other", "x.y").error().message(),
            "runbook missing required field: x.y");
}

}  // namespace
