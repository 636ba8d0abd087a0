#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/json/value.h"
#include "tarnex/runner/plan.h"

// The facts and metrics documents that describe this machine. They read the Linux host
// interfaces (/proc, /etc/hostname, df, systemctl), never fail, and report a source that is
// missing as null values, false or an empty list.
namespace tarnex_cli {

// Where the collectors look. The default is the real machine; tests point the roots at a fake
// tree and put fake df and systemctl programs on PATH.
struct HostSources {
  std::string proc_root = "/proc";
  std::string etc_root = "/etc";
  tarnex_runner::CommandRunner run = tarnex_runner::run_command_with_spec;
};

struct RootDiskUsage {
  std::uint64_t total_kb = 0;
  std::uint64_t used_kb = 0;
  std::uint64_t available_kb = 0;
  std::uint8_t used_percent = 0;

  bool operator==(const RootDiskUsage&) const = default;
};

struct ServiceSummary {
  bool status_available = false;
  std::optional<std::uint64_t> failed_units_count;
  std::vector<std::string> failed_units;
};

// The whole file as trimmed text; nothing when it cannot be read, is not UTF-8 or is blank.
std::optional<std::string> read_optional_trimmed(const std::string& path);

// The number after "key:" on the first line whose text before its first colon is exactly the
// key; lines whose number does not read are passed over.
std::optional<std::uint64_t> linux_meminfo_kb(std::string_view meminfo, std::string_view key);

// `df -k /`, under a 5-second time-out so a hung mount cannot hold the caller.
std::optional<RootDiskUsage> collect_root_disk_usage(const HostSources& sources = {});

// The parse of df's output alone (the first line whose last word is "/").
std::optional<RootDiskUsage> parse_df_output(std::string_view output);

// Logical processors available to this process (its affinity mask); 0 when unknown.
std::uint64_t available_parallelism();

// `systemctl --no-pager --plain --state=failed --type=service list-units`, 5-second time-out.
ServiceSummary collect_service_summary(const HostSources& sources = {});

tarnex_json::Value collect_local_facts(const HostSources& sources = {});
tarnex_json::Value collect_local_metrics(const HostSources& sources = {});

}  // namespace tarnex_cli
