#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "../local/local_files.h"
#include "tarnex/base/time.h"
#include "tarnex/cli/cli_error_causes.h"
#include "tarnex/cli/operator_commands.h"
#include "tarnex/cli/service.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/id.h"
#include "tarnex/domain/audit.h"
#include "tarnex/store/default_labels.h"

namespace tarnex_cli {
namespace {

using tarnex_base::time::Clock;
using tarnex_base::time::TimePoint;
using tarnex_domain::audit::AuditEvent;
using tarnex_domain::audit::AuditValue;
using tarnex_store::SqliteStore;

constexpr std::uint64_t kSecondsPerDay = 86400;

// The command line's own audit events: security, actor "cli", stamped now.
tarnex::Result<void, CliError> write_cli_audit(SqliteStore& store, std::string action, std::string target,
                                               AuditValue value) {
  AuditEvent event = AuditEvent::security(std::move(action), std::move(target), Clock::now());
  event.actor = "cli";
  event.value = std::move(value);
  return store.write_audit_event(event).map_error(wrap_store_error);
}

bool file_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string join_labels(const std::vector<tarnex_domain::agent::AgentLabel>& labels) {
  std::string text;
  for (const auto& label : labels) {
    if (!text.empty()) text += ',';
    text += label.key + "=" + label.value;
  }
  return text;
}

// now - days, or the epoch when the span does not fit or reaches back before it.
TimePoint retention_cutoff(TimePoint now, std::uint64_t days) {
  const std::int64_t now_seconds = tarnex_base::time::epoch_seconds(now);
  if (now_seconds <= 0 || days > static_cast<std::uint64_t>(now_seconds) / kSecondsPerDay) return TimePoint{};
  return now - std::chrono::seconds(static_cast<std::int64_t>(days * kSecondsPerDay));
}

}  // namespace

tarnex::Result<void, CliError> execute_agents_list(const AgentsSubcommand::List& command, std::ostream& out) {
  const std::filesystem::path db = controller_db_path(command.data_dir);
  if (file_exists(db)) {
    SqliteStore store = TARNEX_TRY_MAP(SqliteStore::open(db.native()), wrap_store_error);
    const auto agents = TARNEX_TRY_MAP(store.list_agents(), wrap_store_error);
    if (agents.empty()) out << "no agents\n";
    for (const auto& agent : agents) {
      out << agent.name.as_str() << '\t' << join_labels(agent.labels) << '\t' << agent.status.debug_name() << '\n';
    }
  } else {
    // Without a controller database this is an agent machine: show what it enrolled.
    const std::filesystem::path list = command.data_dir / "agent" / "agents.tsv";
    if (file_exists(list)) {
      out << TARNEX_TRY(read_utf8_file(list));
    } else {
      out << "no agents\n";
    }
  }
  out.flush();
  return {};
}

tarnex::Result<void, CliError> execute_enroll_token_create(const EnrollTokenSubcommand::Create& command,
                                                           std::ostream& out) {
  // Labels that could never enroll would cost a use of the token at every attempt; refuse them
  // before anything is written, with the words the controller's enrollment uses.
  auto labels = tarnex_store::parse_default_labels(command.labels);
  if (!labels) return tarnex::Err(CliError::io(labels.error().text()));
  // An expiry too far away to store is refused here too, so that no row is written for it.
  const std::optional<TimePoint> expires_at = tarnex_base::time::add_seconds_checked(Clock::now(), command.expires_in_seconds);
  if (!expires_at) {
    return tarnex::Err(CliError::io("--expires-in-seconds is too large: " + std::to_string(command.expires_in_seconds)));
  }

  std::error_code error;
  std::filesystem::create_directories(command.data_dir / "controller", error);
  if (error) return tarnex::Err(CliError::io(error));
  SqliteStore store = TARNEX_TRY_MAP(SqliteStore::open(controller_db_path(command.data_dir).native()), wrap_store_error);

  const std::string token = TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("enroll"), CliError::identity);
  const std::string id = TARNEX_TRY_MAP(tarnex_core::id::generate_prefixed_ulid("et"), CliError::identity);
  TARNEX_TRY_MAP(store.insert_enrollment_token_hash(id, tarnex_controller::hash_token(token), command.labels,
                                                           *expires_at, command.max_uses), wrap_store_error);
  TARNEX_TRY(write_cli_audit(store, "enrollment_token_created", id,
                             AuditValue::secret_ref("labels=" + command.labels + ",max_uses=" +
                                                    std::to_string(command.max_uses) + ",expires_in_seconds=" +
                                                    std::to_string(command.expires_in_seconds))));

  if (!command.print_init_command) {
    out << token << '\n';
  } else if (!command.controller_url) {
    return tarnex::Err(CliError::http("--controller-url is required with --print-init-command"));
  } else {
    out << "corvath agent init --url " << shell_arg(*command.controller_url) << " --token " << shell_arg(token)
        << " --name " << shell_arg(command.name.value_or("<agent-name>")) << " --labels " << shell_arg(command.labels)
        << '\n';
  }
  out.flush();
  return {};
}

tarnex::Result<void, CliError> execute_enroll_token_list(const EnrollTokenSubcommand::List& command,
                                                         std::ostream& out) {
  SqliteStore store = TARNEX_TRY_MAP(SqliteStore::open(controller_db_path(command.data_dir).native()), wrap_store_error);
  const auto tokens = TARNEX_TRY_MAP(store.list_enrollment_tokens(), wrap_store_error);
  if (tokens.empty()) {
    out << "no enrollment tokens\n";
  } else {
    out << "id\tlabels\tmax_uses\tused_count\tremaining_uses\trevoked\texpires_at_epoch\n";
  }
  for (const auto& token : tokens) {
    const std::uint32_t remaining = token.used_count < token.max_uses ? token.max_uses - token.used_count : 0;
    const std::int64_t expires = std::max<std::int64_t>(0, tarnex_base::time::epoch_seconds(token.expires_at));
    out << token.id << '\t' << token.default_labels << '\t' << token.max_uses << '\t' << token.used_count << '\t'
        << remaining << '\t' << (token.revoked ? "true" : "false") << '\t' << expires << '\n';
  }
  out.flush();
  return {};
}

tarnex::Result<void, CliError> execute_enroll_token_revoke(const EnrollTokenSubcommand::Revoke& command,
                                                           std::ostream& out) {
  SqliteStore store = TARNEX_TRY_MAP(SqliteStore::open(controller_db_path(command.data_dir).native()), wrap_store_error);
  const bool revoked = TARNEX_TRY_MAP(store.revoke_enrollment_token(command.id), wrap_store_error);
  if (revoked) {
    TARNEX_TRY(write_cli_audit(store, "enrollment_token_revoked", command.id, AuditValue::secret_ref("revoked")));
    out << "revoked enrollment token: " << command.id << '\n';
  } else {
    out << "enrollment token not found: " << command.id << '\n';
  }
  out.flush();
  return {};
}

tarnex::Result<void, CliError> execute_retention_cleanup(const RetentionSubcommand::Cleanup& command,
                                                         std::ostream& out) {
  SqliteStore store = TARNEX_TRY_MAP(SqliteStore::open(controller_db_path(command.data_dir).native()), wrap_store_error);
  const TimePoint cutoff = retention_cutoff(Clock::now(), command.older_than_days);
  const auto mode = command.dry_run ? SqliteStore::RunMode::DryRun : SqliteStore::RunMode::Delete;
  const auto counts = TARNEX_TRY_MAP(store.cleanup_retention(cutoff, mode), wrap_store_error);
  const std::uint64_t total = counts.job_output_chunks + counts.facts_snapshots + counts.metrics_snapshots;
  const std::string summary = "job_output_chunks=" + std::to_string(counts.job_output_chunks) +
                              ",facts_snapshots=" + std::to_string(counts.facts_snapshots) +
                              ",metrics_snapshots=" + std::to_string(counts.metrics_snapshots) +
                              ",total=" + std::to_string(total);
  if (!command.dry_run) {
    TARNEX_TRY(write_cli_audit(store, "retention_cleanup", "controller-store", AuditValue::plain(summary)));
  }
  out << "job_output_chunks=" << counts.job_output_chunks << '\n'
      << "facts_snapshots=" << counts.facts_snapshots << '\n'
      << "metrics_snapshots=" << counts.metrics_snapshots << '\n'
      << "total=" << total << '\n'
      << "dry_run=" << (command.dry_run ? "true" : "false") << '\n';
  out.flush();
  return {};
}

}  // namespace tarnex_cli
