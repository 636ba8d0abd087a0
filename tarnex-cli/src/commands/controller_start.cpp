#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "tarnex/base/text.h"
#include "tarnex/cli/cli_error_causes.h"
#include "tarnex/cli/operator_commands.h"
#include "tarnex/controller/identity.h"
#include "tarnex/controller/server.h"

namespace tarnex_cli {
namespace {

constexpr std::string_view kSqlitePrefix = "sqlite://";

// The database path of --db: "sqlite://" and a path that is not blank, taken untrimmed.
tarnex::Result<std::optional<std::string>, CliError> database_path(const std::optional<std::string>& db) {
  if (!db) return std::optional<std::string>();
  if (!db->starts_with(kSqlitePrefix)) {
    return tarnex::Err(CliError::http("controller --db currently supports sqlite:// paths only"));
  }
  std::string path = db->substr(kSqlitePrefix.size());
  if (tarnex_base::text::is_blank(path)) return tarnex::Err(CliError::http("controller --db sqlite path cannot be empty"));
  return std::optional<std::string>(std::move(path));
}

// A directory holding both key files as regular files; the database may still be missing.
bool is_initialized(const std::filesystem::path& data_dir) {
  std::error_code error;
  return std::filesystem::is_directory(data_dir / "controller", error) &&
         std::filesystem::is_regular_file(tarnex_controller::controller_public_key_path(data_dir), error) &&
         std::filesystem::is_regular_file(tarnex_controller::controller_private_key_path(data_dir), error);
}

}  // namespace

tarnex::Result<void, CliError> execute_controller_start(const ControllerSubcommand::Start& command) {
  std::optional<std::string> db = TARNEX_TRY(database_path(command.db));
  if (!is_initialized(command.data_dir)) return tarnex::Err(CliError::controller_not_initialized(command.data_dir));
  const tarnex_controller::ControllerServerConfig config{.host = command.host,
                                                        .port = command.port,
                                                        .data_dir = command.data_dir,
                                                        .db = std::move(db),
                                                        .external_url = command.external_url,
                                                        .tls_cert = command.tls_cert,
                                                        .tls_key = command.tls_key};
  TARNEX_TRY_MAP(tarnex_controller::start_controller_server(config), wrap_controller_error);
  return {};
}

}  // namespace tarnex_cli
