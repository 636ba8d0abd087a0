#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnex/core/pem.h"
#include "tarnex/sys/files.h"
#include "tarnex/cli/agent/http.h"

namespace tarnex_cli {

tarnex::Result<std::vector<std::vector<std::uint8_t>>, CliError> load_pem_certificates(
    const std::filesystem::path& path) {
  const std::string pem = TARNEX_TRY_MAP(tarnex_sys::read_file(path),
                                         [](const tarnex_sys::SysError& e) { return CliError::io(e.code()); });
  const std::vector<std::string> ders = TARNEX_TRY_MAP(tarnex_core::pem::certificates(pem), [&](const std::string& text) {
    return CliError::http("failed to parse TLS CA certificate file " + display_path(path) + ": " + text);
  });
  std::vector<std::vector<std::uint8_t>> certificates;
  certificates.reserve(ders.size());
  for (const std::string& der : ders) certificates.emplace_back(der.begin(), der.end());
  return certificates;
}

tarnex::Result<std::filesystem::path, CliError> canonicalize_tls_ca_cert(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) return tarnex::Err(CliError::io(error));
  const auto certificates = TARNEX_TRY(load_pem_certificates(canonical));
  if (certificates.empty()) {
    return tarnex::Err(CliError::http("TLS CA certificate file has no certificates: " + display_path(canonical)));
  }
  return canonical;
}

}  // namespace tarnex_cli
