#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/core/identity.h"
#include "tarnex/sys/unique_fd.h"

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

inline constexpr std::string_view kAgentConfigFileName = "agent.conf";
inline constexpr std::string_view kAgentPrivateKeyFileName = "agent_private.key";
// An enrollment writes each new file under its name with this suffix first (StagedAgentIdentity).
inline constexpr std::string_view kStagedFileSuffix = ".tmp";

// Reads agent.conf and the agent_private.key beside it. Each file is opened once and must have
// no group or other permission bits; the key is trimmed; the keys of agent.conf are looked up
// only after both files were read. When the key is not the one whose fingerprint agent.conf
// names, a staged key beside it that is (an enrollment cut off between its two renames) is
// read instead.
tarnex::Result<LocalAgentConfig, CliError> read_agent_config(const std::filesystem::path& path);

// The files of a new identity, written in the agent directory under their staged names before
// the enrollment spends its token and renamed into place once the controller accepted it. Until
// commit() has put agent.conf in place, destroying the object removes the staged files, so a
// failure at any step before leaves the old identity, if any, as it was and nothing else.
class StagedAgentIdentity {
 public:
  // Creates both staged files (mode 0600, never over an existing path, flushed to disk): the
  // key whole, and the configuration as `provisional_config`, which must be at least as long as
  // the final text will be, so that commit() needs no new room on the disk.
  static tarnex::Result<StagedAgentIdentity, CliError> stage(const std::filesystem::path& agent_dir,
                                                             std::string_view private_key_text,
                                                             std::string_view provisional_config);

  StagedAgentIdentity(StagedAgentIdentity&& other) noexcept;
  StagedAgentIdentity& operator=(StagedAgentIdentity&&) = delete;
  StagedAgentIdentity(const StagedAgentIdentity&) = delete;
  StagedAgentIdentity& operator=(const StagedAgentIdentity&) = delete;
  ~StagedAgentIdentity();

  // Takes over the staged files of an agent init that died during its request (see
  // take_over_dead_staging): the key stays, the configuration is rewritten as
  // `provisional_config`.
  static tarnex::Result<StagedAgentIdentity, CliError> adopt(const std::filesystem::path& agent_dir,
                                                             std::string_view provisional_config);

  // Writes the final configuration into its staged file and renames agent.conf, then the key,
  // into place, flushing the directory after each rename.
  tarnex::Result<void, CliError> commit(std::string_view config_text);

  // Leaves the staged files where they are when this object goes: the controller may have
  // registered the key, and the next agent init with the same name resumes with it.
  void keep();

 private:
  explicit StagedAgentIdentity(std::filesystem::path agent_dir) : dir_(std::move(agent_dir)) {}
  void remove_staged();

  std::filesystem::path dir_;
  bool config_staged_ = false;
  bool key_staged_ = false;
};

// Completes an enrollment that was cut off after agent.conf was put in place but before its key
// was (also a first one, with no live key yet): the staged key that agent.conf names is renamed
// into place. Anything else is left alone.
tarnex::Result<void, CliError> finish_interrupted_enrollment(const std::filesystem::path& agent_dir);

inline constexpr std::string_view kAgentInitLockFileName = "agent_init.lock";

// Held (flock) on agent_init.lock in the agent directory while an agent init runs, and given
// back by the system when the process ends however it ends: staged files found while the lock is
// free belong to a run that died, never to a live one.
class AgentInitLock {
 public:
  // The lock, or none while another process holds it.
  static tarnex::Result<std::optional<AgentInitLock>, CliError> try_acquire(const std::filesystem::path& agent_dir);

 private:
  explicit AgentInitLock(tarnex_sys::UniqueFd fd) : fd_(std::move(fd)) {}
  tarnex_sys::UniqueFd fd_;
};

// An enrollment that a dead agent init left pending: its key, and the label text its staged
// configuration carries (the labels its request sent), none when it has no labels line.
struct PendingEnrollment {
  tarnex_core::identity::AgentKeyPair key;
  std::optional<std::string> labels;
};

// Under the lock, before staging anew: the staged files that a dead agent init left. Staging
// that is not whole was cut off before its request and is removed (none is returned). Whole
// staging holds a key the controller may have registered: for the same agent name it is
// returned, to enroll with again; for another name the command stops and names the pending
// one, since that key may be the only one the controller knows for it.
tarnex::Result<std::optional<PendingEnrollment>, CliError> take_over_dead_staging(
    const std::filesystem::path& agent_dir, std::string_view name);

// Creates or truncates the file with mode 0600 (narrowing an existing file first) and writes
// all of `bytes`.
tarnex::Result<void, CliError> write_secure_file(const std::filesystem::path& path, std::string_view bytes);

// Appends `text` unchanged (the caller writes the line end), creating the file with 0666 less
// the umask.
tarnex::Result<void, CliError> append_line(const std::filesystem::path& path, std::string_view text);

// The rest of the first line that begins exactly with "{key}=", a final "\r" dropped.
std::optional<std::string> agent_config_value(std::string_view text, std::string_view key);

}  // namespace tarnex_cli
