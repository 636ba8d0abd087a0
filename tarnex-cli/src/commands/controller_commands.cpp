#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "../local/local_files.h"
#include "tarnex/base/text.h"
#include "tarnex/cli/cli_error_causes.h"
#include "tarnex/cli/main_entry.h"
#include "tarnex/cli/operator_commands.h"
#include "tarnex/controller/identity.h"
#include "tarnex/controller/token_crypto.h"
#include "tarnex/core/identity.h"
#include "tarnex/store/sqlite_store.h"
#include "tarnex/sys/files.h"

namespace tarnex_cli {
namespace {

constexpr mode_t kGroupOtherBits = 077;

enum class Presence { Absent, Present };

Presence presence_of(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? Presence::Present : Presence::Absent;
}

CliError io_error(const tarnex_sys::SysError& error) { return CliError::io(error.code()); }

// The private key first and exclusively: a racing init that got there first makes this one
// fail instead of pairing its public key with another key.
tarnex::Result<std::string, CliError> create_identity(const std::filesystem::path& public_path,
                                                      const std::filesystem::path& private_path) {
  const auto pair = TARNEX_TRY_MAP(tarnex_core::identity::generate_agent_key_pair(), CliError::identity);
  // Both writes remove their own file again when they fail after creating it, so a full disk
  // leaves no empty key file that every later init and start would refuse.
  TARNEX_TRY_MAP(tarnex_sys::create_private_file(private_path, pair.private_key_hex + "\n"), io_error);
  auto written = tarnex_sys::create_public_file(public_path, pair.public_key_hex + "\n");
  if (!written) {
    // Leave no private key without its public half: every later init would refuse the pair.
    std::error_code ignored;
    std::filesystem::remove(private_path, ignored);
    return tarnex::Err(io_error(written.error()));
  }
  return pair.fingerprint;
}

tarnex::Result<std::string, CliError> check_identity(const std::filesystem::path& public_path,
                                                     const std::filesystem::path& private_path) {
  struct stat info {};
  if (::stat(private_path.c_str(), &info) != 0) {
    return tarnex::Err(CliError::io(std::error_code(errno, std::generic_category())));
  }
  if ((info.st_mode & kGroupOtherBits) != 0) {
    return tarnex::Err(CliError::io(display_path(private_path) +
                                    " must not be readable, writable, or executable by group/other"));
  }
  const std::string text = TARNEX_TRY(read_utf8_file(public_path));
  return TARNEX_TRY_MAP(tarnex_core::identity::fingerprint_public_key(tarnex_base::text::trim_unicode(text)),
                        CliError::identity);
}

CliError store_failure(tarnex_store::StoreError error) {
  return wrap_controller_error(tarnex_controller::ControllerError::store(std::move(error)));
}

// The admin token is shown once and only its hash is kept, so the hash is stored only after
// the token's line reached standard output: a token that nobody saw would lock the operator out
// of the API for good, while one shown but not stored is simply made again by the next init.
tarnex::Result<void, CliError> show_new_admin_token(tarnex_store::SqliteStore& store, std::ostream& out) {
  if (TARNEX_TRY_MAP(store.admin_token_exists(), store_failure)) {
    out << "admin token: already initialized\n";
    return {};
  }
  const std::string token = TARNEX_TRY_MAP(tarnex_controller::generate_token("admin"), wrap_controller_error);
  out << "admin token: " << token << '\n';
  TARNEX_TRY(flush_output(out));
  // The insert keeps a hash that another initialisation stored after our check.
  if (!TARNEX_TRY_MAP(store.insert_admin_token_hash(tarnex_controller::hash_token(token)), store_failure)) {
    return tarnex::Err(CliError::io(
        "another controller init stored an admin token first; the admin token printed above is not valid"));
  }
  return {};
}

}  // namespace

tarnex::Result<std::string, CliError> ensure_controller_identity(const std::filesystem::path& data_dir) {
  const std::filesystem::path public_path = tarnex_controller::controller_public_key_path(data_dir);
  const std::filesystem::path private_path = tarnex_controller::controller_private_key_path(data_dir);
  const Presence public_key = presence_of(public_path);
  const Presence private_key = presence_of(private_path);
  if (public_key == Presence::Absent && private_key == Presence::Absent) {
    return create_identity(public_path, private_path);
  }
  if (public_key != private_key) {
    return tarnex::Err(
        CliError::io("controller identity is incomplete; public and private key files must exist together"));
  }
  return check_identity(public_path, private_path);
}

tarnex::Result<void, CliError> execute_controller_init(const ControllerSubcommand::Init& command, std::ostream& out) {
  for (const char* sub : {"controller", "agent"}) {
    std::error_code error;
    std::filesystem::create_directories(command.data_dir / sub, error);
    if (error) return tarnex::Err(CliError::io(error));
  }
  auto store =
      TARNEX_TRY_MAP(tarnex_store::SqliteStore::open(controller_db_path(command.data_dir).native()), wrap_store_error);
  const std::string fingerprint = TARNEX_TRY(ensure_controller_identity(command.data_dir));
  out << "controller initialized at " << display_path(command.data_dir) << '\n'
      << "controller fingerprint: " << fingerprint << '\n';
  TARNEX_TRY(flush_output(out));
  TARNEX_TRY(show_new_admin_token(store, out));
  return flush_output(out);
}

}  // namespace tarnex_cli
