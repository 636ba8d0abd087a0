#include "tarnex/controller/http_bridge.h"

#include <gtest/gtest.h>

#include "controller_fixture.h"
#include "tarnex/core/logging.h"

namespace tarnex_controller {
namespace {

using testing::ControllerTest;

TEST(RawRequest, TextTheRouterReads) {
  struct Case {
    const char* name;
    HttpRequest request;
    std::string raw;
  } cases[] = {
      {"query kept, length added", {"GET", "/admin?x=1", {{"Host", "h"}}, ""},
       "GET /admin?x=1 HTTP/1.1\r\nhost: h\r\nContent-Length: 0\r\n\r\n"},
      {"own length kept, values of one name together in first-arrival order",
       {"POST", "/api", {{"Accept", "a"}, {"Content-Length", "2"}, {"accept", "b"}}, "{}"},
       "POST /api HTTP/1.1\r\naccept: a\r\naccept: b\r\ncontent-length: 2\r\n\r\n{}"},
      {"names interleaved in any case: each name once, at its first arrival, a left-out value included",
       {"GET", "/x", {{"B", "1"}, {"X", "\x01"}, {"a", "2"}, {"b", "3"}, {"A", "4"}, {"x", "5"}, {"B", "6"}}, ""},
       "GET /x HTTP/1.1\r\nb: 1\r\nb: 3\r\nb: 6\r\nx: 5\r\na: 2\r\na: 4\r\nContent-Length: 0\r\n\r\n"},
      {"non-ASCII value left out with its name",
       {"GET", "/x", {{"Authorization", "Bearer \xc3\xa9"}, {"X-Ok", "1\t2"}}, ""},
       "GET /x HTTP/1.1\r\nx-ok: 1\t2\r\nContent-Length: 0\r\n\r\n"},
      {"a left-out length still counts as present", {"POST", "/x", {{"Content-Length", "\x01"}}, "ab"},
       "POST /x HTTP/1.1\r\n\r\nab"},
      {"absolute form reduced, empty path is /", {"GET", "http://c.example:7700?q=1", {}, ""},
       "GET /?q=1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"absolute form with a path", {"GET", "https://c.example/api/jobs?x", {}, ""},
       "GET /api/jobs?x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"},
      {"invalid UTF-8 replaced", {"POST", "/x", {}, "a\xff" "b"},
       "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\na\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw_http_request_from_server(c.request), c.raw);
  }
}

// The bridge writes the origin form into the raw request line and the server matches the
// agent socket on the path; both come from one reduction.
TEST(RequestTarget, OriginFormKeepsPathAndQueryAndThePathStopsAtTheQuery) {
  struct Case {
    std::string_view target;
    std::string_view origin;
    std::string_view path;
  } cases[] = {
      {"http://h?x", "/?x", "/"},
      {"http://h", "/", "/"},
      {"http://h/a?b", "/a?b", "/a"},
      {"https://h:8443/api/agents/ws", "/api/agents/ws", "/api/agents/ws"},
      {"/a?b", "/a?b", "/a"},
      {"/api/agents/ws?v=1", "/api/agents/ws?v=1", "/api/agents/ws"},
      {"?x", "/?x", "/"},
      {"", "/", "/"},
      {"*", "*", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target));
    EXPECT_EQ(origin_form(c.target), c.origin);
    EXPECT_EQ(request_path(c.target), c.path);
  }
}

TEST(RawResponse, TemplateAndReasonPhrases) {
  EXPECT_EQ(response(204, "image/x-icon", ""),
            "HTTP/1.1 204 No Content\r\nContent-Type: image/x-icon\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(response(418, "text/plain", "é"),
            "HTTP/1.1 418 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\né");
  const HttpResponse back = server_response_from_raw(response(201, "application/json", "{}\n"));
  EXPECT_EQ(back, (HttpResponse{201, "application/json", {}, "{}\n"}));
}

TEST(ServerResponse, ReadsWhatItCanOfAnyText) {
  struct Case {
    const char* name;
    std::string raw;
    HttpResponse expected;
  } cases[] = {
      {"status 99", "HTTP/1.1 99 X\r\n\r\nb", {500, "text/plain; charset=utf-8", {}, "b"}},
      {"status 1000", "HTTP/1.1 1000 X\r\n\r\n", {500, "text/plain; charset=utf-8", {}, ""}},
      {"status word", "HTTP/1.1 OK\r\n\r\n", {500, "text/plain; charset=utf-8", {}, ""}},
      {"status missing", "HTTP/1.1\r\n\r\n", {500, "text/plain; charset=utf-8", {}, ""}},
      {"plus sign allowed", "HTTP/1.1 +404 X\r\n\r\n", {404, "text/plain; charset=utf-8", {}, ""}},
      {"no empty line: no body", "HTTP/1.1 200 OK\r\nX-A: 1", {200, "text/plain; charset=utf-8", {{"X-A", "1"}}, ""}},
      {"spaces around the colon, later value replaces",
       "HTTP/1.1 200 OK\r\nX-A : 1 \r\nx-a: 2\r\nContent-Type: a/b\r\n\r\n",
       {200, "a/b", {{"x-a", "2"}}, ""}},
      {"a replaced name moves to the place of its last value, in the case it was last given",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-B: 2\r\ncontent-type: a/b\r\nx-a: 3\r\nX-C: 4\r\nCONTENT-TYPE: c/d\r\n\r\n",
       {200, "c/d", {{"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}}, ""}},
      {"length and connection dropped, bad names and values skipped",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nCONNECTION: close\r\nBad Name: 1\r\nX-B: a\x01" "b\r\nnocolon\r\n\r\nxy",
       {200, "text/plain; charset=utf-8", {}, "xy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_response_from_raw(c.raw), c.expected);
  }
}

using FallbackTest = ControllerTest;

TEST_F(FallbackTest, StoreFailureIs500WithTheErrorAndOneWarning) {
  raw().exec("DROP TABLE audit_events");
  tarnex_core::logging::ScopedLogCapture capture(tarnex_core::logging::LogProfile::Product);
  const HttpResponse answer = admin("GET", "/api/audit");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.content_type, "application/json");
  ASSERT_TRUE(answer.body.starts_with("{\"error\":\"store error: Sqlite(")) << answer.body;
  EXPECT_TRUE(answer.body.ends_with("\"}\n"));
  // The body is one JSON object whose error member is the error's text.
  const auto parsed = tarnex_json::from_text<tarnex_json::Value>(answer.body).value();
  ASSERT_NE(parsed.find("error"), nullptr);
  EXPECT_TRUE(parsed.find("error")->as_string()->starts_with("store error: Sqlite(code="));
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("controller_request_failed"), std::string::npos);
  EXPECT_FALSE(state_.store->poisoned());
}

}  // namespace
}  // namespace tarnex_controller
