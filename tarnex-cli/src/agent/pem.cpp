#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "tarnex/sys/files.h"
#include "tarnex/cli/agent/http.h"

namespace tarnex_cli {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};

std::string openssl_error_text(unsigned long code) {
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

}  // namespace

tarnex::Result<std::vector<std::vector<std::uint8_t>>, CliError> load_pem_certificates(
    const std::filesystem::path& path) {
  const std::string pem = TARNEX_TRY_MAP(tarnex_sys::read_file(path),
                                         [](const tarnex_sys::SysError& e) { return CliError::io(e.code()); });
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  std::vector<std::vector<std::uint8_t>> certificates;
  if (!bio) return tarnex::Err(CliError::http("cannot allocate a buffer for " + display_path(path)));
  ERR_clear_error();
  for (;;) {
    char* name_raw = nullptr;
    char* header_raw = nullptr;
    unsigned char* data_raw = nullptr;
    long length = 0;
    const int ok = PEM_read_bio(bio.get(), &name_raw, &header_raw, &data_raw, &length);
    std::unique_ptr<char, OpenSslFree> name(name_raw);
    std::unique_ptr<char, OpenSslFree> header(header_raw);
    std::unique_ptr<unsigned char, OpenSslFree> data(data_raw);
    if (ok == 0) {
      const unsigned long error = ERR_peek_last_error();
      ERR_clear_error();
      // Running out of blocks is how the end of the text shows; any other fault is a bad entry.
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) break;
      return tarnex::Err(CliError::http("failed to parse TLS CA certificate file " + display_path(path) + ": " +
                                        openssl_error_text(error)));
    }
    if (std::strcmp(name.get(), "CERTIFICATE") == 0) {
      certificates.emplace_back(data.get(), data.get() + length);
    }
  }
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
