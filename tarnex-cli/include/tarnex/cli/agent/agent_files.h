#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"

// The files an enrolled agent keeps: agent.conf and, beside it, agent_private.key.
namespace tarnex_cli {

// What an enrolled agent needs for a session. It holds the private key: never print or log it,
// which is why it has no streaming operator.
struct LocalAgentConfig {
  std::string url;
  std::optional<std::filesystem::path> tls_ca_cert;
  std::string agent_id;
  std::string fingerprint;
  std::string private_key;
  std::string controller_fingerprint;
};

inline constexpr std::string_view kAgentPrivateKeyFileName = "agent_private.key";

// Reads agent.conf and the agent_private.key beside it. Each file is opened once and must have
// no group or other permission bits; the key is trimmed; the keys of agent.conf are looked up
// only after both files were read.
tarnex::Result<LocalAgentConfig, CliError> read_agent_config(const std::filesystem::path& path);

// Creates or truncates the file with mode 0600 (narrowing an existing file first) and writes
// all of `bytes`.
tarnex::Result<void, CliError> write_secure_file(const std::filesystem::path& path, std::string_view bytes);

// Appends `text` unchanged (the caller writes the line end), creating the file with 0666 less
// the umask.
tarnex::Result<void, CliError> append_line(const std::filesystem::path& path, std::string_view text);

// The rest of the first line that begins exactly with "{key}=", a final "\r" dropped.
std::optional<std::string> agent_config_value(std::string_view text, std::string_view key);

}  // namespace tarnex_cli
