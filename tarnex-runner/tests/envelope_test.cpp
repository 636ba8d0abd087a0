#include "tarnex/runner/envelope.h"

#include <gtest/gtest.h>

#include "tarnex/application/payload.h"
#include "tarnex/core/identity.h"

namespace tarnex_runner {
namespace {

using namespace std::chrono_literals;
using tarnex_domain::agent::AgentId;
using tarnex_domain::job::TaskEnvelope;
using tarnex_protocol::CommandTaskWire;
using tarnex_protocol::TaskWire;
using Clock = std::chrono::system_clock;

// The key of the controller that signs, and a correctly signed command envelope for agent-a.
class EnvelopeCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = tarnex_core::identity::generate_agent_key_pair();
    ASSERT_TRUE(pair);
    key_ = *pair;
    task_ = CommandTaskWire{"echo", {"a b", "c"}, 1000, 100};
    envelope_ = signed_envelope(tarnex_application::command_payload_hash("echo", std::vector<std::string>{"a b", "c"},
                                                                         "agent-a", 3),
                                "nonce-1", task_);
  }

  // An envelope for agent-a with the payload text, signed as the controller signs it for `task`.
  TaskEnvelope signed_envelope(std::string payload, std::string nonce, const TaskWire& task) const {
    TaskEnvelope envelope{"job-1", "task-1", agent("agent-a"), std::move(nonce), std::move(payload), std::nullopt,
                          now_ - 1h, now_ + 1min};
    envelope.signature = *tarnex_core::identity::sign_challenge(key_.private_key_hex, received_task_text(envelope, task));
    return envelope;
  }

  static AgentId agent(std::string id) { return *AgentId::new_(std::move(id)); }

  tarnex::Result<void, RunnerError> check(const TaskEnvelope& envelope, const TaskWire& task,
                                          std::string_view key = {}) {
    return verify_signed_envelope_once(envelope, task, agent("agent-a"), now_,
                                       key.empty() ? std::string_view(key_.public_key_hex) : key, guard_);
  }

  tarnex_core::identity::AgentKeyPair key_;
  Clock::time_point now_ = Clock::now();
  TaskWire task_;
  std::optional<TaskEnvelope> envelope_;
  NonceReplayGuard guard_;
};

TEST_F(EnvelopeCheck, AcceptsASignedEnvelopeOnceAndAFutureIssueTime) {
  envelope_->issued_at = now_ + 24h;
  envelope_->signature =
      *tarnex_core::identity::sign_challenge(key_.private_key_hex, received_task_text(*envelope_, task_));
  EXPECT_TRUE(check(*envelope_, task_));
  auto again = check(*envelope_, task_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "task envelope nonce was already used");
}

TEST_F(EnvelopeCheck, RefusesEachFaultWithItsTextAndLeavesTheNonceFree) {
  struct Case {
    const char* name;
    std::function<void(TaskEnvelope&, TaskWire&, std::string&)> spoil;
    const char* message;
  };
  const std::string other_signature = *tarnex_core::identity::sign_challenge(key_.private_key_hex, "something else");
  // The payload text alone, as signatures covered it before the other members were signed.
  const std::string payload_only_signature =
      *tarnex_core::identity::sign_challenge(key_.private_key_hex, envelope_->payload_hash);
  const Case cases[] = {
      {"another target, also expired and unsigned",
       [](TaskEnvelope& e, TaskWire&, std::string&) {
         e.agent_id = agent("agent-b");
         e.expires_at = Clock::time_point{};
         e.signature.reset();
       },
       "task envelope target agent mismatch"},
      {"expires exactly now", [&](TaskEnvelope& e, TaskWire&, std::string&) { e.expires_at = now_; },
       "task envelope is expired"},
      {"unsigned", [](TaskEnvelope& e, TaskWire&, std::string&) { e.signature.reset(); }, "task envelope is unsigned"},
      {"forged signature", [&](TaskEnvelope& e, TaskWire&, std::string&) { e.signature = other_signature; },
       "task envelope signature is invalid"},
      {"signature not hex", [](TaskEnvelope& e, TaskWire&, std::string&) { e.signature = "zz"; },
       "task envelope signature is invalid"},
      {"signature over the payload text alone",
       [&](TaskEnvelope& e, TaskWire&, std::string&) { e.signature = payload_only_signature; },
       "task envelope signature is invalid"},
      {"small-order key",
       [](TaskEnvelope&, TaskWire&, std::string& key) {
         key = "0100000000000000000000000000000000000000000000000000000000000000";
       },
       "task envelope signature is invalid"},
      {"another program than the signed one",
       [](TaskEnvelope&, TaskWire& t, std::string&) { std::get<CommandTaskWire>(t.value).program = "rm"; },
       "task envelope signature is invalid"},
      {"other arguments",
       [](TaskEnvelope&, TaskWire& t, std::string&) { std::get<CommandTaskWire>(t.value).args = {"a", "b", "c"}; },
       "task envelope signature is invalid"},
      {"another task kind",
       [](TaskEnvelope&, TaskWire& t, std::string&) { t = tarnex_protocol::DriftCheckTaskWire{"x"}; },
       "task envelope signature is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEnvelope envelope = *envelope_;
    TaskWire task = task_;
    std::string key = key_.public_key_hex;
    c.spoil(envelope, task, key);
    auto refused = check(envelope, task, key);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.message);
  }
  // None of the refused envelopes used up the nonce.
  EXPECT_TRUE(check(*envelope_, task_));
}

// Every member the agent relies on is signed: an envelope or body changed after signing in any
// one of them is refused as invalid, for each kind of task, and leaves the nonce free. Moving
// the expiry later is how a task captured before its expiry would be replayed after it.
TEST_F(EnvelopeCheck, RefusesATaskWithAnySignedMemberChanged) {
  using tarnex_protocol::DriftCheckTaskWire;
  using tarnex_protocol::RunbookExecutionTaskWire;
  const TaskWire command = task_;
  const TaskWire runbook = RunbookExecutionTaskWire{"name: r\n", 5000, true};
  const TaskWire drift = DriftCheckTaskWire{"policy"};
  struct Case {
    const char* name;
    const TaskWire& signed_task;
    std::function<void(TaskEnvelope&, TaskWire&)> change;
  } const cases[] = {
      {"command job id", command, [](TaskEnvelope& e, TaskWire&) { e.job_id = "job-2"; }},
      {"command task id", command, [](TaskEnvelope& e, TaskWire&) { e.task_id = "task-2"; }},
      {"command nonce", command, [](TaskEnvelope& e, TaskWire&) { e.nonce = "nonce-2"; }},
      {"command issue time", command, [](TaskEnvelope& e, TaskWire&) { e.issued_at -= 1ms; }},
      {"command expiry moved later", command, [](TaskEnvelope& e, TaskWire&) { e.expires_at += 24h; }},
      {"command time-out raised", command,
       [](TaskEnvelope&, TaskWire& t) { std::get<CommandTaskWire>(t.value).timeout_ms = 1001; }},
      {"command output cap raised", command,
       [](TaskEnvelope&, TaskWire& t) { std::get<CommandTaskWire>(t.value).max_output_bytes = UINT64_MAX; }},
      {"runbook nonce", runbook, [](TaskEnvelope& e, TaskWire&) { e.nonce = "nonce-2"; }},
      {"runbook expiry moved later", runbook, [](TaskEnvelope& e, TaskWire&) { e.expires_at += 1s; }},
      {"runbook time-out raised", runbook,
       [](TaskEnvelope&, TaskWire& t) { std::get<RunbookExecutionTaskWire>(t.value).timeout_ms = 5001; }},
      {"runbook confirmation withdrawn", runbook,
       [](TaskEnvelope&, TaskWire& t) { std::get<RunbookExecutionTaskWire>(t.value).confirmed_high_risk = false; }},
      {"drift check job id", drift, [](TaskEnvelope& e, TaskWire&) { e.job_id = "job-2"; }},
      {"drift check expiry moved later", drift, [](TaskEnvelope& e, TaskWire&) { e.expires_at += 1h; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = std::visit(
        [](const auto& body) -> std::string {
          using Body = std::decay_t<decltype(body)>;
          if constexpr (std::is_same_v<Body, CommandTaskWire>) {
            return tarnex_application::command_payload_hash(body.program, body.args, "agent-a", 0);
          } else if constexpr (std::is_same_v<Body, RunbookExecutionTaskWire>) {
            return tarnex_application::runbook_payload_hash(body.runbook_document, "agent-a", 0);
          } else {
            return tarnex_application::drift_check_payload_hash(body.policy_document, "agent-a", 0);
          }
        },
        c.signed_task.value);
    const TaskEnvelope original = signed_envelope(payload, std::string("n-") + c.name, c.signed_task);
    TaskEnvelope envelope = original;
    TaskWire task = c.signed_task;
    c.change(envelope, task);
    auto refused = check(envelope, task);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "task envelope signature is invalid");
    EXPECT_TRUE(check(original, c.signed_task));
  }
}

// The signed text joins program and arguments without escaping, so each pair below shares one
// text. The controller signed the first command (it refuses to sign the second kind, see
// command_payload_ambiguity); the second arrives with that signature and must not run.
TEST_F(EnvelopeCheck, RefusesACommandThatSharesTheSignedTextOfAnother) {
  struct Case {
    const char* name;
    CommandTaskWire signed_command;
    CommandTaskWire sent_command;
  } const cases[] = {
      {"one empty argument for none", {"echo", {}, 1000, 100}, {"echo", {""}, 1000, 100}},
      {"two arguments run as one", {"sh", {"-c", "id"}, 1000, 100}, {"sh", {"-c\x1fid"}, 1000, 100}},
      {"a colon moved from an argument to the program", {"x", {":y"}, 1000, 100}, {"x:", {"y"}, 1000, 100}},
  };
  int nonce = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        tarnex_application::command_payload_hash(c.signed_command.program, c.signed_command.args, "agent-a", 0);
    ASSERT_EQ(text, tarnex_application::command_payload_hash(c.sent_command.program, c.sent_command.args, "agent-a", 0));
    const TaskEnvelope envelope = signed_envelope(text, "n-" + std::to_string(++nonce), c.signed_command);
    auto refused = check(envelope, c.sent_command);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "task envelope signature is invalid");
    EXPECT_TRUE(check(envelope, c.signed_command));
  }
}

TEST_F(EnvelopeCheck, RefusesSignedTextsWhoseIndexOrAgentIsNotCanonical) {
  const char* payloads[] = {
      "command:03:agent-a:echo:a b\x1f" "c",
      "command:+3:agent-a:echo:a b\x1f" "c",
      "command::agent-a:echo:a b\x1f" "c",
      "command:99999999999999999999:agent-a:echo:a b\x1f" "c",
      "command:3:agent-b:echo:a b\x1f" "c",
      "command",
  };
  for (const char* payload : payloads) {
    SCOPED_TRACE(payload);
    auto refused = check(signed_envelope(payload, "n", task_), task_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "task envelope signature is invalid");
  }
  const std::string runbook = "name: r\n";
  const tarnex_protocol::RunbookExecutionTaskWire runbook_task{runbook, 1, false};
  EXPECT_TRUE(check(signed_envelope(tarnex_application::runbook_payload_hash(runbook, "agent-a", 18446744073709551615u),
                                    "n-rb", runbook_task),
                    runbook_task));
}

}  // namespace
}  // namespace tarnex_runner
