#pragma once

#include <filesystem>
#include <string>

namespace tarnex_cli_test {

// A certificate authority and a server certificate it signed for 127.0.0.1 and "localhost",
// made fresh for a test and written as PEM files into `dir`.
struct TestPki {
  std::filesystem::path ca_cert;      // the CA certificate alone
  std::filesystem::path server_cert;  // the server certificate
  std::filesystem::path server_key;   // the server's private key
  std::filesystem::path other_ca_cert;  // a second CA that signed nothing here
  std::string ca_pem;
};

TestPki make_test_pki(const std::filesystem::path& dir);

}  // namespace tarnex_cli_test
