#include "tarnex/cli/agent/agent_files.h"

#include <fcntl.h>

#include <cerrno>

#include "tarnex/base/text.h"
#include "tarnex/sys/files.h"

namespace tarnex_cli {

namespace {

CliError file_error(const tarnex_sys::SysError& error) {
  if (error.kind() == tarnex_sys::SysError::Kind::GroupOrOtherAccess) {
    return CliError::io(error.path() + " must not be readable, writable, or executable by group/other");
  }
  return CliError::io(error.code());
}

// Opened once: the permission bits are checked on the descriptor that is then read.
tarnex::Result<std::string, CliError> read_owner_only_text(const std::filesystem::path& path) {
  std::string text = TARNEX_TRY_MAP(tarnex_sys::read_private_file(path), file_error);
  if (!tarnex_base::text::is_valid_utf8(text)) {
    return tarnex::Err(CliError::io(display_path(path) + ": stream did not contain valid UTF-8"));
  }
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
  for (;;) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    if (last) return std::nullopt;
    start = end + 1;
  }
}

tarnex::Result<LocalAgentConfig, CliError> read_agent_config(const std::filesystem::path& path) {
  const std::string text = TARNEX_TRY(read_owner_only_text(path));
  // The key file is read before any key of agent.conf is looked up, so its failure comes first.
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
  return tarnex::Result<void, tarnex_sys::SysError>(tarnex_sys::write_private_file(path, bytes)).map_error(file_error);
}

tarnex::Result<void, CliError> append_line(const std::filesystem::path& path, std::string_view text) {
  if (tarnex_base::text::contains_nul(path.native())) {
    return tarnex::Err(CliError::io(std::error_code(EINVAL, std::generic_category())));
  }
  // A shared register, not a secret: created with the usual 0666 less the umask.
  tarnex_sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return tarnex::Err(CliError::io(std::error_code(errno, std::generic_category())));
  return tarnex::Result<void, tarnex_sys::SysError>(tarnex_sys::write_all(fd, text, path)).map_error(file_error);
}

}  // namespace tarnex_cli
