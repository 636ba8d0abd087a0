#include "tarnex/cli/agent_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "tarnex/cli/agent/agent_files.h"
#include "tarnex/cli/agent/endpoint.h"
#include "tarnex/cli/agent/enroll.h"
#include "tarnex/cli/agent/http.h"
#include "tarnex/cli/agent/session.h"
#include "tarnex/cli/control_chars.h"
#include "tarnex/core/identity.h"
#include "tarnex/domain/agent.h"
#include "tarnex/sys/clock.h"
#include "tarnex/core/redaction.h"

namespace tarnex_cli {
namespace {

constexpr unsigned kMaxBackoffExponent = 5;

constexpr const char* kEnrollmentResumeAdvice =
    "; the controller may have enrolled this agent: its key is kept, and running the same agent init again, or "
    "with a new token, completes the enrollment";

// Values that end up as lines of agent.conf and columns of agents.tsv.
tarnex::Result<void, CliError> refuse_control_characters(const AgentSubcommand::Init& command) {
  const std::pair<const char*, const std::string*> values[] = {
      {"--labels", &command.labels}, {"--name", &command.name}, {"--url", &command.url}};
  for (const auto& [option, value] : values) {
    if (contains_control_character(*value)) {
      return tarnex::Err(CliError::io(std::string(option) + " must not contain control characters"));
    }
  }
  return {};
}

std::string agent_conf_text(const AgentSubcommand::Init& command, const std::optional<std::filesystem::path>& ca,
                            std::string_view agent_id, std::string_view controller_fingerprint,
                            const std::string& fingerprint) {
  std::string text = "url=" + command.url + "\n";
  if (ca) text += "tls_ca_cert=" + display_path(*ca) + "\n";
  text += "agent_id=" + std::string(agent_id) + "\nname=" + command.name + "\nlabels=" + command.labels +
          "\nfingerprint=" + fingerprint + "\ncontroller_fingerprint=" + std::string(controller_fingerprint) + "\n";
  return text;
}

// The longest agent.conf the answer can lead to: the enrollment refuses a longer agent id and a
// controller fingerprint of other than 64 characters.
std::string provisional_agent_conf(const AgentSubcommand::Init& command, const std::optional<std::filesystem::path>& ca,
                                   const std::string& fingerprint) {
  return agent_conf_text(command, ca, std::string(tarnex_domain::agent::kMaxEnrolledAgentIdBytes, '-'),
                         std::string(64, '-'), fingerprint);
}

// An enrollment cut off between its renames is completed before the files are read, unless an
// agent init is running right now (it completes its own). Failing to complete it stops nothing:
// the reader takes the staged key where it is.
void complete_interrupted_enrollment(const std::filesystem::path& agent_dir, std::ostream& err) {
  const std::filesystem::path staged_key =
      agent_dir / (std::string(kAgentPrivateKeyFileName) + std::string(kStagedFileSuffix));
  if (::access(staged_key.c_str(), F_OK) != 0) return;
  const auto lock = AgentInitLock::try_acquire(agent_dir);
  if (!lock || !*lock) return;
  auto completed = finish_interrupted_enrollment(agent_dir);
  if (!completed) {
    err << "WARNING: " << completed.error().message() << '\n';
    err.flush();
  }
}

// The labels that the controller makes of a request's pairs, by its own rule (of a key given
// twice the later value is held), sorted so that the order they were written in does not count:
// an agent's labels are matched by key and value, never by position. None when a pair breaks the
// label rules.
std::optional<std::vector<tarnex_domain::agent::AgentLabel>> held_labels(
    const std::vector<tarnex_api::EnrollAgentLabel>& pairs) {
  std::vector<tarnex_domain::agent::AgentLabel> held;
  for (const auto& pair : pairs) {
    auto label = tarnex_domain::agent::AgentLabel::new_(pair.key, pair.value);
    if (!label) return std::nullopt;
    tarnex_domain::agent::apply_label(held, std::move(*label));
  }
  std::sort(held.begin(), held.end());
  return held;
}

// The controller answers a repeated enrollment without touching the agent it stored, whose
// labels are those the pending request carried: enrolling with other labels would write into
// agent.conf labels that the controller does not hold. Texts that the controller reads as the
// same labels are the same; texts it would not accept are compared as written.
tarnex::Result<void, CliError> refuse_other_labels(const PendingEnrollment& pending, const AgentSubcommand::Init& command,
                                                   const std::vector<tarnex_api::EnrollAgentLabel>& labels) {
  if (!pending.labels) return {};
  const auto sent = parse_enroll_labels(*pending.labels);
  const auto held_before = sent ? held_labels(*sent) : std::nullopt;
  const auto held_now = held_labels(labels);
  if (held_before && held_now ? *held_before == *held_now : *pending.labels == command.labels) return {};
  return tarnex::Err(CliError::io("an interrupted agent init for the name " + command.name +
                                  " may have registered it with the labels \"" + *pending.labels +
                                  "\"; run agent init with --labels \"" + *pending.labels +
                                  "\" to complete it first, then change the labels at the controller"));
}

std::chrono::milliseconds backoff_after(std::uint32_t failures) {
  return std::chrono::seconds(std::int64_t{1} << std::min<unsigned>(failures, kMaxBackoffExponent));
}

}  // namespace

tarnex::Result<std::vector<tarnex_api::EnrollAgentLabel>, CliError> parse_enroll_labels(std::string_view text) {
  std::vector<tarnex_api::EnrollAgentLabel> labels;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!tarnex_base::text::is_blank(piece)) {
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        return tarnex::Err(CliError::http("invalid label, expected key=value: " + std::string(piece)));
      }
      labels.push_back({std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1))});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return labels;
}

tarnex::Result<void, CliError> execute_agent_init(const AgentSubcommand::Init& command, std::ostream& out,
                                                  std::ostream& err) {
  TARNEX_TRY(refuse_control_characters(command));
  TARNEX_TRY(check_agent_name_length(command.name));
  warn_if_insecure_http_url(command.url);
  const std::filesystem::path agent_dir = command.data_dir / "agent";
  std::error_code error;
  std::filesystem::create_directories(agent_dir, error);
  if (error) return tarnex::Err(CliError::io(error));
  // Held until the command ends, however it ends.
  const auto lock = TARNEX_TRY(AgentInitLock::try_acquire(agent_dir));
  if (!lock) return tarnex::Err(CliError::io("another agent init is running in " + display_path(agent_dir)));

  TARNEX_TRY(finish_interrupted_enrollment(agent_dir));
  const auto pending = TARNEX_TRY(take_over_dead_staging(agent_dir, command.name));
  const auto pair =
      pending ? pending->key : TARNEX_TRY_MAP(tarnex_core::identity::generate_agent_key_pair(), CliError::identity);
  std::optional<std::filesystem::path> ca;
  if (command.tls_ca_cert) ca = TARNEX_TRY(canonicalize_tls_ca_cert(*command.tls_ca_cert));
  auto labels = TARNEX_TRY(parse_enroll_labels(command.labels));
  if (pending) TARNEX_TRY(refuse_other_labels(*pending, command, labels));

  // The files are written before the token is spent, so that a full disk or an unwritable
  // directory costs no enrollment; they replace the live ones only once the controller agreed.
  const std::string provisional = provisional_agent_conf(command, ca, pair.fingerprint);
  StagedAgentIdentity staged =
      pending ? TARNEX_TRY(StagedAgentIdentity::adopt(agent_dir, provisional))
              : TARNEX_TRY(StagedAgentIdentity::stage(agent_dir, pair.private_key_hex + "\n", provisional));

  // From here on the token is used up at the controller.
  const tarnex_api::EnrollAgentRequest request{.token = command.token,
                                               .agent_id = proposed_agent_id(command.name),
                                               .name = command.name,
                                               .public_key = pair.public_key_hex,
                                               .fingerprint = pair.fingerprint,
                                               .labels = std::move(labels)};
  auto response = request_enrollment(command.url, ca, request,
                                     pending ? EnrollmentKey::StagedEarlier : EnrollmentKey::MadeForThisRequest);
  if (!response) {
    // Registered nowhere: the staged files go with `staged`, and the error is the request's own.
    if (response.error().fate == EnrollmentFate::Unregistered) return tarnex::Err(std::move(response.error().error));
    // The key may be registered: the next agent init with this name enrolls with it again, and
    // the controller answers that as the first time, with the token given or a new one.
    staged.keep();
    return tarnex::Err(CliError::http(response.error().error.text() + kEnrollmentResumeAdvice));
  }
  auto committed = staged.commit(
      agent_conf_text(command, ca, response->agent_id, response->controller_fingerprint, pair.fingerprint));
  if (!committed) {
    // The controller has the key now: whatever was not put in place yet stays for the next run.
    staged.keep();
    return committed;
  }
  // The enrollment is complete and usable: the register is the operator's note of it.
  auto noted = append_line(agent_dir / "agents.tsv", command.name + "\t" + command.labels + "\tPending\n");
  if (!noted) {
    err << "WARNING: agent enrolled, but agents.tsv was not updated: " << noted.error().message() << '\n';
    err.flush();
  }
  out << "agent enrolled: " << tarnex_core::redaction::redact_secret("name=" + command.name + " token=" + command.token)
      << '\n'
      << "controller fingerprint: " << response->controller_fingerprint << '\n';
  out.flush();
  return {};
}

tarnex::Result<void, CliError> run_agent_loop(const AgentLoop& loop, std::ostream& out, std::ostream& err) {
  std::uint32_t failures = 0;
  for (;;) {
    auto outcome = loop.session();
    if (outcome) {
      out << "agent heartbeat sent\n";
      out.flush();
      failures = 0;
      if (loop.heartbeat_interval_seconds != 0) {
        loop.sleep(tarnex_base::time::seconds_to_ms_saturating(loop.heartbeat_interval_seconds));
      }
      continue;
    }
    if (failures < UINT32_MAX) ++failures;
    if (loop.max_reconnect_attempts != 0 && failures > loop.max_reconnect_attempts) return outcome;
    err << "WARNING: agent heartbeat failed: " << outcome.error().message() << '\n';
    err.flush();
    loop.sleep(backoff_after(failures));
  }
}

tarnex::Result<void, CliError> execute_agent_start(const AgentSubcommand::Start& command, std::ostream& out,
                                                   std::ostream& err) {
  const std::filesystem::path conf = command.data_dir / "agent" / "agent.conf";
  struct stat info {};
  if (::stat(conf.c_str(), &info) != 0) return tarnex::Err(CliError::io("agent is not enrolled"));
  complete_interrupted_enrollment(conf.parent_path(), err);
  const LocalAgentConfig config = TARNEX_TRY(read_agent_config(conf));
  warn_if_insecure_http_url(config.url);
  // Every session of this process shares one nonce guard (process_nonce_guard): a task nonce
  // accepted in one session is refused in every later one.
  if (command.once) {
    TARNEX_TRY(run_agent_heartbeat_once(config));
    out << "agent heartbeat sent\n";
    out.flush();
    return {};
  }
  const AgentLoop loop{.session = [&] { return run_agent_heartbeat_once(config); },
                       .sleep = [](std::chrono::milliseconds pause) { tarnex_sys::real_sleeper().sleep_for(pause); },
                       .heartbeat_interval_seconds = command.heartbeat_interval_seconds,
                       .max_reconnect_attempts = command.max_reconnect_attempts};
  return run_agent_loop(loop, out, err);
}

}  // namespace tarnex_cli
