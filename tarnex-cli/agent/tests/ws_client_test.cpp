#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "tarnex/testing/scripted_peer.h"
#include "tarnex/cli/agent/endpoint.h"
#include "tarnex/cli/agent/ws_connection.h"

namespace tarnex_cli {
namespace {

using tarnex_cli_test::PeerConnection;
using tarnex_cli_test::PeerTransport;
using tarnex_cli_test::ScriptedPeer;
using namespace std::chrono_literals;

TEST(AgentWebSocket, ASendThatTheControllerNeverTakesInFailsAtTheDeadline) {
  std::promise<void> test_done;
  std::shared_future<void> released = test_done.get_future().share();
  ScriptedPeer peer(PeerTransport::Plain, {[released](PeerConnection& c) {
                      c.read_request();
                      ASSERT_TRUE(c.accept_websocket());
                      // Reads nothing more, so the text piles up in the socket buffers.
                      released.wait_for(30s);
                    }});
  auto endpoint = parse_controller_url(peer.url());
  ASSERT_TRUE(endpoint) << endpoint.error().message();
  WsConnectOptions options;
  options.read_timeout = 300ms;
  auto connection = connect_agent_websocket(*endpoint, std::nullopt, options);
  ASSERT_TRUE(connection) << connection.error().message();

  // Larger than the most that loopback's send and receive buffers can hold together.
  const std::string text(48u * 1024 * 1024, 'x');
  auto sent = (*connection)->send_text(text);
  test_done.set_value();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message(), "http error: websocket write timed out");
  EXPECT_TRUE(peer.finish());
}

}  // namespace
}  // namespace tarnex_cli
