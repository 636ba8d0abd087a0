#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "fake_connection.h"
#include "tarnex/application/payload.h"
#include "tarnex/base/time.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/core/identity.h"
#include "tarnex/protocol/codec.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/scripted_peer.h"
#include "tarnex/testing/task_signing.h"

namespace tarnex_cli {
namespace {

using tarnex_cli_test::FakeConnection;
using tarnex_cli_test::PeerConnection;
using tarnex_cli_test::PeerTransport;
using tarnex_cli_test::ScriptedPeer;
using tarnex_protocol::WireMessage;
using tarnex_protocol::WirePayload;
using namespace std::chrono_literals;

std::string encode(WirePayload payload) {
  return *tarnex_protocol::encode_message(WireMessage{1, "msg-c", "corr-c", std::nullopt, 1, std::move(payload)});
}

WireMessage decode(const std::optional<std::string>& text) {
  if (!text) {
    ADD_FAILURE() << "no message";
    return {};
  }
  auto message = tarnex_protocol::decode_message(*text);
  EXPECT_TRUE(message) << *text;
  return message ? *message : WireMessage{};
}

// The controller's key, the agent's files and a machine whose facts come from an empty tree.
class AgentSession : public ::testing::Test {
 protected:
  void SetUp() override {
    controller_ = *tarnex_core::identity::generate_agent_key_pair();
    agent_ = *tarnex_core::identity::generate_agent_key_pair();
    options_.websocket.read_timeout = 5s;
    options_.host.proc_root = dir_ / "proc";
    options_.host.etc_root = dir_ / "etc";
    options_.host.run = [](tarnex_runner::CommandSpec) -> tarnex::Result<tarnex_runner::CommandOutput, tarnex_runner::RunnerError> {
      return tarnex::Err(tarnex_runner::RunnerError::Io("not on this test machine"));
    };
  }

  LocalAgentConfig config(const std::string& url) const {
    return {url, std::nullopt, "agent-a", agent_.fingerprint, agent_.private_key_hex, controller_.fingerprint};
  }

  std::string identity_document(const std::string& key) const {
    return "{\"controller_public_key\":\"" + key + "\",\"controller_fingerprint\":\"" + controller_.fingerprint +
           "\",\"controller_signing_public_key\":\"" + key + "\",\"controller_signing_fingerprint\":\"" +
           controller_.fingerprint + "\",\"tls_endpoint\":{\"external_url\":null,\"tls_enabled\":false}}";
  }

  ScriptedPeer::Handler identity(std::string body = {}) const {
    if (body.empty()) body = identity_document(controller_.public_key_hex);
    return [body](PeerConnection& c) {
      auto request = c.read_request();
      EXPECT_TRUE(request && request->target == "/api/controller/identity" && request->method == "GET");
      EXPECT_EQ(request ? request->headers.count("authorization") : 1u, 0u);
      c.respond(200, "OK", body);
    };
  }

  // Accepts the upgrade and authenticates the agent; the agent's messages are kept.
  bool handshake(PeerConnection& c) {
    auto request = c.read_request();
    if (!request || request->target != "/api/agents/ws" || !c.accept_websocket()) return false;
    received_.push_back(decode(c.ws_read()));
    c.ws_write(encode(WirePayload::AuthChallenge{"challenge-1"}));
    received_.push_back(decode(c.ws_read()));
    c.ws_write(encode(WirePayload::AuthAccepted{}));
    for (int i = 0; i < 3; ++i) received_.push_back(decode(c.ws_read()));
    return true;
  }

  // A session whose controller sends `final` (or closes) after the snapshots and then collects
  // what the agent sends until it drops the connection.
  ScriptedPeer::Handler session(std::function<void(PeerConnection&)> after_snapshots) {
    return [this, after_snapshots](PeerConnection& c) {
      ASSERT_TRUE(handshake(c));
      after_snapshots(c);
      while (auto text = c.ws_read()) received_.push_back(decode(text));
    };
  }

  // Delivers `task`, keeps what the agent sends up to the task's last message (its result or
  // the security event refusing it), then ends the session as `ending` does.
  ScriptedPeer::Handler task_session(std::string task, std::function<void(PeerConnection&)> ending) {
    return [this, task, ending](PeerConnection& c) {
      ASSERT_TRUE(handshake(c));
      c.ws_write_binary(task);
      while (auto text = c.ws_read()) {
        received_.push_back(decode(text));
        const auto& payload = received_.back().payload;
        if (payload.get_if<WirePayload::TaskResult>() != nullptr ||
            payload.get_if<WirePayload::SecurityEvent>() != nullptr) {
          break;
        }
      }
      ending(c);
    };
  }

  tarnex::Result<void, CliError> run(const LocalAgentConfig& cfg) { return run_agent_heartbeat_once(cfg, options_); }

  template <class T>
  std::vector<const T*> received_of() const {
    std::vector<const T*> out;
    for (const auto& m : received_) {
      if (const auto* p = m.payload.get_if<T>()) out.push_back(p);
    }
    return out;
  }

  tarnex_testing::TempDir dir_;
  tarnex_core::identity::AgentKeyPair controller_;
  tarnex_core::identity::AgentKeyPair agent_;
  AgentSessionOptions options_;
  std::vector<WireMessage> received_;
};

TEST_F(AgentSession, IdleSessionAuthenticatesReportsAndEndsWhenTheControllerCloses) {
  ScriptedPeer peer(PeerTransport::Plain, {identity(), session([](PeerConnection& c) { c.ws_close(""); })});
  auto done = run(config(peer.url()));
  ASSERT_TRUE(peer.finish());
  ASSERT_TRUE(done) << done.error().message();
  ASSERT_EQ(received_.size(), 5u);

  const auto* hello = received_[0].payload.get_if<WirePayload::AgentHello>();
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->agent_id, "agent-a");
  EXPECT_EQ(hello->fingerprint, agent_.fingerprint);
  const auto* answer = received_[1].payload.get_if<WirePayload::AuthResponse>();
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->nonce, "challenge-1");
  EXPECT_TRUE(*tarnex_core::identity::verify_challenge_signature(agent_.public_key_hex, "challenge-1", answer->signature));
  const auto* heartbeat = received_[2].payload.get_if<WirePayload::Heartbeat>();
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_EQ(heartbeat->status, "online");
  const auto* facts = received_[3].payload.get_if<WirePayload::FactsSnapshot>();
  ASSERT_NE(facts, nullptr);
  EXPECT_TRUE(facts->body.starts_with("{\"")) << facts->body;
  EXPECT_NE(received_[4].payload.get_if<WirePayload::MetricsSnapshot>(), nullptr);

  std::set<std::string> ids;
  for (const auto& m : received_) {
    EXPECT_EQ(m.correlation_id, received_[0].correlation_id);
    EXPECT_EQ(m.agent_id, std::optional<std::string>("agent-a"));
    EXPECT_TRUE(m.message_id.starts_with("msg-"));
    ids.insert(m.message_id);
  }
  EXPECT_TRUE(received_[0].correlation_id.starts_with("corr-"));
  EXPECT_EQ(ids.size(), received_.size());
}

TEST_F(AgentSession, FinalReadDropsOtherMessagesButFailsOnADroppedConnection) {
  ScriptedPeer peer(PeerTransport::Plain,
                    {identity(), session([](PeerConnection& c) { c.ws_write(encode(WirePayload::AuthAccepted{})); }),
                     identity(), [this](PeerConnection& c) { ASSERT_TRUE(handshake(c)); }});
  auto ignored = run(config(peer.url()));
  EXPECT_TRUE(ignored) << ignored.error().message();
  // The second controller ends the script, which drops the TCP connection without a close frame.
  auto dropped = run(config(peer.url()));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), CliError::Kind::Http);
  EXPECT_NE(dropped.error().message(), "http error: websocket read timed out");
  EXPECT_TRUE(peer.finish());
}

TEST_F(AgentSession, HandshakeAnswersOfTheWrongKindOrARefusalFailTheSession) {
  struct Case {
    const char* name;
    std::function<void(PeerConnection&)> controller;
    std::string message;
  };
  const Case cases[] = {
      {"challenge skipped",
       [](PeerConnection& c) {
         c.ws_read();
         c.ws_write(encode(WirePayload::AuthAccepted{}));
       },
       "http error: expected auth challenge"},
      {"not accepted",
       [](PeerConnection& c) {
         c.ws_read();
         c.ws_write(encode(WirePayload::AuthChallenge{"n"}));
         c.ws_read();
         c.ws_write(encode(WirePayload::Heartbeat{"x", "online"}));
       },
       "http error: expected auth accepted"},
      {"refused with a close reason",
       [](PeerConnection& c) {
         c.ws_read();
         c.ws_close("unknown agent");
       },
       "http error: protocol json error: expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = c.controller;
    ScriptedPeer peer(PeerTransport::Plain, {identity(), [controller](PeerConnection& conn) {
                                               conn.read_request();
                                               ASSERT_TRUE(conn.accept_websocket());
                                               controller(conn);
                                               conn.wait_for_client_close();
                                             }});
    auto failed = run(config(peer.url()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_TRUE(peer.finish());
  }
}

TEST_F(AgentSession, AControllerThatStopsAnsweringFailsTheReadAtItsDeadline) {
  options_.websocket.read_timeout = 300ms;
  ScriptedPeer peer(PeerTransport::Plain, {identity(), [](PeerConnection& c) {
                                             c.read_request();
                                             ASSERT_TRUE(c.accept_websocket());
                                             c.wait_for_client_close();
                                           }});
  auto failed = run(config(peer.url()));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "http error: websocket read timed out");
  EXPECT_TRUE(peer.finish());
}

TEST_F(AgentSession, IdentityFailuresEndTheSessionBeforeAnyWebSocket) {
  auto other = *tarnex_core::identity::generate_agent_key_pair();
  struct Case {
    const char* name;
    ScriptedPeer::Handler answer;
    std::string message;
  };
  const std::string pinned = controller_.fingerprint;
  const Case cases[] = {
      {"another key under the pinned fingerprint", identity(identity_document(other.public_key_hex)),
       "http error: controller signing fingerprint changed from " + pinned + " to " + other.fingerprint +
           "; explicit re-enroll is required because this may indicate controller key rotation or a security issue"},
      {"a key that is not hex", identity(identity_document("zz")),
       "identity error: " + tarnex_core::identity::IdentityError::invalid_hex().message()},
      {"404", [](PeerConnection& c) { c.read_request(); c.respond(404, "Not Found", "{}"); },
       "http error: HTTP/1.1 404 Not Found"},
      {"no standard reason", [](PeerConnection& c) { c.read_request(); c.respond(599, "Odd", "{}"); },
       "http error: HTTP/1.1 599 request failed"},
      {"no controller fingerprint",
       identity("{\"controller_public_key\":\"" + controller_.public_key_hex + "\"}"),
       "http error: missing field `controller_fingerprint` at line 1 column 92"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(PeerTransport::Plain, {c.answer, [](PeerConnection&) { ADD_FAILURE() << "connected"; }});
    auto failed = run(config(peer.url()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.message);
    EXPECT_EQ(peer.accepted(), 1);
  }
}

TEST_F(AgentSession, ADocumentWithoutSigningKeyPinsAndVerifiesWithThePublicKey) {
  const std::string body = "{\"controller_public_key\":\"" + controller_.public_key_hex +
                           "\",\"controller_fingerprint\":\"whatever\",\"unknown\":1}";
  ScriptedPeer peer(PeerTransport::Plain, {identity(body), session([](PeerConnection& c) { c.ws_close(""); })});
  auto done = run(config(peer.url()));
  EXPECT_TRUE(done) << done.error().message();
  EXPECT_TRUE(peer.finish());
}

// Answers the upgrade request with a redirect to `location`.
ScriptedPeer::Handler redirect(std::string location) {
  return [location](PeerConnection& c) {
    c.read_request();
    c.write("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
}

TEST_F(AgentSession, FollowsThreeUpgradeRedirectsWithoutACaFileAndFailsOnTheFourth) {
  // The peer's port is known only once it listens, so the absolute locations are built lazily.
  std::string base;
  auto redirect_to = [&base](std::string path) {
    return [&base, path](PeerConnection& c) { redirect(base + path)(c); };
  };
  ScriptedPeer peer(PeerTransport::Plain,
                    {identity(), redirect_to("/r1"), redirect("/r2"), redirect_to("/api/agents/ws"),
                     session([](PeerConnection& c) { c.ws_close(""); }), identity(), redirect("/a"), redirect("/b"),
                     redirect("/c"), redirect("/d")});
  base = "ws://127.0.0.1:" + std::to_string(peer.port());
  auto followed = run(config(peer.url()));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(received_of<WirePayload::Heartbeat>().size(), 1u);
  auto too_many = run(config(peer.url()));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), "http error: too many WebSocket redirects (more than 3)");
  EXPECT_TRUE(peer.finish());
}

TEST_F(AgentSession, WithACaFileAPlainUrlNeverReadsItForTheWebSocketAndFollowsNoRedirect) {
  tarnex_cli_test::TestPki pki = tarnex_cli_test::make_test_pki(dir_.path());
  LocalAgentConfig cfg = config("");
  cfg.tls_ca_cert = pki.ca_cert;
  // The identity client reads the CA file; removing it afterwards shows the WebSocket does not.
  auto identity_then_remove = [this, &pki](PeerConnection& c) {
    identity()(c);
    std::filesystem::remove(pki.ca_cert);
  };
  ScriptedPeer peer(PeerTransport::Plain, {identity_then_remove, session([](PeerConnection& c) { c.ws_close(""); }),
                                           identity(), redirect("/api/agents/ws")});
  cfg.url = peer.url();
  auto done = run(cfg);
  ASSERT_TRUE(done) << done.error().message();
  tarnex_testing::write_file(pki.ca_cert, pki.ca_pem);
  auto redirected = run(cfg);
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().message(), "http error: websocket upgrade refused: HTTP/1.1 302 Found");
  EXPECT_TRUE(peer.finish());
}

// Makes the given CA the system's public roots for the life of the guard.
class PublicRootsGuard {
 public:
  explicit PublicRootsGuard(const std::filesystem::path& ca) { ::setenv("SSL_CERT_FILE", ca.c_str(), 1); }
  ~PublicRootsGuard() { ::unsetenv("SSL_CERT_FILE"); }
};

TEST_F(AgentSession, OverTlsTheCaFileIsTheOnlyTrustOfTheWebSocket) {
  tarnex_cli_test::TestPki pki = tarnex_cli_test::make_test_pki(dir_.path());
  tarnex_testing::write_file(dir_.path() / "key-only.pem", tarnex_testing::read_file(pki.server_key));
  ScriptedPeer peer(PeerTransport::Tls,
                    {identity(), session([](PeerConnection& c) { c.ws_close(""); }), identity(),
                     [](PeerConnection&) {}, identity()},
                    &pki);
  LocalAgentConfig cfg = config(peer.url());
  cfg.tls_ca_cert = pki.ca_cert;
  auto trusted = run(cfg);
  ASSERT_TRUE(trusted) << trusted.error().message();

  // The same other CA file: the identity fetch trusts the public roots beside it, the WebSocket
  // trusts the file alone.
  PublicRootsGuard roots(pki.ca_cert);
  cfg.tls_ca_cert = pki.other_ca_cert;
  auto refused = run(cfg);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos)
      << refused.error().message();

  cfg.tls_ca_cert = dir_.path() / "key-only.pem";
  auto empty = run(cfg);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "http error: TLS CA certificate file has no certificates: " + (dir_ / "key-only.pem"));
  EXPECT_TRUE(peer.finish());
}

TEST_F(AgentSession, WithoutACaFileTlsUsesThePublicRootsAndNeverRedirectsToPlainText) {
  tarnex_cli_test::TestPki pki = tarnex_cli_test::make_test_pki(dir_.path());
  PublicRootsGuard roots(pki.ca_cert);
  ScriptedPeer peer(PeerTransport::Tls,
                    {identity(), session([](PeerConnection& c) { c.ws_close(""); }), identity(),
                     redirect("ws://127.0.0.1:1/api/agents/ws")},
                    &pki);
  auto done = run(config(peer.url()));
  ASSERT_TRUE(done) << done.error().message();
  auto downgraded = run(config(peer.url()));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().message(),
            "http error: refusing WebSocket redirect from TLS to plain text: ws://127.0.0.1:1/api/agents/ws");
  EXPECT_TRUE(peer.finish());
}

// A command assignment signed by the controller for agent-a.
std::string command_assignment(const tarnex_core::identity::AgentKeyPair& key, const std::string& nonce,
                               const std::string& agent = "agent-a") {
  const std::vector<std::string> args{"-c", "echo out; echo err >&2; exit 3"};
  const std::string payload = tarnex_application::command_payload_hash("sh", args, agent, 0);
  const tarnex_protocol::TaskWire task = tarnex_protocol::CommandTaskWire{"sh", args, 10'000, 4096};
  tarnex_protocol::SignedTaskEnvelopeWire envelope{
      " job-1 ", "task-1", agent, 0, tarnex_base::time::epoch_millis(std::chrono::system_clock::now()) + 60'000,
      nonce, payload, ""};
  envelope.signature = tarnex_cli_test::sign_task(envelope, task, key.private_key_hex);
  return encode(WirePayload::TaskAssignment{envelope, task});
}

TEST_F(AgentSession, RunsASignedCommandOnceAndRefusesItsReplayInALaterSession) {
  const std::string task = command_assignment(controller_, "session-replay-nonce");
  auto close = [](PeerConnection& c) { EXPECT_TRUE(c.ws_close("")); };
  ScriptedPeer peer(PeerTransport::Plain,
                    {identity(), task_session(task, close), identity(), task_session(task, close)});
  auto first = run(config(peer.url()));
  ASSERT_TRUE(first) << first.error().message();
  auto second = run(config(peer.url()));
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(peer.finish());

  std::string output;
  for (const auto* chunk : received_of<WirePayload::OutputChunk>()) {
    EXPECT_EQ(chunk->job_id, " job-1 ");
    output += chunk->data;
  }
  EXPECT_NE(output.find("out\n"), std::string::npos);
  EXPECT_NE(output.find("err\n"), std::string::npos);
  const auto results = received_of<WirePayload::TaskResult>();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->exit_code, 3);
  EXPECT_EQ(results[0]->job_id, " job-1 ");
  const auto events = received_of<WirePayload::SecurityEvent>();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->action, "task_verification_failed");
  EXPECT_EQ(events[0]->detail, "task envelope nonce was already used");
}

TEST_F(AgentSession, ATaskAnswerCountsOnlyOnceTheControllersCloseFrameArrives) {
  options_.task_confirmation_timeout = 300ms;
  const std::string unconfirmed = "http error: controller did not confirm the task result";
  const tarnex_cli_test::TestPki pki = tarnex_cli_test::make_test_pki(dir_.path());
  struct Case {
    const char* name;
    PeerTransport transport;
    std::function<void(PeerConnection&)> ending;
    bool confirmed;
  };
  auto close_frame = [](PeerConnection& c) { EXPECT_TRUE(c.ws_close("")); };
  // A killed controller: its kernel ends the stream, and over TLS no close_notify comes first.
  auto killed = [](PeerConnection&) {};
  const Case cases[] = {
      // The agent answers the close frame, so the controller's closing handshake completes.
      {"close frame", PeerTransport::Plain, close_frame, true},
      {"close frame over TLS", PeerTransport::Tls, close_frame, true},
      {"end of stream", PeerTransport::Plain, killed, false},
      {"TLS truncated without close_notify", PeerTransport::Tls, killed, false},
      {"reset", PeerTransport::Plain, [](PeerConnection& c) { c.reset(); }, false},
      {"reset over TLS", PeerTransport::Tls, [](PeerConnection& c) { c.reset(); }, false},
      {"silence until the deadline", PeerTransport::Plain,
       [](PeerConnection& c) { EXPECT_TRUE(c.wait_for_client_close()); }, false},
      {"a message in place of the close", PeerTransport::Plain,
       [](PeerConnection& c) {
         c.ws_write(encode(WirePayload::AuthAccepted{}));
         EXPECT_TRUE(c.wait_for_client_close());
       },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string nonce = "confirmation-" + std::to_string(round++);
    ScriptedPeer peer(c.transport, {identity(), task_session(command_assignment(controller_, nonce), c.ending)}, &pki);
    LocalAgentConfig cfg = config(peer.url());
    if (c.transport == PeerTransport::Tls) cfg.tls_ca_cert = pki.ca_cert;
    auto done = run(cfg);
    EXPECT_TRUE(peer.finish());
    if (c.confirmed) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      // A reset also says what the connection reported.
      EXPECT_TRUE(done.error().message().starts_with(unconfirmed)) << done.error().message();
    }
  }
  // A refused task is answered by its security event, which needs the same confirmation.
  const std::string replayed = command_assignment(controller_, "confirmation-0");
  ScriptedPeer peer(PeerTransport::Plain, {identity(), task_session(replayed, [](PeerConnection& c) {
                                             EXPECT_TRUE(c.wait_for_client_close());
                                           })});
  auto refused = run(config(peer.url()));
  EXPECT_TRUE(peer.finish());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), unconfirmed);
  ASSERT_FALSE(received_of<WirePayload::SecurityEvent>().empty());
}

// The final read alone, without a network.
class FinalRead : public ::testing::Test {
 protected:
  void SetUp() override { controller_ = *tarnex_core::identity::generate_agent_key_pair(); }

  tarnex::Result<FinalReadOutcome, CliError> handle(FakeConnection& connection, const std::string& key) {
    return read_and_handle_task_assignment(connection, tarnex_cli_test::test_agent_config(), "corr-1", key, guard_);
  }

  tarnex_core::identity::AgentKeyPair controller_;
  tarnex_runner::NonceReplayGuard guard_;
};

TEST_F(FinalRead, AFailedEnvelopeCheckSendsOneSecurityEventAndRunsNothing) {
  auto small_order = "0100000000000000000000000000000000000000000000000000000000000000";
  auto forger = *tarnex_core::identity::generate_agent_key_pair();
  auto tampered = command_assignment(controller_, "n-tampered");
  tampered.replace(tampered.find("exit 3"), 6, "exit 4");
  struct Case {
    const char* name;
    std::string frame;
    std::string key;
    std::string detail;
  };
  const Case cases[] = {
      {"tampered task body", tampered, controller_.public_key_hex, "task envelope signature is invalid"},
      {"another target", command_assignment(controller_, "n-target", "agent-b"), controller_.public_key_hex,
       "task envelope target agent mismatch"},
      {"forged signature", command_assignment(forger, "n-forged"), controller_.public_key_hex,
       "task envelope signature is invalid"},
      {"small-order key", command_assignment(controller_, "n-small"), small_order, "task envelope signature is invalid"},
      {"repeated nonce", command_assignment(controller_, "n-used"), controller_.public_key_hex,
       "task envelope nonce was already used"},
  };
  ASSERT_TRUE(guard_.accept_once("n-used"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection connection;
    connection.queue_text(c.frame);
    auto handled = handle(connection, c.key);
    ASSERT_TRUE(handled) << handled.error().message();
    EXPECT_EQ(*handled, FinalReadOutcome::TaskAnswered);
    ASSERT_EQ(connection.sent.size(), 1u);
    const auto* event = connection.payload<WirePayload::SecurityEvent>(0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->agent_id, "agent-a");
    EXPECT_EQ(event->action, "task_verification_failed");
    EXPECT_EQ(event->detail, c.detail);
  }
}

TEST_F(FinalRead, ExpiredEnvelopesAreRefusedAndBlankFieldsFailWithoutAnEvent) {
  const std::string payload = tarnex_application::drift_check_payload_hash("doc", "agent-a", 0);
  auto assignment = [&](std::string nonce, std::uint64_t expires) {
    const tarnex_protocol::TaskWire task = tarnex_protocol::DriftCheckTaskWire{"doc"};
    tarnex_protocol::SignedTaskEnvelopeWire envelope{"j", "t", "agent-a", 0, expires, std::move(nonce), payload, ""};
    envelope.signature = tarnex_cli_test::sign_task(envelope, task, controller_.private_key_hex);
    return encode(WirePayload::TaskAssignment{envelope, task});
  };
  FakeConnection expired;
  expired.queue_text(assignment("n-exp", 1));
  ASSERT_TRUE(handle(expired, controller_.public_key_hex));
  ASSERT_EQ(expired.sent.size(), 1u);
  EXPECT_EQ(expired.payload<WirePayload::SecurityEvent>(0)->detail, "task envelope is expired");

  FakeConnection blank;
  blank.queue_text(assignment(" \t", UINT64_MAX));
  auto failed = handle(blank, controller_.public_key_hex);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "http error: task nonce cannot be empty");
  EXPECT_TRUE(blank.sent.empty());
}

TEST(TaskConfirmation, OnlyTheControllersCloseFrameConfirmsAndAResetSaysWhy) {
  struct Case {
    const char* name;
    tarnex::Result<PeerEnding, CliError> ending;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"close frame", PeerEnding::CloseFrame, std::nullopt},
      {"end of stream", PeerEnding::EndOfStream, "http error: controller did not confirm the task result"},
      {"data frame", PeerEnding::DataFrame, "http error: controller did not confirm the task result"},
      {"silence", PeerEnding::Silence, "http error: controller did not confirm the task result"},
      {"reset", tarnex::Err(CliError::http("Connection reset by peer")),
       "http error: controller did not confirm the task result: Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConnection connection;
    connection.endings.push_back(c.ending);
    auto confirmed = await_task_confirmation(connection, 1s);
    if (c.error) {
      ASSERT_FALSE(confirmed);
      EXPECT_EQ(confirmed.error().message(), *c.error);
    } else {
      EXPECT_TRUE(confirmed) << confirmed.error().message();
    }
  }
}

TEST_F(FinalRead, CloseAndOtherKindsEndWellButAResetIsAnError) {
  FakeConnection closed;
  closed.incoming.push_back(WsFrame{WsFrame::Kind::Close, "bye"});
  EXPECT_EQ(handle(closed, controller_.public_key_hex), FinalReadOutcome::NoTask);
  FakeConnection other;
  other.queue_text(encode(WirePayload::AuthAccepted{}));
  EXPECT_EQ(handle(other, controller_.public_key_hex), FinalReadOutcome::NoTask);
  EXPECT_TRUE(other.sent.empty());
  FakeConnection reset;
  auto failed = handle(reset, controller_.public_key_hex);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "http error: Connection reset by peer");
}

}  // namespace
}  // namespace tarnex_cli
