#include "tarnex/cli/agent/endpoint.h"

#include <gtest/gtest.h>

namespace tarnex_cli {
namespace {

TEST(ParseControllerUrl, AcceptsHostsPortsAndIgnoresPathAndQuery) {
  struct Case {
    const char* url;
    ControllerEndpoint expected;
  };
  const Case cases[] = {
      {"https://ctl.example", {"ctl.example", 443, true}},
      {"http://ctl.example", {"ctl.example", 80, false}},
      {"http://10.0.0.5:8080/some/path?x=1", {"10.0.0.5", 8080, false}},
      {"http://h:+8080", {"h", 8080, false}},
      {"http://h:0", {"h", 0, false}},
      {"https://[::1]:7700/x", {"::1", 7700, true}},
      {"https://[fe80::1]junk", {"fe80::1", 443, true}},
      {"http://fe80::1:2", {"fe80::1:2", 80, false}},
      {"http://127.0.0.1", {"127.0.0.1", 80, false}},
      {"http://user@h:9", {"user@h", 9, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_controller_url(c.url);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseControllerUrl, RefusesWithTheFirstFaultingRule) {
  struct Case {
    const char* url;
    const char* message;
  };
  const Case cases[] = {
      {"HTTP://h", "controller URL must start with http:// or https://"},
      {"ftp://h", "controller URL must start with http:// or https://"},
      {"http:/", "controller URL must start with http:// or https://"},
      {"http://", "controller URL host cannot be empty"},
      {"http:///path", "controller URL host cannot be empty"},
      {"http://:80", "controller URL host cannot be empty"},
      {"http://[]:80", "controller URL host cannot be empty"},
      {"http://[::1", "invalid bracketed IPv6 host"},
      {"http://h:", "controller port cannot be empty"},
      {"http://[::1]:", "controller port cannot be empty"},
      {"http://h:70000", "invalid controller port"},
      {"http://h:-1", "invalid controller port"},
      {"http://h:+", "invalid controller port"},
      {"http://h:80a", "invalid controller port"},
      {"http://0.0.0.0", "controller URL must not use a wildcard host such as 0.0.0.0"},
      {"http://0.0.0.0:7700", "controller URL must not use a wildcard host such as 0.0.0.0"},
      {"http://::", "controller URL must not use a wildcard host such as 0.0.0.0"},
      {"http://[::]", "controller URL must not use a wildcard host such as 0.0.0.0"},
      {"http://[::]:7700", "controller URL must not use a wildcard host such as 0.0.0.0"},
      // The port is read before the wildcard check.
      {"http://0.0.0.0:x", "invalid controller port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_controller_url(c.url);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), CliError::Kind::Http);
    EXPECT_EQ(parsed.error().message(), std::string("http error: ") + c.message);
  }
}

TEST(ControllerEndpoint, ApiUrlWritesBracketsPortAndOneSlash) {
  EXPECT_EQ((ControllerEndpoint{"::1", 7700, true}).api_url("/api/x"), "https://[::1]:7700/api/x");
  EXPECT_EQ((ControllerEndpoint{"h", 80, false}).api_url("api/x"), "http://h:80/api/x");
  EXPECT_EQ((ControllerEndpoint{"h", 443, true}).api_url(""), "https://h:443/");
  EXPECT_EQ(display_url_host("[::1]"), "[::1]");
  EXPECT_EQ(display_url_host("example"), "example");
}

TEST(InsecureHttpWarning, NamesSchemeHostAndPortWithoutSlash) {
  EXPECT_EQ(insecure_http_warning({"127.0.0.1", 80, false}),
            "WARNING: insecure HTTP controller URL enabled: http://127.0.0.1:80; HTTP is test-only and not "
            "encrypted; use HTTPS for product or production environments");
}

TEST(HttpStatusFailureText, UsesTheReasonPhraseOrRequestFailed) {
  EXPECT_EQ(http_status_failure_text(404), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(http_status_failure_text(200), "HTTP/1.1 200 OK");
  EXPECT_EQ(http_status_failure_text(511), "HTTP/1.1 511 Network Authentication Required");
  for (unsigned code : {299u, 419u, 509u, 599u, 0u}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(http_status_failure_text(code), "HTTP/1.1 " + std::to_string(code) + " request failed");
  }
}

}  // namespace
}  // namespace tarnex_cli
