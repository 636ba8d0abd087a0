#include "tarnex/protocol/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnex_protocol {
namespace {

std::string decode_error(std::string_view text) {
  auto r = decode_message(text);
  if (r) return "<decoded>";
  return r.error().message();
}

TEST(Smoke, Heartbeat) {
  WireMessage m;
  m.message_id = "msg-1";
  m.correlation_id = "corr-1";
  m.agent_id = "agent-1";
  m.timestamp_ms = 42;
  m.payload = WirePayload::Heartbeat{"agent-1", "online"};
  auto text = encode_message(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
  auto back = decode_message(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(decode_error(""), "");
  EXPECT_EQ(decode_error("{\"payload\":{\"payload\":{\"agent_id\":1},\"type\":\"heartbeat\"}}"), "");
}

}  // namespace
}  // namespace tarnex_protocol
