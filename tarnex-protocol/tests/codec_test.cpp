#include "tarnex/protocol/codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnex_protocol {
namespace {

// An envelope around a payload text, and around a whole tagged payload object.
std::string with_payload(std::string_view tagged) {
  return std::string(R"({"protocol_version":1,"message_id":"m","correlation_id":"c","agent_id":"a","timestamp_ms":5,"payload":)") +
         std::string(tagged) + "}";
}

const std::string kEnvelope = R"({"job_id":"j","task_id":"j-task-0","target_agent_id":"a","issued_at_ms":1000,"expires_at_ms":2000,"nonce":"n-0","payload_hash":"h","signature":"s"})";
const std::string kCommand = R"({"program":"ls","args":["-l"],"timeout_ms":10,"max_output_bytes":20})";

// Where the message's payload stands: after its type, so the payload is read from the text,
// or before it, so the whole payload is read from a buffered value.
enum class Road { Text, Buffered };

// A task assignment with the task text given.
std::string assignment(std::string_view task, Road road = Road::Text) {
  const std::string body = R"({"envelope":)" + kEnvelope + R"(,"task":)" + std::string(task) + "}";
  if (road == Road::Buffered) return with_payload(R"({"payload":)" + body + R"(,"type":"task_assignment"})");
  return with_payload(R"({"type":"task_assignment","payload":)" + body + "}");
}

std::string chunk(std::string_view stream, Road road = Road::Text) {
  const std::string body = R"({"job_id":"j","task_id":"t","stream":)" + std::string(stream) +
                           R"(,"sequence":0,"data":"d"})";
  if (road == Road::Buffered) return with_payload(R"({"payload":)" + body + R"(,"type":"output_chunk"})");
  return with_payload(R"({"type":"output_chunk","payload":)" + body + "}");
}

std::string decode_error(std::string_view text) {
  auto r = decode_message(text);
  if (r) return "<decoded>";
  return r.error().message();
}

WireMessage message_with(WirePayload payload) {
  WireMessage m;
  m.message_id = "msg-01";
  m.correlation_id = "corr-01";
  m.agent_id = "agent-7";
  m.timestamp_ms = 1700000000123;
  m.payload = std::move(payload);
  return m;
}

SignedTaskEnvelopeWire sample_envelope() {
  return {"j", "j-task-0", "a", 1000, 2000, "n-0", "h", "s"};
}

TEST(EncodeTest, HeartbeatIsWrittenByteForByte) {
  const auto text = encode_message(message_with(WirePayload::Heartbeat{"agent-7", "online"}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"protocol_version":1,"message_id":"msg-01","correlation_id":"corr-01","agent_id":"agent-7","timestamp_ms":1700000000123,"payload":{"type":"heartbeat","payload":{"agent_id":"agent-7","status":"online"}}})");
}

TEST(EncodeTest, AbsentAgentIdIsNullAndAuthAcceptedHasNoPayloadKey) {
  WireMessage m = message_with(WirePayload::AuthAccepted{});
  m.agent_id.reset();
  const auto text = encode_message(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"protocol_version":1,"message_id":"msg-01","correlation_id":"corr-01","agent_id":null,"timestamp_ms":1700000000123,"payload":{"type":"auth_accepted"}})");
  auto back = decode_message(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(EncodeTest, RefusesAnyOtherVersionBeforeWriting) {
  WireMessage m = message_with(WirePayload::AuthAccepted{});
  m.protocol_version = 2;
  const auto text = encode_message(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), ProtocolError::Kind::VersionMismatch);
  EXPECT_EQ(text.error().message(), "protocol version mismatch: expected 1, actual 2");
}

TEST(EncodeTest, EscapesControlCharactersOnlyAndRepairsBrokenUtf8) {
  const auto text = encode_message(message_with(
      WirePayload::LogChunk{"a", "tab\there\x01 / \x7f caf\xc3\xa9 \"q\" \\ \xff"}));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("line":"tab\there\u0001 / )" "\x7f" R"( café \"q\" \\ )" "\xef\xbf\xbd\""),
            std::string::npos)
      << *text;
}

TEST(RoundTripTest, EveryKindReadsBackAsWritten) {
  const std::vector<WirePayload> payloads = {
      WirePayload::EnrollRequest{"web-1", "enroll-x", "ab", "fp", {}},
      WirePayload::EnrollRequest{"web-1", "enroll-x", "ab", "fp", {{"env", "prod"}, {"k", ""}}},
      WirePayload::EnrollResponse{"agent-1", "cd", "fp2"},
      WirePayload::AgentHello{"agent-1", "fp"},
      WirePayload::AuthChallenge{"nonce"},
      WirePayload::AuthResponse{"nonce", "sig"},
      WirePayload::AuthAccepted{},
      WirePayload::Heartbeat{"agent-1", "online"},
      WirePayload::TaskAssignment{sample_envelope(), CommandTaskWire{"ls", {}, 10, 20}},
      WirePayload::TaskAssignment{sample_envelope(), CommandTaskWire{"ls", {"-l", ""}, 10, 20}},
      WirePayload::TaskAssignment{sample_envelope(), DriftCheckTaskWire{"policy"}},
      WirePayload::TaskAssignment{sample_envelope(), RunbookExecutionTaskWire{"rb", 30000, true}},
      WirePayload::OutputChunk{"j", "t", OutputStream::Stderr, 18446744073709551615u, "out"},
      WirePayload::TaskResult{"j", "t", -1},
      WirePayload::TaskResult{"j", "t", -2147483647 - 1},
      WirePayload::SecurityEvent{"agent-1", "task_rejected", "expired"},
      WirePayload::FactsSnapshot{"agent-1", R"({"hostname":"h","n":[1,2]})"},
      WirePayload::MetricsSnapshot{"agent-1", "{}"},
      WirePayload::LogChunk{"agent-1", std::string("line\n\x00with nul", 15)},
      WirePayload::DriftReport{"agent-1", "drifted", "a", "b"},
  };
  for (const auto& payload : payloads) {
    const WireMessage m = message_with(payload);
    const auto text = encode_message(m);
    ASSERT_TRUE(text);
    SCOPED_TRACE(*text);
    const auto back = decode_message(*text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, m);
  }
  const auto empty_labels = encode_message(message_with(payloads[0]));
  EXPECT_NE(empty_labels->find(R"("labels":[])"), std::string::npos);
  const auto facts = encode_message(message_with(payloads[16]));
  EXPECT_NE(facts->find(R"("body":"{\"hostname\":\"h\",\"n\":[1,2]}")"), std::string::npos);
}

TEST(RoundTripTest, LargeStringsHaveNoLimit) {
  std::string data(5 * 1024 * 1024, 'x');
  for (std::size_t i = 0; i < data.size(); i += 4096) data[i] = '\n';
  const WireMessage m = message_with(WirePayload::OutputChunk{"j", "t", OutputStream::Stdout, 3, data});
  const auto text = encode_message(m);
  ASSERT_TRUE(text);
  const auto back = decode_message(*text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(DecodeTest, AcceptedVariantsOfTheSameMessage) {
  const WireMessage heartbeat = message_with(WirePayload::Heartbeat{"a", "online"});
  WireMessage expected = heartbeat;
  expected.message_id = "m";
  expected.correlation_id = "c";
  expected.agent_id = "a";
  expected.timestamp_ms = 5;
  const std::string hb = R"({"agent_id":"a","status":"online"})";
  const std::string texts[] = {
      with_payload(R"({"type":"heartbeat","payload":)" + hb + "}"),
      with_payload(R"({"payload":)" + hb + R"(,"type":"heartbeat"})"),
      with_payload(R"({"x":[{"y":[]}],"type":{"heartbeat":null},"z":1,"payload":{"status":"online","extra":{"a":[1,2]},"agent_id":"a"},"w":null})"),
      with_payload(R"(["heartbeat",)" + hb + "]"),
      " \t\r\n" + with_payload(R"({"type":"heartbeat","payload":)" + hb + "}") + "\n\r\t ",
      R"({"payload":{"type":"heartbeat","payload":)" + hb + R"(},"timestamp_ms":5,"agent_id":"a","correlation_id":"c","message_id":"m","protocol_version":1,"unknown":[[[]]]})",
      R"({"protocol_version":1,"message_id":"m","correlation_id":"c","\u0061gent_id":"a","timestamp_ms":5,"payload":{"type":"heartbeat","payload":)" + hb + "}}",
      R"([1,"m","c","a",5,{"type":"heartbeat","payload":)" + hb + "}]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto back = decode_message(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, expected);
  }
}

TEST(DecodeTest, AgentIdAbsentOrNullIsNone) {
  const std::string tail = R"("timestamp_ms":5,"payload":{"type":"auth_accepted"}})";
  for (const std::string& text : std::vector<std::string>{
           R"({"protocol_version":1,"message_id":"m","correlation_id":"c",)" + tail,
        R"({"protocol_version":1,"message_id":"m","correlation_id":"c","agent_id":null,)" + tail,
        R"({"protocol_version":1,"message_id":"m","correlation_id":"c","agent_id":null,"timestamp_ms":5,"payload":{"type":"auth_accepted","payload":null}})",
        std::string(R"([1,"m","c",null,5,["auth_accepted",null]])")}) {
    SCOPED_TRACE(text);
    const auto back = decode_message(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_FALSE(back->agent_id.has_value());
    EXPECT_NE(back->payload.get_if<WirePayload::AuthAccepted>(), nullptr);
  }
}

TEST(DecodeTest, VersionIsComparedOnlyAfterTheWholeText) {
  const std::string hb = R"({"type":"heartbeat","payload":{"agent_id":"a","status":"online"}})";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"protocol_version":2,"message_id":"m","correlation_id":"c","timestamp_ms":5,"payload":)" + hb + "}",
       "protocol version mismatch: expected 1, actual 2"},
      {R"({"protocol_version":0,"message_id":"m","correlation_id":"c","timestamp_ms":5,"payload":)" + hb + "}",
       "protocol version mismatch: expected 1, actual 0"},
      {R"({"protocol_version":2,"message_id":"m","correlation_id":"c","timestamp_ms":5,"payload":{"type":"heartbeat","payload":{"agent_id":"a"}}})",
       "protocol json error: missing field `status` at line 1 column 133"},
      {R"({"protocol_version":2,"message_id":"m","correlation_id":"c","timestamp_ms":5,"payload":)" + hb + "} x",
       "protocol json error: trailing characters at line 1 column 155"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error(c.text), c.error);
  }
}

struct Case {
  std::string text;
  std::string error;  // after "protocol json error: "
};

void expect_errors(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size() > 400 ? c.text.substr(0, 400) : c.text);
    EXPECT_EQ(decode_error(c.text), "protocol json error: " + c.error);
  }
}

TEST(DecodeTest, EnvelopeFaults) {
  const std::string rest = R"(,"message_id":"m","correlation_id":"c","timestamp_ms":5,"payload":{"type":"auth_accepted"}})";
  expect_errors({
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \n\t ", "EOF while parsing a value at line 2 column 2"},
      {R"({"protocol_version":70000)" + rest, "invalid value: integer `70000`, expected u16 at line 1 column 25"},
      {R"({"protocol_version":-1)" + rest, "invalid value: integer `-1`, expected u16 at line 1 column 22"},
      {R"({"protocol_version":1.0)" + rest, "invalid type: floating point `1.0`, expected u16 at line 1 column 23"},
      {R"({"protocol_version":-0)" + rest, "invalid type: floating point `-0.0`, expected u16 at line 1 column 22"},
      {R"({"protocol_version":1e2)" + rest, "invalid type: floating point `100.0`, expected u16 at line 1 column 23"},
      {R"({"protocol_version":18446744073709551616)" + rest,
       "invalid type: floating point `18446744073709552000.0`, expected u16 at line 1 column 40"},
      {R"({"protocol_version":01)" + rest, "invalid number at line 1 column 22"},
      {R"({"protocol_version":1e400)" + rest, "number out of range at line 1 column 25"},
      {R"({"protocol_version":"1")" + rest, "invalid type: string \"1\", expected u16 at line 1 column 23"},
      {R"({"protocol_version":1)" + rest + "\f", "trailing characters at line 1 column 113"},
      {R"({"protocol_version":1)" + rest + "{}", "trailing characters at line 1 column 113"},
      {R"({"protocol_version":1,"agent_id":null,"agent_id":"a")" + rest, "duplicate field `agent_id` at line 1 column 48"},
      {R"({"protocol_version":1,"protocol_version":1)" + rest, "duplicate field `protocol_version` at line 1 column 40"},
      {R"({"protocol_version":1,"Message_id":"m","timestamp_ms":5})", "missing field `message_id` at line 1 column 56"},
      {R"({"protocol_version":1,"agent_id":5)" + rest, "invalid type: integer `5`, expected a string at line 1 column 34"},
      {R"({"protocol_version":1,"message_id":null)" + rest, "invalid type: null, expected a string at line 1 column 39"},
      {R"("envelope")", "invalid type: string \"envelope\", expected struct WireMessage at line 1 column 10"},
      {R"([1,"m","c","a",5])", "invalid length 5, expected struct WireMessage with 6 elements at line 1 column 17"},
      {R"([1,"m","c","a",5,{"type":"auth_accepted"},7])", "trailing characters at line 1 column 43"},
      {R"([1,"m","c","a",5,{"type":"auth_accepted"},])", "trailing comma at line 1 column 43"},
      {R"([1,"m","c",5,{"type":"auth_accepted"}])", "invalid type: integer `5`, expected a string at line 1 column 12"},
  });
}

TEST(DecodeTest, SyntaxFaults) {
  expect_errors({
      {R"({"protocol_version" 1})", "expected `:` at line 1 column 21"},
      {R"({"protocol_version":1 "message_id":"m"})", "expected `,` or `}` at line 1 column 23"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"protocol_version":1,})", "trailing comma at line 1 column 23"},
      {R"({"x":tru})", "expected ident at line 1 column 9"},
      {R"({"x":nul)", "EOF while parsing a value at line 1 column 8"},
      {R"({"protocol_version":1)", "EOF while parsing an object at line 1 column 21"},
      {R"({"message_id":"abc)", "EOF while parsing a string at line 1 column 18"},
      {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {R"({"x":{"y":1)", "EOF while parsing an object at line 1 column 11"},
      {R"({"x":@})", "expected value at line 1 column 6"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":-})", "invalid number at line 1 column 7"},
      {R"({"x":1.})", "invalid number at line 1 column 8"},
      {R"({"x":1e})", "invalid number at line 1 column 8"},
      {"{\"message_id\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 17"},
      {"{\"message_id\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"message_id":"\x"})", "invalid escape at line 1 column 17"},
      {R"({"message_id":"\u12G4"})", "invalid escape at line 1 column 20"},
      {R"({"message_id":"\u12)", "EOF while parsing a string at line 1 column 19"},
      {R"({"message_id":"\uD800"})", "unexpected end of hex escape at line 1 column 22"},
      {R"({"message_id":"\uD800\n"})", "unexpected end of hex escape at line 1 column 23"},
      {R"({"message_id":"\uD800\u0041"})", "lone leading surrogate in hex escape at line 1 column 27"},
      {R"({"message_id":"\uDC00"})", "lone leading surrogate in hex escape at line 1 column 21"},
      {"{\n  \"message_id\": \"caf\xc3\"}", "invalid unicode code point at line 2 column 21"},
      {"{\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 7"},
      {"{\"x\":\"\xed\xa0\x80\"}", "invalid unicode code point at line 1 column 7"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  });
}

TEST(DecodeTest, TaggedPayloadFaults) {
  const std::string hb = R"({"agent_id":"a","status":"online"})";
  expect_errors({
      {with_payload("{}"), "missing field `type` at line 1 column 104"},
      {with_payload(R"({"payload":)" + hb + "}"), "missing field `type` at line 1 column 148"},
      {with_payload(R"({"type":"heartbeat"})"), "missing field `payload` at line 1 column 122"},
      {with_payload(R"({"type":"heartbeat","type":"heartbeat","payload":)" + hb + "}"),
       "duplicate field `type` at line 1 column 128"},
      {with_payload(R"({"payload":{},"payload":{},"type":"heartbeat"})"), "duplicate field `payload` at line 1 column 125"},
      {with_payload(R"({"type":"heartbeat","payload":)" + hb + R"(,"payload":1})"),
       "duplicate field `payload` at line 1 column 176"},
      {with_payload(R"({"payload":)" + hb + R"(,"type":"heartbeat","type":1})"),
       "duplicate field `type` at line 1 column 173"},
      {with_payload(R"({"type":"Heartbeat","payload":)" + hb + "}"),
       "unknown variant `Heartbeat`, expected one of `enroll_request`, `enroll_response`, "
       "`agent_hello`, `auth_challenge`, `auth_response`, `auth_accepted`, `heartbeat`, "
       "`task_assignment`, `output_chunk`, `task_result`, `security_event`, `facts_snapshot`, "
       "`metrics_snapshot`, `log_chunk`, `drift_report` at line 1 column 121"},
      {with_payload(R"({"type":5})"), "expected value at line 1 column 111"},
      {with_payload(R"({"type":null})"), "expected value at line 1 column 111"},
      {with_payload(R"({"type":["heartbeat"]})"), "expected value at line 1 column 111"},
      {with_payload(R"({"type":{}})"), "expected value at line 1 column 112"},
      {with_payload(R"({"type":{"heartbeat":null,"x":null}})"), "expected value at line 1 column 127"},
      {with_payload(R"({"type":{"heartbeat":{}}})"), "invalid type: map, expected unit at line 1 column 123"},
      {with_payload(R"({"type":"auth_accepted","payload":{}})"),
       "invalid type: map, expected unit variant WirePayload::AuthAccepted at line 1 column 136"},
      {with_payload(R"({"type":"auth_accepted","payload":"x"})"),
       "invalid type: string \"x\", expected unit variant WirePayload::AuthAccepted at line 1 column 139"},
      {with_payload(R"({"type":"agent_hello","payload":["a","fp"]})"),
       "invalid type: sequence, expected struct variant WirePayload::AgentHello at line 1 column 135"},
      {with_payload(R"({"type":"heartbeat","payload":null})"),
       "invalid type: null, expected struct variant WirePayload::Heartbeat at line 1 column 136"},
      {with_payload("[]"), "invalid length 0, expected adjacently tagged enum WirePayload at line 1 column 104"},
      {with_payload(R"(["heartbeat"])"), "invalid length 1, expected adjacently tagged enum WirePayload at line 1 column 115"},
      {with_payload(R"(["auth_accepted"])"), "invalid length 1, expected adjacently tagged enum WirePayload at line 1 column 119"},
      {with_payload(R"([6,)" + hb + "]"), "invalid type: integer `6`, expected variant identifier at line 1 column 104"},
      {with_payload(R"(["heartbeat",)" + hb + ",1]"), "trailing characters at line 1 column 151"},
      {with_payload("7"), "invalid type: integer `7`, expected adjacently tagged enum WirePayload at line 1 column 103"},
  });
}

TEST(DecodeTest, PayloadMemberFaults) {
  auto chunk_body = [](std::string_view body) {
    return with_payload(R"({"type":"output_chunk","payload":)" + std::string(body) + "}");
  };
  auto result_body = [](std::string_view code) {
    return with_payload(R"({"type":"task_result","payload":{"job_id":"j","task_id":"t","exit_code":)" +
                        std::string(code) + "}}");
  };
  expect_errors({
      {chunk_body(R"({"job_id":"j","task_id":"t","stream":"stdout"})"), "missing field `sequence` at line 1 column 181"},
      {chunk_body(R"({"job_id":"j","task_id":"t","stream":"stdout","sequence":-1,"data":""})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 194"},
      {chunk_body(R"({"job_id":"j","task_id":"t","stream":"stdout","sequence":1.5,"data":""})"),
       "invalid type: floating point `1.5`, expected u64 at line 1 column 195"},
      {chunk_body(R"({"job_id":"j","task_id":"t","stream":"stdout","job_id":"j"})"), "duplicate field `job_id` at line 1 column 189"},
      {result_body("2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 184"},
      {result_body("-2147483649"), "invalid value: integer `-2147483649`, expected i32 at line 1 column 185"},
      {chunk("\"Stdout\""), "unknown variant `Stdout`, expected `stdout` or `stderr` at line 1 column 180"},
      {chunk("1"), "expected value at line 1 column 173"},
      {chunk(R"({"stdout":{}})"), "invalid type: map, expected unit at line 1 column 182"},
      {chunk(R"({"stdout":1})"), "invalid type: integer `1`, expected unit at line 1 column 183"},
      {chunk("{}"), "expected value at line 1 column 174"},
      {with_payload(R"({"type":"enroll_request","payload":{"agent_name":"n","token":"t","public_key":"k","fingerprint":"f","labels":[["k"]]}})"),
       "invalid length 1, expected struct WireLabel with 2 elements at line 1 column 217"},
      {with_payload(R"({"type":"enroll_request","payload":{"agent_name":"n","token":"t","public_key":"k","fingerprint":"f","labels":{}}})"),
       "invalid type: map, expected a sequence at line 1 column 213"},
  });
  for (const std::string& text : std::vector<std::string>{
           chunk("\"stderr\""), chunk(R"({"stderr":null})"), chunk(R"({ "stderr" : null })")}) {
    SCOPED_TRACE(text);
    const auto back = decode_message(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->payload.get_if<WirePayload::OutputChunk>()->stream, OutputStream::Stderr);
  }
  const auto label = decode_message(with_payload(
      R"({"type":"enroll_request","payload":{"agent_name":"n","token":"t","public_key":"k","fingerprint":"f","labels":[["k","v"],{"value":"w","key":"l"}]}})"));
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(label->payload.get_if<WirePayload::EnrollRequest>()->labels,
            (std::vector<WireLabel>{{"k", "v"}, {"l", "w"}}));
}


// The differences between reading a task from the text and reading it from a buffered value
// (the message's payload came before its type).
TEST(TaskTest, RoadsAcceptTheSameTasks) {
  const CommandTaskWire command{"ls", {"-l"}, 10, 20};
  struct Accepted {
    std::string task;
    TaskWire expected;
  };
  const Accepted both_roads[] = {
      {R"({"kind":"command","payload":)" + kCommand + "}", command},
      {R"({"payload":)" + kCommand + R"(,"kind":"command"})", command},
      {R"({"x":1,"kind":{"command":null},"y":[],"payload":)" + kCommand + R"(,"z":{}})", command},
      {R"({"kind":"command","payload":["ls",["-l"],10,20]})", command},
      {R"(["drift_check",["doc"]])", DriftCheckTaskWire{"doc"}},
      {R"(["runbook_execution",{"confirmed_high_risk":true,"timeout_ms":5,"runbook_document":"rb"}])",
       RunbookExecutionTaskWire{"rb", 5, true}},
      {R"({"kind":"command","payload":{"args":[],"program":"p","max_output_bytes":18446744073709551615,"timeout_ms":0}})",
       CommandTaskWire{"p", {}, 0, 18446744073709551615u}},
  };
  for (const auto& c : both_roads) {
    for (Road road : {Road::Text, Road::Buffered}) {
      SCOPED_TRACE(c.task + (road == Road::Buffered ? " (buffered)" : ""));
      const auto back = decode_message(assignment(c.task, road));
      ASSERT_TRUE(back) << back.error().message();
      const auto* a = back->payload.get_if<WirePayload::TaskAssignment>();
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->task, c.expected);
      EXPECT_EQ(a->envelope, sample_envelope());
    }
  }
  // Only a buffered value takes a variant index or an empty object as a tag's value.
  for (const std::string& task :
       {std::string(R"([0,)") + kCommand + "]", R"({"kind":{"command":{}},"payload":)" + kCommand + "}"}) {
    SCOPED_TRACE(task);
    const auto back = decode_message(assignment(task, Road::Buffered));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->payload.get_if<WirePayload::TaskAssignment>()->task, TaskWire(command));
  }
  for (const std::string& stream : {std::string(R"({"stdout":{}})"), std::string(R"({"stdout":null})")}) {
    const auto back = decode_message(chunk(stream, Road::Buffered));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->payload.get_if<WirePayload::OutputChunk>()->stream, OutputStream::Stdout);
  }
}

TEST(TaskTest, TextRoadFaults) {
  const std::string one_of = "expected one of `command`, `drift_check`, `runbook_execution`";
  expect_errors({
      {assignment("{}"), "missing field `kind` at line 1 column 307"},
      {assignment(R"({"payload":)" + kCommand + "}"), "missing field `kind` at line 1 column 385"},
      {assignment(R"({"kind":"command"})"), "missing field `payload` at line 1 column 323"},
      {assignment(R"({"kind":"command","kind":"command","payload":{}})"), "duplicate field `kind` at line 1 column 329"},
      {assignment(R"({"kind":"command","payload":)" + kCommand + R"(,"kind":"command"})"),
       "duplicate field `kind` at line 1 column 408"},
      {assignment(R"({"kind":"Command","payload":5})"), "unknown variant `Command`, " + one_of + " at line 1 column 322"},
      {assignment(R"({"kind":{"command":{}},"payload":{}})"), "invalid type: map, expected unit at line 1 column 324"},
      {assignment(R"({"kind":{},"payload":{}})"), "expected value at line 1 column 315"},
      {assignment(R"({"kind":3,"payload":{}})"), "expected value at line 1 column 314"},
      {assignment(R"([0,)" + kCommand + "]"), "invalid type: integer `0`, expected variant identifier at line 1 column 307"},
      {assignment(R"([3,)" + kCommand + "]"), "invalid type: integer `3`, expected variant identifier at line 1 column 307"},
      {assignment(R"(["command"])"), "invalid length 1, expected adjacently tagged enum TaskWire at line 1 column 316"},
      {assignment(R"(["drift_check",["doc","extra"]])"), "trailing characters at line 1 column 328"},
      {assignment(R"(["drift_check",["doc",]])"), "trailing comma at line 1 column 328"},
      {assignment(R"({"kind":"runbook_execution","payload":{"runbook_document":"r","timeout_ms":1,"confirmed_high_risk":"true"}})"),
       "invalid type: string \"true\", expected a boolean at line 1 column 410"},
      {assignment(R"({"kind":"command","payload":{"program":"p","args":[1],"timeout_ms":1,"max_output_bytes":1}})"),
       "invalid type: integer `1`, expected a string at line 1 column 357"},
      {assignment("5"), "invalid type: integer `5`, expected adjacently tagged enum TaskWire at line 1 column 306"},
  });
}

TEST(TaskTest, BufferedRoadFaultsArePlacedAfterTheTag) {
  const std::string one_of = "expected one of `command`, `drift_check`, `runbook_execution`";
  // Every fault inside the buffered assignment is reported where the reader stood after
  // the message's type: past the tagged object's closing brace.
  auto buffered = [](std::string_view task) { return assignment(task, Road::Buffered); };
  expect_errors({
      {buffered("{}"), "missing field `kind` at line 1 column 309"},
      {buffered(R"({"kind":"Command","payload":5})"), "unknown variant `Command`, " + one_of + " at line 1 column 337"},
      {buffered(R"({"kind":{},"payload":{}})"), "invalid value: map, expected map with a single key at line 1 column 331"},
      {buffered(R"({"kind":{"a":null,"b":null},"payload":{}})"), "invalid value: map, expected map with a single key at line 1 column 348"},
      {buffered(R"({"kind":3,"payload":{}})"), "invalid type: integer `3`, expected string or map at line 1 column 330"},
      {buffered(R"({"kind":{"command":1},"payload":{}})"), "invalid type: integer `1`, expected unit at line 1 column 342"},
      {buffered(R"([3,)" + kCommand + "]"), "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 379"},
      {buffered(R"([true,)" + kCommand + "]"), "invalid type: boolean `true`, expected variant identifier at line 1 column 382"},
      {buffered(R"(["command",)" + kCommand + ",1]"), "invalid length 3, expected 2 elements in sequence at line 1 column 389"},
      {buffered(R"(["drift_check",["doc","extra"]])"), "invalid length 2, expected 1 element in sequence at line 1 column 338"},
  });
  // The same through the stream word.
  expect_errors({
      {chunk("1", Road::Buffered), "invalid type: integer `1`, expected string or map at line 1 column 199"},
      {chunk("{}", Road::Buffered), "invalid value: map, expected map with a single key at line 1 column 200"},
      {chunk("\"Stdout\"", Road::Buffered), "unknown variant `Stdout`, expected `stdout` or `stderr` at line 1 column 206"},
  });
  // When the tagged object does not close right after the type, the place is after the type.
  expect_errors({
      {with_payload(R"({"payload":{"agent_id":"a"},"type":"heartbeat" ,"x":1})"), "missing field `status` at line 1 column 149"},
      {with_payload(R"({"payload":{"agent_id":"a"},"type":"heartbeat"})"), "missing field `status` at line 1 column 149"},
  });
}

TEST(TaskTest, EnvelopeFaults) {
  auto with_envelope = [](std::string_view envelope) {
    return with_payload(R"({"type":"task_assignment","payload":{"envelope":)" + std::string(envelope) +
                        R"(,"task":{"kind":"drift_check","payload":{"policy_document":"p"}}}})");
  };
  const std::string seven = R"(["j","t","a",1000,2000,"n","h"])";
  const std::string nine = R"(["j","t","a",1000,2000,"n","h","s","x"])";
  expect_errors({
      {with_envelope(R"({"job_id":"j","target_agent_id":"a","issued_at_ms":1,"expires_at_ms":2,"payload_hash":"h","signature":"s"})"),
       "missing field `task_id` at line 1 column 256"},
      {with_envelope(R"({"job_id":"j","task_id":"t","target_agent_id":"a","issued_at_ms":1,"expires_at_ms":2,"nonce":"n","payload_hash":"h"})"),
       "missing field `signature` at line 1 column 266"},
      {with_envelope(seven), "invalid length 7, expected struct SignedTaskEnvelopeWire with 8 elements at line 1 column 181"},
      {with_envelope(nine), "trailing characters at line 1 column 186"},
      {with_envelope(R"({"issued_at_ms":-1})"), "invalid value: integer `-1`, expected u64 at line 1 column 168"},
      {with_envelope(R"({"issued_at_ms":18446744073709551616})"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 186"},
      {with_payload(R"({"payload":{"envelope":)" + nine + R"(,"task":["drift_check",["p"]]},"type":"task_assignment"})"),
       "invalid length 9, expected 8 elements in sequence at line 1 column 220"},
  });
  const auto empty_signature = decode_message(with_envelope(
      R"(["","","",18446744073709551615,0,"","",""])"));
  ASSERT_TRUE(empty_signature) << empty_signature.error().message();
  const auto& envelope = empty_signature->payload.get_if<WirePayload::TaskAssignment>()->envelope;
  EXPECT_EQ(envelope.signature, "");
  EXPECT_EQ(envelope.issued_at_ms, 18446744073709551615u);
}

// Skipped values are not counted towards the nesting limit and are skipped without
// recursion; a buffered payload counts every container.
TEST(DepthTest, SkippedValuesAreExemptBufferedOnesAreNot) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string hello = R"({"agent_id":"a","fingerprint":"f","extra":)" + deep + "}";
  const auto type_first = decode_message(with_payload(R"({"type":"agent_hello","payload":)" + hello + "}"));
  ASSERT_TRUE(type_first) << type_first.error().message();
  EXPECT_EQ(decode_error(with_payload(R"({"payload":)" + hello + R"(,"type":"agent_hello"})")),
            "protocol json error: recursion limit exceeded at line 1 column 280");

  const std::string million(1'000'000, '[');
  EXPECT_EQ(decode_error(with_payload(R"({"type":"auth_accepted","x":)" + million)),
            "protocol json error: expected value at line 1 column 1000131");
  EXPECT_EQ(decode_error(R"({"x":)" + million), "protocol json error: EOF while parsing a list at line 1 column 1000005");
  EXPECT_EQ(decode_error(with_payload(R"({"payload":)" + million)),
            "protocol json error: recursion limit exceeded at line 1 column 239");
  EXPECT_EQ(decode_error(std::string(1'000'000, '{')), "protocol json error: key must be a string at line 1 column 2");
}

TEST(DepthTest, TheEnvelopeCountsAsTheFirstOf127) {
  // Envelope (1), tagged object (2), payload object (3), then the nesting under "extra".
  auto nested = [](std::size_t n) {
    return with_payload(R"({"payload":{"agent_id":"a","fingerprint":"f","extra":)" + std::string(n, '[') +
                        std::string(n, ']') + R"(},"type":"agent_hello"})");
  };
  EXPECT_TRUE(decode_message(nested(124)));
  EXPECT_EQ(decode_error(nested(125)), "protocol json error: recursion limit exceeded at line 1 column 280");
}

}  // namespace
}  // namespace tarnex_protocol
