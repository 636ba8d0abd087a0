#pragma once

// Long descriptions and example blocks of the commands that carry them. Lines are joined by a
// line feed and no text ends with one. The example hosts are a reserved documentation name and a
// private (RFC 1918) address, as a controller on an internal network would have: nothing in the
// program ever contacts them.
namespace tarnex_cli::help_texts {

#define TARNEX_LOOPBACK_URL "http://127.0.0.1:7700"
#define TARNEX_PRIVATE_URL "http://10.0.0.10:7700"
#define TARNEX_HTTPS_URL "https://controller.example.com"

inline constexpr const char* kControllerStartLong =
    "Start the Corvath Tarnex controller API, Web Admin UI, and agent gateway.\n"
    "\n"
    "The bind host controls where the process listens. The external URL is the public URL agents and "
    "operators should use. Do not use 0.0.0.0 as an agent URL. HTTP URLs are allowed for tests only, but "
    "every HTTP use prints a warning because traffic is not encrypted. Product and production environments "
    "must use HTTPS.";

inline constexpr const char* kControllerStartExamples =
    "Examples:\n"
    "  Local loopback demo:\n"
    "    corvath controller start --host 127.0.0.1 --port 7700 --data-dir .corvath --external-url "
    TARNEX_LOOPBACK_URL "\n"
    "\n"
    "  Test-only HTTP remote controller with warning:\n"
    "    corvath controller start --host 0.0.0.0 --port 7700 --data-dir /var/lib/corvath-tarnex --external-url "
    TARNEX_PRIVATE_URL "\n"
    "\n"
    "  HTTPS behind DNS/reverse proxy:\n"
    "    corvath controller start --host 127.0.0.1 --port 7700 --data-dir /var/lib/corvath-tarnex --external-url "
    TARNEX_HTTPS_URL "\n"
    "\n"
    "  Built-in HTTPS listener:\n"
    "    corvath controller start --host 0.0.0.0 --port 7700 --data-dir /var/lib/corvath-tarnex --external-url "
    TARNEX_HTTPS_URL " --tls-cert /etc/corvath/tls/fullchain.pem --tls-key /etc/corvath/tls/privkey.pem";

inline constexpr const char* kAgentInitLong =
    "Enroll this host with a controller using a one-time enrollment token.\n"
    "\n"
    "Enrollment writes the local agent identity, private key, labels, and pinned controller fingerprint under "
    "the selected data directory. Run this once before starting the agent.";

inline constexpr const char* kAgentInitExamples =
    "Examples:\n"
    "  Local loopback development:\n"
    "    corvath agent init --url " TARNEX_LOOPBACK_URL " --token <token> --name web-01 --labels role=web,env=dev\n"
    "\n"
    "  Test-only remote HTTP with warning:\n"
    "    corvath agent init --data-dir /var/lib/corvath-tarnex --url " TARNEX_PRIVATE_URL
    " --token <token> --name test-web-01 --labels role=web,env=test\n"
    "\n"
    "  HTTPS:\n"
    "    corvath agent init --data-dir /var/lib/corvath-tarnex --url " TARNEX_HTTPS_URL
    " --token <token> --name prod-web-01 --labels role=web,env=prod\n"
    "\n"
    "  HTTPS with a private CA:\n"
    "    corvath agent init --data-dir /var/lib/corvath-tarnex --url " TARNEX_HTTPS_URL
    " --tls-ca-cert /etc/corvath/tls/ca.pem --token <token> --name prod-web-01";

inline constexpr const char* kAgentStartLong =
    "Start the enrolled local agent heartbeat and task loop.\n"
    "\n"
    "The agent reads its local identity from <data-dir>/agent/agent.conf, verifies the pinned controller "
    "fingerprint during heartbeat, sends facts and metrics, and receives controller-signed tasks. Connection "
    "failures are retried indefinitely by default. The agent must be enrolled before this command can run.";

inline constexpr const char* kAgentStartExamples =
    "Examples:\n"
    "  corvath agent start --data-dir .corvath\n"
    "  corvath agent start --data-dir /var/lib/corvath-tarnex\n"
    "  corvath agent start --data-dir .corvath --once\n"
    "\n"
    "Local development flow:\n"
    "  corvath controller init --data-dir .corvath\n"
    "  corvath enroll-token create --data-dir .corvath --labels role=web,env=dev\n"
    "  corvath agent init --data-dir .corvath --url " TARNEX_LOOPBACK_URL
    " --token <token> --name web-01 --labels role=web,env=dev\n"
    "  corvath agent start --data-dir .corvath";

inline constexpr const char* kAgentInstallServiceLong =
    "Render or install the Linux systemd unit for running 'corvath agent start'.\n"
    "\n"
    "Dry-run is safe on every platform. Writing service files requires Linux and root privileges.";

#undef TARNEX_LOOPBACK_URL
#undef TARNEX_PRIVATE_URL
#undef TARNEX_HTTPS_URL

}  // namespace tarnex_cli::help_texts
