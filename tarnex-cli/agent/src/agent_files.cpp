#include "tarnex/cli/agent/agent_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "tarnex/base/hex.h"
#include "tarnex/base/text.h"
#include "tarnex/cli/agent/enroll.h"
#include "tarnex/core/identity.h"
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

// How an enrollment's files survive a crash at any moment. The new key and configuration are
// first written whole under staged names beside the live files; nothing reads those names
// while the live files belong together. Then agent.conf is renamed into place: that rename is
// the commit point, since agent.conf names the fingerprint of its key. Only then is the key
// renamed into place. A crash before the first rename leaves the old identity whole; after the
// second, the new one. Between the two, agent.conf names the new key while the live key file is
// still the old one; the reader then takes the staged key, whose fingerprint is the one
// agent.conf names, and the next enrollment completes the rename first. Renaming the key first
// instead would leave the old configuration with a key that is not its own.
std::filesystem::path staged(const std::filesystem::path& dir, std::string_view name) {
  return dir / (std::string(name) + std::string(kStagedFileSuffix));
}

// The key pair whose seed the key text holds, if it holds one.
std::optional<tarnex_core::identity::AgentKeyPair> key_pair_of(std::string_view key_text) {
  std::array<std::uint8_t, tarnex_core::identity::kKeyBytes> seed{};
  if (!tarnex_base::hex::decode_into(key_text, seed)) return std::nullopt;
  auto pair = tarnex_core::identity::key_pair_from_seed(seed);
  seed.fill(0);
  if (!pair) return std::nullopt;
  return std::move(*pair);
}

// Whether the key text is the seed of the key pair with that fingerprint.
bool key_has_fingerprint(std::string_view key_text, std::string_view fingerprint) {
  const auto pair = key_pair_of(key_text);
  return pair && pair->fingerprint == fingerprint;
}

bool is_missing(const tarnex_sys::SysError& error) {
  return error.kind() == tarnex_sys::SysError::Kind::Os && error.errnum() == ENOENT;
}

// The staged key beside agent.conf when it, and not the live key, has the fingerprint that
// agent.conf names. A staged key that cannot be read, or whose permissions are too wide, is
// never taken.
std::optional<std::string> committed_staged_key(const std::filesystem::path& dir, std::string_view live_key,
                                                std::string_view fingerprint) {
  if (key_has_fingerprint(live_key, fingerprint)) return std::nullopt;
  auto text = tarnex_sys::read_private_file(staged(dir, kAgentPrivateKeyFileName));
  if (!text) return std::nullopt;
  std::string key(tarnex_base::text::trim_unicode(*text));
  if (!key_has_fingerprint(key, fingerprint)) return std::nullopt;
  return key;
}

CliError staging_error(const tarnex_sys::SysError& error) { return CliError::io("cannot write " + error.message()); }

// The live key's text, or empty when there is no live key yet (a first enrollment cut off
// between its renames); any other failure to read it is the reader's error.
tarnex::Result<std::string, tarnex_sys::SysError> live_key_text(const std::filesystem::path& dir) {
  auto text = tarnex_sys::read_private_file(dir / kAgentPrivateKeyFileName);
  if (!text && is_missing(text.error())) return std::string();
  return text;
}

void unlink_staged(const std::filesystem::path& dir) {
  ::unlink(staged(dir, kAgentConfigFileName).c_str());
  ::unlink(staged(dir, kAgentPrivateKeyFileName).c_str());
}

// The live key's text. A first enrollment cut off between its renames has no live key yet: its
// staged key is read when it is the one that agent.conf names; without one, the missing file is
// the error.
tarnex::Result<std::string, CliError> read_key_text(const std::filesystem::path& dir, std::string_view config_text) {
  auto key = read_owner_only_text(dir / kAgentPrivateKeyFileName);
  if (key || key.error().io_code() != std::errc::no_such_file_or_directory) return key;
  const auto fingerprint = agent_config_value(config_text, "fingerprint");
  auto staged_key = fingerprint ? committed_staged_key(dir, "", *fingerprint) : std::nullopt;
  if (!staged_key) return key;
  return std::move(*staged_key);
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
  const std::string key_text = TARNEX_TRY(read_key_text(path.parent_path(), text));
  LocalAgentConfig config;
  config.private_key = std::string(tarnex_base::text::trim_unicode(key_text));
  config.url = TARNEX_TRY(required(text, "url"));
  if (auto ca = agent_config_value(text, "tls_ca_cert")) config.tls_ca_cert = std::filesystem::path(*ca);
  config.agent_id = TARNEX_TRY(required(text, "agent_id"));
  config.fingerprint = TARNEX_TRY(required(text, "fingerprint"));
  config.controller_fingerprint = TARNEX_TRY(required(text, "controller_fingerprint"));
  if (auto key = committed_staged_key(path.parent_path(), config.private_key, config.fingerprint)) {
    config.private_key = std::move(*key);
  }
  return config;
}

tarnex::Result<StagedAgentIdentity, CliError> StagedAgentIdentity::stage(const std::filesystem::path& agent_dir,
                                                                         std::string_view private_key_text,
                                                                         std::string_view provisional_config) {
  StagedAgentIdentity files(agent_dir);
  auto key = tarnex_sys::create_private_file(staged(agent_dir, kAgentPrivateKeyFileName), private_key_text);
  // A file that was created but not written whole is ours to remove too; one that already
  // existed is not.
  files.key_staged_ = key || key.error().errnum() != EEXIST;
  if (!key) return tarnex::Err(staging_error(key.error()));
  auto config = tarnex_sys::create_private_file(staged(agent_dir, kAgentConfigFileName), provisional_config);
  files.config_staged_ = config || config.error().errnum() != EEXIST;
  if (!config) return tarnex::Err(staging_error(config.error()));
  return files;
}

StagedAgentIdentity::StagedAgentIdentity(StagedAgentIdentity&& other) noexcept
    : dir_(std::move(other.dir_)), config_staged_(other.config_staged_), key_staged_(other.key_staged_) {
  other.config_staged_ = false;
  other.key_staged_ = false;
}

StagedAgentIdentity::~StagedAgentIdentity() { remove_staged(); }

void StagedAgentIdentity::remove_staged() {
  // Best effort on a path that is failing already: the error that brought us here is the one
  // reported, and a file left over is named by the next enrollment.
  if (config_staged_) ::unlink(staged(dir_, kAgentConfigFileName).c_str());
  if (key_staged_) ::unlink(staged(dir_, kAgentPrivateKeyFileName).c_str());
  config_staged_ = false;
  key_staged_ = false;
}

tarnex::Result<void, CliError> StagedAgentIdentity::commit(std::string_view config_text) {
  const std::filesystem::path config = staged(dir_, kAgentConfigFileName);
  auto written = tarnex_sys::overwrite_file(config, config_text);
  if (!written) return tarnex::Err(CliError::io("cannot write " + written.error().message()));
  auto committed = tarnex_sys::rename_file(config, dir_ / kAgentConfigFileName);
  if (!committed) return tarnex::Err(CliError::io("cannot put in place " + committed.error().message()));
  // From here on agent.conf names the staged key, which must stay whatever happens next.
  config_staged_ = false;
  key_staged_ = false;
  auto flushed = tarnex_sys::sync_directory(dir_);
  if (!flushed) return tarnex::Err(CliError::io("cannot flush " + flushed.error().message()));
  auto moved = tarnex_sys::rename_file(staged(dir_, kAgentPrivateKeyFileName), dir_ / kAgentPrivateKeyFileName);
  if (!moved) {
    return tarnex::Err(CliError::io("agent.conf was written, but its key could not be put in place (the agent "
                                    "uses it where it is): " +
                                    moved.error().message()));
  }
  flushed = tarnex_sys::sync_directory(dir_);
  if (!flushed) return tarnex::Err(CliError::io("cannot flush " + flushed.error().message()));
  return {};
}

tarnex::Result<void, CliError> finish_interrupted_enrollment(const std::filesystem::path& agent_dir) {
  auto config_text = tarnex_sys::read_private_file(agent_dir / kAgentConfigFileName);
  auto live_key = live_key_text(agent_dir);
  // A staged key may be the one an unreadable agent.conf names: it is never thrown away unseen.
  if (!config_text && !is_missing(config_text.error()) &&
      ::access(staged(agent_dir, kAgentPrivateKeyFileName).c_str(), F_OK) == 0) {
    return tarnex::Err(file_error(config_text.error()));
  }
  // Without a readable identity there is nothing this enrollment could break by going ahead.
  if (!config_text || !live_key) return {};
  const auto fingerprint = agent_config_value(*config_text, "fingerprint");
  if (!fingerprint) return {};
  if (!committed_staged_key(agent_dir, tarnex_base::text::trim_unicode(*live_key), *fingerprint)) return {};
  auto moved = tarnex_sys::rename_file(staged(agent_dir, kAgentPrivateKeyFileName), agent_dir / kAgentPrivateKeyFileName);
  if (!moved) return tarnex::Err(CliError::io("cannot put in place " + moved.error().message()));
  return tarnex::Result<void, tarnex_sys::SysError>(tarnex_sys::sync_directory(agent_dir))
      .map_error([](const tarnex_sys::SysError& error) { return CliError::io("cannot flush " + error.message()); });
}

tarnex::Result<std::optional<AgentInitLock>, CliError> AgentInitLock::try_acquire(const std::filesystem::path& agent_dir) {
  const std::filesystem::path path = agent_dir / kAgentInitLockFileName;
  tarnex_sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return tarnex::Err(CliError::io("cannot open " + tarnex_sys::SysError::os(errno, path).message()));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<AgentInitLock>();
    return tarnex::Err(CliError::io("cannot lock " + tarnex_sys::SysError::os(errno, path).message()));
  }
  return std::optional<AgentInitLock>(AgentInitLock(std::move(fd)));
}

tarnex::Result<std::optional<PendingEnrollment>, CliError> take_over_dead_staging(
    const std::filesystem::path& agent_dir, std::string_view name) {
  using Resumed = std::optional<PendingEnrollment>;
  auto config_text = tarnex_sys::read_private_file(staged(agent_dir, kAgentConfigFileName));
  auto key_text = tarnex_sys::read_private_file(staged(agent_dir, kAgentPrivateKeyFileName));
  std::string key = key_text ? std::string(tarnex_base::text::trim_unicode(*key_text)) : std::string();
  const auto fingerprint = config_text ? agent_config_value(*config_text, "fingerprint") : std::nullopt;
  const auto staged_name = config_text ? agent_config_value(*config_text, "name") : std::nullopt;
  // Staging that is not whole was cut off before the request, which is sent only once both
  // files are written: its key never reached the controller.
  auto pair = key_pair_of(key);
  if (!fingerprint || !staged_name || !pair || pair->fingerprint != *fingerprint) {
    unlink_staged(agent_dir);
    return Resumed();
  }
  // A name too long to enroll (staged by a build that asked for it anyway) can never be
  // completed: whatever the controller holds for it, no agent can keep its id. Nothing is left
  // to resume, and asking for a run with that name would send the operator in a circle.
  if (!check_agent_name_length(*staged_name)) {
    unlink_staged(agent_dir);
    return Resumed();
  }
  if (*staged_name != name) {
    return tarnex::Err(CliError::io("an interrupted agent init for the name " + *staged_name +
                                    " may have registered its key at the controller; run agent init with --name " +
                                    *staged_name + " to complete it first"));
  }
  return Resumed(PendingEnrollment{std::move(*pair), agent_config_value(*config_text, "labels")});
}

tarnex::Result<StagedAgentIdentity, CliError> StagedAgentIdentity::adopt(const std::filesystem::path& agent_dir,
                                                                         std::string_view provisional_config) {
  // Until the configuration is rewritten the files stay the dead run's, which a failure here
  // must leave as they are.
  auto written = tarnex_sys::overwrite_file(staged(agent_dir, kAgentConfigFileName), provisional_config);
  if (!written) return tarnex::Err(staging_error(written.error()));
  StagedAgentIdentity files(agent_dir);
  files.config_staged_ = true;
  files.key_staged_ = true;
  return files;
}

void StagedAgentIdentity::keep() {
  config_staged_ = false;
  key_staged_ = false;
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
