#include <string>
#include <vector>

#include "harness.h"

namespace corvath_e2e {
namespace {

const std::string kRootHelp = R"(Corvath Tarnex command line interface

Usage: corvath [--log-profile <LOG_PROFILE>] <COMMAND>

Commands:
  controller
  agent         Manage the local Corvath Tarnex agent
  agents
  enroll-token
  run
  facts
  metrics
  logs
  drift
  apply
  retention
  demo
  help          Print this message or the help of the given subcommand(s)

Options:
      --log-profile <LOG_PROFILE>  [default: product] [possible values: product, field-debug, development]
  -h, --help                       Print help
  -V, --version                    Print version
)";

const std::string kControllerHelp = R"(Usage: corvath controller <COMMAND>

Commands:
  init
  start              Start the Corvath Tarnex controller
  install-service
  start-service
  uninstall-service
  help               Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

const std::string kAgentHelp = R"(Manage the local Corvath Tarnex agent

Usage: corvath agent <COMMAND>

Commands:
  init               Enroll this host as an agent [alias: enroll]
  start              Start the enrolled local agent
  install-service    Install the agent as a systemd service
  start-service      Start the installed agent systemd service
  uninstall-service  Disable and remove the installed agent systemd service
  help               Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

const std::string kControllerStartBody = R"(
Usage: corvath controller start [OPTIONS]

Options:
      --host <HOST>                  [default: 127.0.0.1]
      --port <PORT>                  [default: 7700]
      --external-url <EXTERNAL_URL>  Public controller URL agents use; http:// is test-only and prints warnings
      --db <DB>                      SQLite database URL, for example sqlite:///var/lib/corvath-tarnex/controller/tarnex.db
      --tls-cert <TLS_CERT>          PEM certificate chain for built-in HTTPS listener
      --tls-key <TLS_KEY>            PEM private key for built-in HTTPS listener
      --data-dir <DATA_DIR>          [default: .corvath]
  -h, --help                         Print help

Examples:
  Local loopback demo:
    corvath controller start --host 127.0.0.1 --port 7700 --data-dir .corvath --external-url http://127.0.0.1:7700

  Test-only HTTP remote controller with warning:
    corvath controller start --host 0.0.0.0 --port 7700 --data-dir /var/lib/corvath-tarnex --external-url http://10.0.0.10:7700

  HTTPS behind DNS/reverse proxy:
    corvath controller start --host 127.0.0.1 --port 7700 --data-dir /var/lib/corvath-tarnex --external-url https://controller.example.com

  Built-in HTTPS listener:
    corvath controller start --host 0.0.0.0 --port 7700 --data-dir /var/lib/corvath-tarnex --external-url https://controller.example.com --tls-cert /etc/corvath/tls/fullchain.pem --tls-key /etc/corvath/tls/privkey.pem
)";

const std::string kControllerStartLong =
    "Start the Corvath Tarnex controller API, Web Admin UI, and agent gateway.\n\nThe bind host controls where the "
    "process listens. The external URL is the public URL agents and operators should use. Do not use 0.0.0.0 as an "
    "agent URL. HTTP URLs are allowed for tests only, but every HTTP use prints a warning because traffic is not "
    "encrypted. Product and production environments must use HTTPS.\n";

const std::string kAgentInitBody = R"(
Usage: corvath agent init [OPTIONS] --url <URL> --token <TOKEN> --name <NAME>

Options:
      --url <URL>                  Controller URL to enroll against
      --token <TOKEN>              One-time enrollment token created by the controller
      --name <NAME>                Human-readable agent name shown in inventory
      --labels <LABELS>            Comma-separated labels used for targeting, for example role=web,env=prod
      --tls-ca-cert <TLS_CA_CERT>  Additional PEM CA certificate used to trust a private/self-signed controller TLS endpoint
      --data-dir <DATA_DIR>        Agent data directory [default: .corvath]
  -h, --help                       Print help

Examples:
  Local loopback development:
    corvath agent init --url http://127.0.0.1:7700 --token <token> --name web-01 --labels role=web,env=dev

  Test-only remote HTTP with warning:
    corvath agent init --data-dir /var/lib/corvath-tarnex --url http://10.0.0.10:7700 --token <token> --name test-web-01 --labels role=web,env=test

  HTTPS:
    corvath agent init --data-dir /var/lib/corvath-tarnex --url https://controller.example.com --token <token> --name prod-web-01 --labels role=web,env=prod

  HTTPS with a private CA:
    corvath agent init --data-dir /var/lib/corvath-tarnex --url https://controller.example.com --tls-ca-cert /etc/corvath/tls/ca.pem --token <token> --name prod-web-01
)";

const std::string kAgentInitLong =
    "Enroll this host with a controller using a one-time enrollment token.\n\nEnrollment writes the local agent "
    "identity, private key, labels, and pinned controller fingerprint under the selected data directory. Run this "
    "once before starting the agent.\n";

const std::string kAgentStartBody = R"(
Usage: corvath agent start [OPTIONS]

Options:
      --data-dir <DATA_DIR>                                      Directory containing agent/agent.conf and agent/agent_private.key [default: .corvath]
      --once                                                     Send one heartbeat, process pending signed tasks once, then exit
      --heartbeat-interval-seconds <HEARTBEAT_INTERVAL_SECONDS>  Seconds between heartbeats in continuous mode [default: 30]
      --max-reconnect-attempts <MAX_RECONNECT_ATTEMPTS>          Maximum reconnect attempts before exit; 0 means retry indefinitely [default: 0]
  -h, --help                                                     Print help

Examples:
  corvath agent start --data-dir .corvath
  corvath agent start --data-dir /var/lib/corvath-tarnex
  corvath agent start --data-dir .corvath --once

Local development flow:
  corvath controller init --data-dir .corvath
  corvath enroll-token create --data-dir .corvath --labels role=web,env=dev
  corvath agent init --data-dir .corvath --url http://127.0.0.1:7700 --token <token> --name web-01 --labels role=web,env=dev
  corvath agent start --data-dir .corvath
)";

const std::string kAgentStartLong =
    "Start the enrolled local agent heartbeat and task loop.\n\nThe agent reads its local identity from "
    "<data-dir>/agent/agent.conf, verifies the pinned controller fingerprint during heartbeat, sends facts and "
    "metrics, and receives controller-signed tasks. Connection failures are retried indefinitely by default. The "
    "agent must be enrolled before this command can run.\n";

const std::string kInstallServiceBody = R"(
Usage: corvath agent install-service [OPTIONS]

Options:
      --binary <BINARY>      Absolute corvath binary path to pin in the service unit
      --data-dir <DATA_DIR>  Persistent agent data directory used by the service [default: /var/lib/corvath-tarnex]
      --user <USER>          Linux service user
      --group <GROUP>        Linux service group
      --dry-run              Print the unit file without writing system files
  -h, --help                 Print help
)";

const std::string kInstallServiceLong =
    "Render or install the Linux systemd unit for running 'corvath agent start'.\n\nDry-run is safe on every "
    "platform. Writing service files requires Linux and root privileges.\n";

TEST(Version, PrintsTheVersionLine) {
  const Case cases[] = {
      {.name = "--version", .args = {"--version"}, .out = "corvath 0.1.10\n", .err = ""},
      {.name = "-V", .args = {"-V"}, .out = "corvath 0.1.10\n", .err = ""},
      {.name = "with a profile first", .args = {"--log-profile", "development", "-V"}, .out = "corvath 0.1.10\n",
       .err = ""},
      // More input than a pipe holds, never read: the harness must survive the closed pipe.
      {.name = "unread input", .args = {"--version"}, .out = "corvath 0.1.10\n", .err = "",
       .stdin_text = std::string(1 << 20, 'x')},
  };
  expect_cases(cases);
}

TEST(Help, RootAndGroups) {
  const Case cases[] = {
      {.name = "--help", .args = {"--help"}, .out = kRootHelp, .err = ""},
      {.name = "-h", .args = {"-h"}, .out = kRootHelp, .err = ""},
      {.name = "help", .args = {"help"}, .out = kRootHelp, .err = ""},
      {.name = "no arguments", .args = {}, .exit_code = 2, .out = "", .err = kRootHelp},
      {.name = "controller --help", .args = {"controller", "--help"}, .out = kControllerHelp, .err = ""},
      {.name = "controller -h", .args = {"controller", "-h"}, .out = kControllerHelp, .err = ""},
      {.name = "controller alone", .args = {"controller"}, .exit_code = 2, .out = "", .err = kControllerHelp},
      {.name = "help controller", .args = {"help", "controller"}, .out = kControllerHelp, .err = ""},
      {.name = "agent --help", .args = {"agent", "--help"}, .out = kAgentHelp, .err = ""},
      {.name = "agent -h", .args = {"agent", "-h"}, .out = kAgentHelp, .err = ""},
      {.name = "help agent", .args = {"help", "agent"}, .out = kAgentHelp, .err = ""},
      {.name = "agent help", .args = {"agent", "help"}, .out = kAgentHelp, .err = ""},
      {.name = "agent alone", .args = {"agent"}, .exit_code = 2, .out = "", .err = kAgentHelp},
  };
  expect_cases(cases);
}

TEST(Help, LongDescriptionsAndExamples) {
  const std::string start_short = "Start the Corvath Tarnex controller\n" + kControllerStartBody;
  const std::string start_long = kControllerStartLong + kControllerStartBody;
  const std::string init_short = "Enroll this host as an agent\n" + kAgentInitBody;
  const std::string init_long = kAgentInitLong + kAgentInitBody;
  const std::string start_service =
      "Start the installed agent systemd service\n\nUsage: corvath agent start-service [OPTIONS]\n\nOptions:\n"
      "      --dry-run  Print the systemctl command without executing it\n  -h, --help     Print help\n";
  const std::string uninstall_service =
      "Disable and remove the installed agent systemd service\n\nUsage: corvath agent uninstall-service "
      "[OPTIONS]\n\nOptions:\n      --dry-run  Print the uninstall commands without executing them\n"
      "  -h, --help     Print help\n";
  const Case cases[] = {
      {.name = "controller start -h", .args = {"controller", "start", "-h"}, .out = start_short, .err = ""},
      {.name = "controller start --help", .args = {"controller", "start", "--help"}, .out = start_long, .err = ""},
      {.name = "help wins over a bad value", .args = {"controller", "start", "--port", "x", "-h"}, .out = start_short},
      {.name = "agent init -h", .args = {"agent", "init", "-h"}, .out = init_short, .err = ""},
      {.name = "agent init --help", .args = {"agent", "init", "--help"}, .out = init_long, .err = ""},
      {.name = "agent enroll --help", .args = {"agent", "enroll", "--help"}, .out = init_long, .err = ""},
      {.name = "agent enroll -h", .args = {"agent", "enroll", "-h"}, .out = init_short, .err = ""},
      {.name = "help agent init", .args = {"help", "agent", "init"}, .out = init_long, .err = ""},
      {.name = "agent help init", .args = {"agent", "help", "init"}, .out = init_long, .err = ""},
      {.name = "agent start -h", .args = {"agent", "start", "-h"},
       .out = "Start the enrolled local agent\n" + kAgentStartBody, .err = ""},
      {.name = "agent start --help", .args = {"agent", "start", "--help"}, .out = kAgentStartLong + kAgentStartBody,
       .err = ""},
      {.name = "agent install-service -h", .args = {"agent", "install-service", "-h"},
       .out = "Install the agent as a systemd service\n" + kInstallServiceBody, .err = ""},
      {.name = "agent install-service --help", .args = {"agent", "install-service", "--help"},
       .out = kInstallServiceLong + kInstallServiceBody, .err = ""},
      {.name = "agent start-service -h", .args = {"agent", "start-service", "-h"}, .out = start_service, .err = ""},
      {.name = "agent start-service --help", .args = {"agent", "start-service", "--help"}, .out = start_service,
       .err = ""},
      {.name = "agent uninstall-service -h", .args = {"agent", "uninstall-service", "-h"}, .out = uninstall_service,
       .err = ""},
      {.name = "agent uninstall-service --help", .args = {"agent", "uninstall-service", "--help"},
       .out = uninstall_service, .err = ""},
  };
  expect_cases(cases);
}

// Commands without an about text, long description or examples show the same help for -h and
// --help; each row runs both.
TEST(Help, CommandsWithoutDescriptions) {
  struct Row {
    std::vector<std::string> words;
    std::string help;
  };
  const Row rows[] = {
      {{"controller", "init"}, R"(Usage: corvath controller init [OPTIONS]

Options:
      --data-dir <DATA_DIR>  [default: .corvath]
  -h, --help                 Print help
)"},
      {{"controller", "install-service"}, R"(Usage: corvath controller install-service [OPTIONS]

Options:
      --binary <BINARY>
      --data-dir <DATA_DIR>  [default: /var/lib/corvath-tarnex]
      --user <USER>
      --group <GROUP>
      --dry-run
  -h, --help                 Print help
)"},
      {{"controller", "start-service"}, R"(Usage: corvath controller start-service [OPTIONS]

Options:
      --dry-run
  -h, --help     Print help
)"},
      {{"controller", "uninstall-service"}, R"(Usage: corvath controller uninstall-service [OPTIONS]

Options:
      --dry-run
  -h, --help     Print help
)"},
      {{"agents"}, R"(Usage: corvath agents <COMMAND>

Commands:
  list
  help  Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)"},
      {{"agents", "list"}, R"(Usage: corvath agents list [OPTIONS]

Options:
      --data-dir <DATA_DIR>  [default: .corvath]
  -h, --help                 Print help
)"},
      {{"enroll-token"}, R"(Usage: corvath enroll-token <COMMAND>

Commands:
  create
  list
  revoke
  help    Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)"},
      {{"enroll-token", "create"}, R"(Usage: corvath enroll-token create [OPTIONS]

Options:
      --labels <LABELS>
      --max-uses <MAX_USES>                      [default: 1]
      --expires-in-seconds <EXPIRES_IN_SECONDS>  [default: 3600]
      --controller-url <CONTROLLER_URL>
      --name <NAME>
      --print-init-command
      --data-dir <DATA_DIR>                      [default: .corvath]
  -h, --help                                     Print help
)"},
      {{"enroll-token", "list"}, R"(Usage: corvath enroll-token list [OPTIONS]

Options:
      --data-dir <DATA_DIR>  [default: .corvath]
  -h, --help                 Print help
)"},
      {{"enroll-token", "revoke"}, R"(Usage: corvath enroll-token revoke [OPTIONS] <ID>

Arguments:
  <ID>

Options:
      --data-dir <DATA_DIR>  [default: .corvath]
  -h, --help                 Print help
)"},
      {{"run"}, R"(Usage: corvath run [OPTIONS] [COMMAND]...

Arguments:
  [COMMAND]...

Options:
      --selector <SELECTOR>
      --confirm-risk
      --controller-url <CONTROLLER_URL>
      --admin-token <ADMIN_TOKEN>
      --job-id <JOB_ID>
      --timeout-seconds <TIMEOUT_SECONDS>  [default: 30]
  -h, --help                               Print help
)"},
      {{"facts"}, R"(Usage: corvath facts [AGENT]

Arguments:
  [AGENT]

Options:
  -h, --help  Print help
)"},
      {{"metrics"}, R"(Usage: corvath metrics [AGENT]

Arguments:
  [AGENT]

Options:
  -h, --help  Print help
)"},
      {{"logs"}, R"(Usage: corvath logs [OPTIONS] [TARGET]

Arguments:
  [TARGET]

Options:
      --file <FILE>
      --follow
      --max-duration-seconds <MAX_DURATION_SECONDS>
  -h, --help                                         Print help
)"},
      {{"drift"}, R"(Usage: corvath drift <COMMAND>

Commands:
  check
  help   Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)"},
      {{"drift", "check"}, R"(Usage: corvath drift check [OPTIONS]

Options:
      --policy <POLICY>
  -h, --help             Print help
)"},
      {{"apply"}, R"(Usage: corvath apply <FILE>

Arguments:
  <FILE>

Options:
  -h, --help  Print help
)"},
      {{"retention"}, R"(Usage: corvath retention <COMMAND>

Commands:
  cleanup
  help     Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)"},
      {{"retention", "cleanup"}, R"(Usage: corvath retention cleanup [OPTIONS]

Options:
      --data-dir <DATA_DIR>                [default: .corvath]
      --older-than-days <OLDER_THAN_DAYS>  [default: 30]
      --dry-run
  -h, --help                               Print help
)"},
      {{"demo"}, R"(Usage: corvath demo [OPTIONS]

Options:
      --keep-temp
      --port <PORT>
  -h, --help         Print help
)"},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    for (const char* flag : {"-h", "--help"}) {
      std::vector<std::string> args = row.words;
      args.emplace_back(flag);
      std::string name;
      for (const std::string& word : args) name += "[" + word + "]";
      cases.push_back(Case{.name = name, .args = args, .out = row.help, .err = ""});
    }
  }
  expect_cases(cases);
}

}  // namespace
}  // namespace corvath_e2e
