#pragma once

// A temp-file store behind the controller's shared state, with enrolled agents whose keys the
// test holds, queued jobs, and the messages an agent sends.

#include <chrono>
#include <string>
#include <vector>

#include "tarnex/controller/app_state.h"

#include "session/session_bounds.h"
#include "tarnex/core/id.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/testing/store_fixture.h"

namespace tarnex_controller::testing {

namespace wire = tarnex_protocol;
namespace job = tarnex_domain::job;
namespace agent = tarnex_domain::agent;
using tarnex_store::testing::must;
using tarnex_store::testing::RawDb;

struct TestAgent {
  std::string id;
  tarnex_core::identity::AgentKeyPair keys;
};

inline wire::WireMessage message(wire::WirePayload payload, std::string correlation = "corr-1") {
  wire::WireMessage m;
  m.message_id = "msg-test";
  m.correlation_id = std::move(correlation);
  m.timestamp_ms = 1;
  m.payload = std::move(payload);
  return m;
}

inline std::string encode(const wire::WireMessage& m) { return wire::encode_message(m).value(); }

inline wire::WireMessage hello(const TestAgent& a) {
  return message(wire::WirePayload::AgentHello{a.id, a.keys.fingerprint}, "corr-hello");
}
inline wire::WireMessage auth_response(const TestAgent& a, const std::string& nonce) {
  return message(
      wire::WirePayload::AuthResponse{nonce, tarnex_core::identity::sign_challenge(a.keys.private_key_hex, nonce).value()},
      "corr-auth");
}
inline wire::WireMessage heartbeat(const std::string& agent_id) {
  return message(wire::WirePayload::Heartbeat{agent_id, "online"});
}
inline wire::WireMessage facts(const std::string& agent_id, std::string body = R"({"hostname":"web-1"})") {
  return message(wire::WirePayload::FactsSnapshot{agent_id, std::move(body)});
}
inline wire::WireMessage metrics(const std::string& agent_id, std::string body = R"({"load":0.5})") {
  return message(wire::WirePayload::MetricsSnapshot{agent_id, std::move(body)});
}
inline wire::WireMessage chunk(const std::string& job_id, const std::string& task_id, std::uint64_t sequence,
                               std::string data = "out") {
  return message(wire::WirePayload::OutputChunk{job_id, task_id, wire::OutputStream::Stdout, sequence, std::move(data)});
}
inline wire::WireMessage result(const std::string& job_id, const std::string& task_id, std::int32_t exit_code) {
  return message(wire::WirePayload::TaskResult{job_id, task_id, exit_code});
}

class StoreFixture {
 public:
  StoreFixture()
      : file_(dir_.path() / "tarnex.db"),
        state_(make_app_state(must(tarnex_store::SqliteStore::open(file_.string())),
                              ControllerIdentity{"pk", "fp", "sk"}, ControllerTransportSettings{})) {}

  ControllerAppState& state() { return state_; }
  RawDb raw() const { return RawDb(file_); }
  const std::filesystem::path& db_file() const { return file_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Runs fn(SqliteStore&) under the store lock, as the controller does.
  template <class F>
  void with_store(F&& fn) {
    auto done = state_.store->with_locked([&](tarnex_store::SqliteStore& store) { fn(store); });
    if (!done) ADD_FAILURE() << done.error().message();
  }

  TestAgent add_agent(const std::string& id, agent::AgentStatus status = agent::AgentStatus::Pending) {
    TestAgent a{id, tarnex_core::identity::generate_agent_key_pair().value()};
    with_store([&](tarnex_store::SqliteStore& store) { must(store.insert_agent(agent::Agent{
        .id = agent::AgentId::new_(id).value(),
        .name = agent::AgentName::new_("host-" + id).value(),
        .identity = agent::AgentIdentity{a.keys.public_key_hex, a.keys.fingerprint},
        .labels = {},
        .pinned_controller = std::nullopt,
        .last_seen_at = std::nullopt,
        .status = status,
    }));
      // The controller learns of agents it did not enroll itself only at start.
      if (auto loaded = state_.sessions->directory.load(store); !loaded) ADD_FAILURE() << loaded.error().message();
    });
    return a;
  }

  // A queued command job with one assignment per agent; task ids "{job}-task-{i}".
  void command_job(const std::string& id, const std::vector<std::string>& agents) {
    const auto task = job::CommandTask::new_("printf", {"demo-ok"}, std::chrono::milliseconds(30'000)).value();
    with_store([&](tarnex_store::SqliteStore& store) {
      auto tx = must(store.begin_immediate());
      must(store.save_command_job_record(record(id), task));
      save_assignments(store, id, agents);
      must(tx.commit());
    });
  }

  void drift_job(const std::string& id, const std::vector<std::string>& agents,
                 const std::string& document = "name: web\nkind: drift\n") {
    with_store([&](tarnex_store::SqliteStore& store) {
      auto tx = must(store.begin_immediate());
      must(store.save_drift_check_job_record(record(id), document));
      save_assignments(store, id, agents);
      must(tx.commit());
    });
  }

  // A queued runbook job whose steps each have `timeout`.
  void runbook_job(const std::string& id, const std::vector<std::string>& agents, std::chrono::milliseconds timeout) {
    with_store([&](tarnex_store::SqliteStore& store) {
      auto tx = must(store.begin_immediate());
      must(store.save_runbook_job_record(record(id, timeout), "name: steps\n"));
      save_assignments(store, id, agents);
      must(tx.commit());
    });
  }

  std::string job_status(const std::string& id) { return raw().scalar("SELECT status FROM jobs WHERE id = '" + id + "'"); }
  std::string agent_status(const std::string& id) {
    return raw().scalar("SELECT status FROM agents WHERE id = '" + id + "'");
  }
  // "category|action|actor|target|value_kind|value_text", oldest first.
  std::vector<std::string> audit() {
    return raw().rows(
        "SELECT category, action, actor, target, value_kind, value_text FROM audit_events ORDER BY id");
  }

 private:
  static job::JobRecord record(const std::string& id, std::chrono::milliseconds timeout = std::chrono::milliseconds(30'000)) {
    return job::JobRecord{id, timeout, job::RiskLevel::High,
                          job::ApprovalRequirement::AdminConfirmation, job::JobStatus::Queued};
  }

  static void save_assignments(tarnex_store::SqliteStore& store, const std::string& id,
                               const std::vector<std::string>& agents) {
    const auto now = std::chrono::system_clock::now();
    for (std::size_t i = 0; i < agents.size(); ++i) {
      const std::string n = std::to_string(i);
      must(store.save_task_assignment_record(job::TaskEnvelope{
          .job_id = id,
          .task_id = id + "-task-" + n,
          .agent_id = agent::AgentId::new_(agents[i]).value(),
          .nonce = id + "-" + n,
          .payload_hash = "command:" + n + ":" + agents[i],
          .signature = std::string(128, 'a'),
          .issued_at = now,
          .expires_at = now + std::chrono::seconds(60),
      }));
    }
  }

  tarnex_testing::TempDir dir_;
  std::filesystem::path file_;
  ControllerAppState state_;
};

}  // namespace tarnex_controller::testing
