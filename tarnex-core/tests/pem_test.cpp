#include "tarnex/core/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarnex_core::pem::Scan;
using tarnex_core::pem::Section;

TEST(Pem, CertificatesAreDecodedInOrderAndFaultsNameTheSection) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> certificates;
    std::string error;
  };
  const Case cases[] = {
      {"padding of each length, CRLF lines, text around and other labels skipped",
       "junk before\n-----BEGIN CERTIFICATE-----\r\naGk=\r\n-----END CERTIFICATE-----\r\n"
       "-----BEGIN PRIVATE KEY-----\nYQ==\n-----END PRIVATE KEY-----\n"
       "-----BEGIN CERTIFICATE-----\nd29y\nbGQh\n-----END CERTIFICATE-----\nYQ==",
       {"hi", "world!"},
       ""},
      {"a section with header lines is skipped",
       "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\nYQ==\n-----END CERTIFICATE-----\n"
       "-----BEGIN CERTIFICATE-----\nYWI=\n-----END CERTIFICATE-----\n",
       {"ab"},
       ""},
      {"garbage without sections", "\x01\xff not PEM at all", {}, ""},
      {"empty", "", {}, ""},
      {"end of another label", "-----BEGIN CERTIFICATE-----\nYQ==\n-----END PRIVATE KEY-----\n", {},
       "section CERTIFICATE ends with END PRIVATE KEY"},
      {"no end line", "-----BEGIN CERTIFICATE-----\nYQ==\n", {}, "section CERTIFICATE has no end line"},
      {"cut base64", "-----BEGIN CERTIFICATE-----\nYQ=\n-----END CERTIFICATE-----\n", {},
       "section CERTIFICATE: bad base64 length"},
      {"garbage body", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", {},
       "section CERTIFICATE: bad base64 data"},
      {"a fault after good sections",
       "-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n-----BEGIN X509 CRL-----\n", {},
       "section X509 CRL has no end line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = tarnex_core::pem::certificates(c.content);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, c.certificates);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), c.error);
    }
  }
}

TEST(Pem, ReadingStopsWhereTheCallerHasWhatItWants) {
  const std::string content =
      "-----BEGIN CERTIFICATE-----\nYQ==\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nYWI=\n-----END PRIVATE KEY-----\n"
      "-----BEGIN CERTIFICATE-----\n";
  std::vector<std::string> seen;
  auto read = tarnex_core::pem::read_sections(content, [&](Section& section) {
    seen.push_back(section.label + "=" + section.der);
    return section.label == "PRIVATE KEY" ? Scan::Stop : Scan::Continue;
  });
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(seen, (std::vector<std::string>{"CERTIFICATE=a", "PRIVATE KEY=ab"}));
}

}  // namespace
