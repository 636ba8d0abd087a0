#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tarnex/cli/agent/http.h"
#include "tarnex/testing/files.h"
#include "tarnex/testing/scripted_peer.h"

namespace tarnex_cli {
namespace {

using tarnex_cli_test::PeerConnection;
using tarnex_cli_test::PeerRequest;
using tarnex_cli_test::PeerTransport;
using tarnex_cli_test::ScriptedPeer;

// A loopback port on which nothing listens.
std::uint16_t closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

ScriptedPeer::Handler answer(unsigned status, std::string reason, std::string body,
                             std::optional<PeerRequest>* seen = nullptr) {
  return [=](PeerConnection& c) {
    auto request = c.read_request();
    if (seen != nullptr) *seen = request;
    c.respond(status, reason, body);
  };
}

TEST(HttpRequestUrl, SendsBearerAndJsonBodyAndReturnsTheSyntheticResponse) {
  std::optional<PeerRequest> seen;
  ScriptedPeer peer(PeerTransport::Plain, {answer(201, "Created", "{\"ok\":true}", &seen)});
  auto response = http_request_url(peer.url() + "/ignored", "POST", "/api/jobs", "tok-1", std::string("{\"a\":1}"));
  ASSERT_TRUE(peer.finish());
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(*response, "HTTP/1.1 201 Created\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/api/jobs");
  EXPECT_EQ(seen->headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen->headers["content-type"], "application/json");
  EXPECT_EQ(seen->headers["host"], "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(seen->body, "{\"a\":1}");
}

TEST(HttpGetUrl, ReturnsTheWholeBodyOrTheStatusLine) {
  std::optional<PeerRequest> seen;
  ScriptedPeer peer(PeerTransport::Plain,
                    {answer(200, "OK", "a\r\n\r\nb", &seen), answer(599, "Whatever", "{}"), answer(302, "Found", "")});
  auto body = http_get_url(peer.url(), "/api/jobs/1/output", "t");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "a\r\n\r\nb");
  EXPECT_EQ(seen->headers.count("content-type"), 0u);
  auto unknown = http_get_url(peer.url(), "/x", "t");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "http error: HTTP/1.1 599 Unknown");
  // Redirects are not followed: the answer shows as it is.
  auto redirect = http_get_url(peer.url(), "/x", "t");
  ASSERT_FALSE(redirect);
  EXPECT_EQ(redirect.error().message(), "http error: HTTP/1.1 302 Found");
  EXPECT_TRUE(peer.finish());
}

TEST(HttpClient, FailsAtTheDeadlineWhenThePeerNeverAnswers) {
  ScriptedPeer peer(PeerTransport::Plain, {[](PeerConnection& c) {
                      c.read_request();
                      // Hold the connection open without answering until the client gives up.
                      c.read_request();
                    }});
  auto client = http_client(std::nullopt, std::chrono::milliseconds(300));
  ASSERT_TRUE(client);
  auto endpoint = parse_controller_url(peer.url());
  auto response = client->request(*endpoint, "GET", "/api/controller/identity", {}, "");
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(),
            "http error: request to " + peer.url() + "/api/controller/identity failed: operation timed out");
  EXPECT_TRUE(peer.finish());
}

TEST(HttpRequest, WritesRawTextToLoopbackAndReadsToTheEnd) {
  std::optional<PeerRequest> seen;
  ScriptedPeer peer(PeerTransport::Plain, {answer(200, "OK", "x\r\n\r\ny", &seen), answer(404, "Not Found", "{}")});
  auto response = http_request(peer.port(), "DELETE", "/api/a", std::string("tok"), std::string("{}"));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_TRUE(response->starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(response->ends_with("\r\n\r\nx\r\n\r\ny"));
  EXPECT_EQ(seen->method, "DELETE");
  EXPECT_EQ(seen->headers["authorization"], "Bearer tok");
  EXPECT_EQ(seen->headers["content-length"], "2");
  EXPECT_EQ(seen->headers["connection"], "close");
  auto missing = http_get(peer.port(), "/api/b", std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "http error: HTTP/1.1 404 Not Found");
  EXPECT_TRUE(peer.finish());

  auto refused = http_get(closed_port(), "/", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CliError::Kind::Io);
  EXPECT_NE(refused.error().message().find("refused"), std::string::npos) << refused.error().message();
}

class HttpTls : public ::testing::Test {
 protected:
  tarnex_testing::TempDir dir_;
  tarnex_cli_test::TestPki pki_ = tarnex_cli_test::make_test_pki(dir_.path());
};

TEST_F(HttpTls, TrustsTheCaFileBesideThePublicRootsAndNothingElse) {
  ScriptedPeer peer(PeerTransport::Tls,
                    {answer(200, "OK", "{}"), [](PeerConnection&) {}, [](PeerConnection&) {}}, &pki_);
  auto endpoint = parse_controller_url(peer.url());
  ASSERT_TRUE(endpoint);
  auto with_ca = http_client(pki_.ca_cert);
  ASSERT_TRUE(with_ca) << with_ca.error().message();
  auto ok = with_ca->request(*endpoint, "GET", "/api/controller/identity", {}, "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200u);

  for (const std::optional<std::filesystem::path>& ca : {std::optional(pki_.other_ca_cert),
                                                         std::optional<std::filesystem::path>()}) {
    SCOPED_TRACE(ca ? ca->string() : "public roots only");
    auto client = http_client(ca);
    ASSERT_TRUE(client);
    auto refused = client->request(*endpoint, "GET", "/", {}, "");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos)
        << refused.error().message();
  }
  EXPECT_TRUE(peer.finish());
}

TEST_F(HttpTls, CaFilesAreReadAsPemCertificates) {
  const std::string key = tarnex_testing::read_file(pki_.server_key);
  tarnex_testing::write_file(dir_.path() / "mixed.pem", key + pki_.ca_pem + key + pki_.ca_pem);
  tarnex_testing::write_file(dir_.path() / "key-only.pem", key);
  tarnex_testing::write_file(dir_.path() / "broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");

  auto mixed = load_pem_certificates(dir_.path() / "mixed.pem");
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->size(), 2u);

  auto key_only = canonicalize_tls_ca_cert(dir_ / "key-only.pem");
  ASSERT_FALSE(key_only);
  EXPECT_EQ(key_only.error().message(), "http error: TLS CA certificate file has no certificates: " +
                                            std::filesystem::canonical(dir_.path() / "key-only.pem").string());

  auto broken = http_client(dir_.path() / "broken.pem");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("http error: failed to parse TLS CA certificate file " +
                                                   (dir_ / "broken.pem") + ": "))
      << broken.error().message();

  auto missing = canonicalize_tls_ca_cert(dir_ / "none.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CliError::Kind::Io);
  auto unreadable = http_client(dir_.path() / "none.pem");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind(), CliError::Kind::Io);

  std::filesystem::create_symlink(pki_.ca_cert, dir_.path() / "link.pem");
  auto canonical = canonicalize_tls_ca_cert(dir_.path() / "link.pem");
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, std::filesystem::canonical(pki_.ca_cert));
}


// A loopback port that takes connections into its backlog and never says a word.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
    }
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Whether a failed request may have reached the peer: never when it failed before its first byte
// was written (nothing listens, a certificate the client refuses, a handshake that never ends),
// possibly once it was written, whatever became of the answer.
TEST_F(HttpTls, AFailureTellsWhetherTheRequestMayHaveReachedThePeer) {
  using enum RequestReach;
  enum class Peer { None, Silent, Plain, Tls };
  const ScriptedPeer::Handler ignore = [](PeerConnection&) {};
  struct Case {
    const char* name;
    Peer peer;
    const char* scheme;
    ScriptedPeer::Handler handler;
    RequestReach reach;
  };
  const Case cases[] = {
      {"nothing listens", Peer::None, "http", ignore, NotSent},
      {"a certificate of another CA", Peer::Tls, "https", ignore, NotSent},
      {"a handshake that never ends", Peer::Silent, "https", ignore, NotSent},
      {"closed after the request", Peer::Plain, "http", [](PeerConnection& c) { c.read_request(); }, MaybeReceived},
      {"reset after the request", Peer::Plain, "http",
       [](PeerConnection& c) {
         c.read_request();
         c.reset();
       },
       MaybeReceived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScriptedPeer> peer;
    std::optional<SilentListener> silent;
    std::uint16_t port = 0;
    switch (c.peer) {
      case Peer::None:
        port = closed_port();
        break;
      case Peer::Silent:
        port = silent.emplace().port();
        break;
      case Peer::Plain:
      case Peer::Tls:
        port = peer.emplace(c.peer == Peer::Tls ? PeerTransport::Tls : PeerTransport::Plain,
                            std::vector<ScriptedPeer::Handler>{c.handler}, &pki_)
                   .port();
        break;
    }
    auto endpoint = parse_controller_url(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(endpoint);
    // The deadline only ends the handshake that never does; the other cases fail at once.
    auto client = http_client(std::nullopt, std::chrono::milliseconds(300));
    ASSERT_TRUE(client);
    auto failed = client->exchange(*endpoint, "POST", "/api/agents/enroll", {}, "{}");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().reach, c.reach) << failed.error().error.message();
    if (peer) {
      EXPECT_TRUE(peer->finish());
    }
  }
}

}  // namespace
}  // namespace tarnex_cli
