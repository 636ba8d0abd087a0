#include "tarnex/cli/host_facts.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "tarnex/base/text.h"
#include "tarnex/sys/files.h"

namespace tarnex_cli {
namespace {

constexpr std::chrono::milliseconds kHostProgramTimeout{5000};
constexpr std::uint64_t kHostProgramMaxOutputBytes = 1048576;

// Words separated by Unicode White_Space, as the host tools' columns are.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t c = tarnex_base::text::decode_utf8(text, next);
    const bool blank = tarnex_base::text::is_unicode_whitespace(c);
    if (blank && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!blank && start == std::string_view::npos) {
      start = pos;
    }
    pos = next;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

using tarnex_base::text::split_lines;

// An unsigned decimal: an optional "+", then digits only, without overflow.
std::optional<std::uint64_t> parse_u64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<tarnex_runner::CommandOutput> run_host_program(const HostSources& sources, std::string program,
                                                             std::vector<std::string> args) {
  tarnex_runner::CommandSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.timeout = kHostProgramTimeout;
  spec.max_output_bytes = kHostProgramMaxOutputBytes;
  auto output = sources.run(std::move(spec));
  if (!output || output->exit_code != 0) return std::nullopt;
  return std::move(*output);
}

tarnex_json::Value optional_number(const std::optional<std::uint64_t>& value) {
  return value.has_value() ? tarnex_json::Value(*value) : tarnex_json::Value(nullptr);
}

tarnex_json::Value memory_member(const std::optional<std::string>& meminfo) {
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> total;
  if (meminfo.has_value()) {
    available = linux_meminfo_kb(*meminfo, "MemAvailable");
    total = linux_meminfo_kb(*meminfo, "MemTotal");
  }
  return tarnex_json::Value::object({{"available_kb", optional_number(available)},
                                     {"total_kb", optional_number(total)}});
}

// The disk members shared by both documents; facts add "root_mount_known".
tarnex_json::Value disk_member(const std::optional<RootDiskUsage>& usage) {
  const bool known = usage.has_value();
  return tarnex_json::Value::object({
      {"available_kb", known ? tarnex_json::Value(usage->available_kb) : tarnex_json::Value(nullptr)},
      {"total_kb", known ? tarnex_json::Value(usage->total_kb) : tarnex_json::Value(nullptr)},
      {"usage_available", known},
      {"used_kb", known ? tarnex_json::Value(usage->used_kb) : tarnex_json::Value(nullptr)},
      {"used_percent",
       known ? tarnex_json::Value(static_cast<unsigned>(usage->used_percent)) : tarnex_json::Value(nullptr)},
  });
}

tarnex_json::Value cpu_member() {
  return tarnex_json::Value::object({{"logical_count", available_parallelism()}});
}

std::vector<std::string> interface_names(const std::optional<std::string>& net_dev) {
  std::vector<std::string> names;
  if (!net_dev.has_value()) return names;
  for (const auto line : split_lines(*net_dev)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = tarnex_base::text::trim_unicode(line.substr(0, colon));
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::optional<std::string> hostname(const HostSources& sources) {
  if (auto name = read_optional_trimmed(sources.proc_root + "/sys/kernel/hostname")) return name;
  return read_optional_trimmed(sources.etc_root + "/hostname");
}

bool root_mount_known(const HostSources& sources) {
  const auto mounts = read_optional_trimmed(sources.proc_root + "/mounts");
  if (!mounts.has_value()) return false;
  for (const auto line : split_lines(*mounts)) {
    const auto words = split_whitespace(line);
    if (words.size() >= 2 && words[1] == "/") return true;
  }
  return false;
}

// Entries of /proc named only by digits: one per process. Nothing when /proc cannot be listed.
std::optional<std::uint64_t> process_count(const HostSources& sources) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(sources.proc_root.c_str()), ::closedir);
  if (dir == nullptr) return std::nullopt;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name(entry->d_name);
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) ++count;
  }
  return count;
}

tarnex_json::Value strings(const std::vector<std::string>& items) {
  tarnex_json::Value array = tarnex_json::Value::array();
  for (const auto& item : items) array.push_back(item);
  return array;
}

}  // namespace

std::optional<std::string> read_optional_trimmed(const std::string& path) {
  auto text = tarnex_sys::read_file(path);
  if (!text.has_value() || !tarnex_base::text::is_valid_utf8(*text)) return std::nullopt;
  const auto trimmed = tarnex_base::text::trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint64_t> linux_meminfo_kb(std::string_view meminfo, std::string_view key) {
  for (const auto line : split_lines(meminfo)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    const auto words = split_whitespace(line.substr(colon + 1));
    if (words.empty()) continue;
    if (auto value = parse_u64(words.front())) return value;
  }
  return std::nullopt;
}

std::optional<RootDiskUsage> parse_df_output(std::string_view output) {
  for (const auto line : split_lines(output)) {
    const auto words = split_whitespace(line);
    if (words.empty() || words.back() != "/") continue;
    if (words.size() < 6) return std::nullopt;
    const auto total = parse_u64(words[1]);
    const auto used = parse_u64(words[2]);
    const auto available = parse_u64(words[3]);
    std::string_view percent_word = words[4];
    while (!percent_word.empty() && percent_word.back() == '%') percent_word.remove_suffix(1);
    const auto percent = parse_u64(percent_word);
    if (!total || !used || !available || !percent || *percent > 255) return std::nullopt;
    return RootDiskUsage{*total, *used, *available, static_cast<std::uint8_t>(*percent)};
  }
  return std::nullopt;
}

std::optional<RootDiskUsage> collect_root_disk_usage(const HostSources& sources) {
  const auto output = run_host_program(sources, "df", {"-k", "/"});
  if (!output.has_value()) return std::nullopt;
  return parse_df_output(output->stdout);
}

std::uint64_t available_parallelism() {
  for (int cpus = 1024; cpus <= 1 << 20; cpus *= 2) {
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
    if (set == nullptr) return 0;
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0) {
      return static_cast<std::uint64_t>(CPU_COUNT_S(size, set.get()));
    }
    if (errno != EINVAL) return 0;
  }
  return 0;
}

ServiceSummary collect_service_summary(const HostSources& sources) {
  const auto output = run_host_program(
      sources, "systemctl", {"--no-pager", "--plain", "--state=failed", "--type=service", "list-units"});
  if (!output.has_value()) return ServiceSummary{false, std::nullopt, {}};
  ServiceSummary summary{true, 0, {}};
  for (const auto line : split_lines(output->stdout)) {
    const auto words = split_whitespace(line);
    if (words.empty()) continue;
    const std::string_view unit = words.front();
    constexpr std::string_view kSuffix = ".service";
    if (unit.size() >= kSuffix.size() && unit.substr(unit.size() - kSuffix.size()) == kSuffix) {
      summary.failed_units.emplace_back(unit);
    }
  }
  summary.failed_units_count = summary.failed_units.size();
  return summary;
}

tarnex_json::Value collect_local_facts(const HostSources& sources) {
  const auto meminfo = read_optional_trimmed(sources.proc_root + "/meminfo");
  const auto net_dev = read_optional_trimmed(sources.proc_root + "/net/dev");
  const auto disk = collect_root_disk_usage(sources);

  tarnex_json::Value signals = tarnex_json::Value::array();
  if (!meminfo.has_value()) signals.push_back("memory_facts_unavailable");
  if (!net_dev.has_value()) signals.push_back("network_facts_unavailable");
  if (!disk.has_value()) signals.push_back("disk_usage_unavailable");
  const bool degraded = !signals.as_array()->empty();

  const auto host = hostname(sources);
  tarnex_json::Value disk_value = disk_member(disk);
  disk_value.set("root_mount_known", root_mount_known(sources));

  // Fixed when the executable is built: this build targets Linux on x86-64.
  return tarnex_json::Value::object({
      {"arch", "x86_64"},
      {"cpu", cpu_member()},
      {"degraded", tarnex_json::Value::object({{"signals", std::move(signals)}, {"status", degraded}})},
      {"disk", std::move(disk_value)},
      {"family", "unix"},
      {"hostname", host.has_value() ? tarnex_json::Value(*host) : tarnex_json::Value(nullptr)},
      {"memory", memory_member(meminfo)},
      {"network", tarnex_json::Value::object({{"interfaces", strings(interface_names(net_dev))}})},
      {"os", "linux"},
      {"runtime", tarnex_json::Value::object({{"executable", "corvath"},
                                              {"pid", static_cast<std::uint64_t>(::getpid())}})},
  });
}

tarnex_json::Value collect_local_metrics(const HostSources& sources) {
  const auto meminfo = read_optional_trimmed(sources.proc_root + "/meminfo");
  const auto disk = collect_root_disk_usage(sources);
  const auto services = collect_service_summary(sources);

  return tarnex_json::Value::object({
      {"cpu", cpu_member()},
      {"disk", disk_member(disk)},
      {"memory", memory_member(meminfo)},
      {"process", tarnex_json::Value::object({{"count", optional_number(process_count(sources))},
                                              {"pid", static_cast<std::uint64_t>(::getpid())}})},
      {"service",
       tarnex_json::Value::object({{"failed_units", strings(services.failed_units)},
                                   {"failed_units_count", optional_number(services.failed_units_count)},
                                   {"status_available", services.status_available}})},
  });
}

}  // namespace tarnex_cli
