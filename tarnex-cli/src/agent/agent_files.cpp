#include "tarnex/cli/agent/agent_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tarnex/base/text.h"

namespace tarnex_cli {

namespace {

CliError os_error(int code) { return CliError::io(std::error_code(code, std::generic_category())); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

tarnex::Result<void, CliError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tarnex::Err(os_error(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens the file once, checks the permission bits of what was opened, and reads it as UTF-8.
tarnex::Result<std::string, CliError> read_owner_only_text(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return tarnex::Err(os_error(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return tarnex::Err(os_error(errno));
  if ((info.st_mode & 077) != 0) {
    return tarnex::Err(
        CliError::io(display_path(path) + " must not be readable, writable, or executable by group/other"));
  }
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tarnex::Err(os_error(errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (!tarnex_base::text::is_valid_utf8(text)) return tarnex::Err(os_error(EILSEQ));
  return text;
}

tarnex::Result<std::string, CliError> required(std::string_view text, std::string_view key) {
  auto value = agent_config_value(text, key);
  if (!value) return tarnex::Err(CliError::http("missing agent config key: " + std::string(key)));
  return std::move(*value);
}

}  // namespace

std::optional<std::string> agent_config_value(std::string_view text, std::string_view key) {
  const std::string prefix = std::string(key) + "=";
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::nullopt;
}

tarnex::Result<LocalAgentConfig, CliError> read_agent_config(const std::filesystem::path& path) {
  const std::string text = TARNEX_TRY(read_owner_only_text(path));
  const std::string key_text = TARNEX_TRY(read_owner_only_text(path.parent_path() / kAgentPrivateKeyFileName));
  LocalAgentConfig config;
  config.private_key = std::string(tarnex_base::text::trim_unicode(key_text));
  config.url = TARNEX_TRY(required(text, "url"));
  if (auto ca = agent_config_value(text, "tls_ca_cert")) config.tls_ca_cert = std::filesystem::path(*ca);
  config.agent_id = TARNEX_TRY(required(text, "agent_id"));
  config.fingerprint = TARNEX_TRY(required(text, "fingerprint"));
  config.controller_fingerprint = TARNEX_TRY(required(text, "controller_fingerprint"));
  return config;
}

tarnex::Result<void, CliError> write_secure_file(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return tarnex::Err(os_error(errno));
  // An existing file keeps its mode through open: narrow it before the secret goes in.
  if (::fchmod(fd.get(), 0600) != 0) return tarnex::Err(os_error(errno));
  return write_all(fd.get(), bytes);
}

tarnex::Result<void, CliError> append_line(const std::filesystem::path& path, std::string_view text) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (fd.get() < 0) return tarnex::Err(os_error(errno));
  return write_all(fd.get(), text);
}

}  // namespace tarnex_cli
