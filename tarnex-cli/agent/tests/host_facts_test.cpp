#include "tarnex/cli/host_facts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tarnex/json/writer.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using namespace std::chrono_literals;
using tarnex_testing::OtherPrograms;
using tarnex_testing::PathGuard;
using tarnex_testing::read_file;
using tarnex_testing::TempDir;
using tarnex_testing::write_file;
using tarnex_testing::write_script;
using tarnex_json::Value;

TEST(LinuxMeminfoKb, ExactKeyFirstReadableNumber) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::uint64_t> expected;
  };
  const Case cases[] = {
      {"MemTotal:       16384 kB\nMemAvailable:    8192 kB\n", "MemAvailable", 8192},
      {"MemTotal: lots kB\nMemTotal: 2048 kB\n", "MemTotal", 2048},
      {" MemTotal: 2048 kB\n", "MemTotal", std::nullopt},
      {"memtotal: 2048 kB\n", "MemTotal", std::nullopt},
      {"MemTotal: +77\r\n", "MemTotal", 77},
      {"MemTotal:\nMemTotal: 5", "MemTotal", 5},
      {"MemTotal: 18446744073709551616 kB\n", "MemTotal", std::nullopt},
      {"MemTotal: 18446744073709551615 kB\n", "MemTotal", 18446744073709551615ULL},
      {"MemTotal: -5 kB\nMemTotal: 1x\n", "MemTotal", std::nullopt},
      {"MemTotal: 12:34\n", "MemTotal", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(linux_meminfo_kb(c.text, c.key), c.expected);
  }
}

TEST(ParseDfOutput, FirstRootLineWithSixWords) {
  const std::string header = "Filesystem     1K-blocks     Used Available Use% Mounted on\n";
  struct Case {
    std::string output;
    std::optional<RootDiskUsage> expected;
  };
  const Case cases[] = {
      {header + "/dev/sda1 1000 420 580 42% /\n", RootDiskUsage{1000, 420, 580, 42}},
      {header + "/dev/sda1 1000 1000 0 100%% /\n", RootDiskUsage{1000, 1000, 0, 100}},
      {header + "/dev/sda1 1000 420 580 42% /home\n", std::nullopt},
      {header + "1000 420 580 42% /\n", std::nullopt},
      {header + "/dev/sda1 1000 420 580 256% /\n", std::nullopt},
      {header + "/dev/sda1 1000 -1 580 42% /\n", std::nullopt},
      {header + "/dev/sdb 9 9 9 9% /data\n/dev/sda1 10 5 5 50% /\n", RootDiskUsage{10, 5, 5, 50}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(parse_df_output(c.output), c.expected);
  }
}

TEST(ReadOptionalTrimmed, NothingForMissingBlankOrInvalidText) {
  TempDir dir;
  write_file(dir / "name", "  web-01\n");
  write_file(dir / "blank", " \n\t");
  write_file(dir / "binary", "ab\xFF");
  EXPECT_EQ(read_optional_trimmed(dir / "name"), "web-01");
  EXPECT_EQ(read_optional_trimmed(dir / "blank"), std::nullopt);
  EXPECT_EQ(read_optional_trimmed(dir / "binary"), std::nullopt);
  EXPECT_EQ(read_optional_trimmed(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_optional_trimmed(dir.path()), std::nullopt);
}

// The values that depend on the machine the test runs on, replaced by fixed ones.
Value without_machine_values(Value document) {
  document.find("cpu")->set("logical_count", 0);
  if (Value* runtime = document.find("runtime")) runtime->set("pid", 0);
  if (Value* process = document.find("process")) process->set("pid", 0);
  return document;
}

// Only the fake programs are on PATH in these tests: the machine's own df and systemctl are
// never run.
class FakeHost : public ::testing::Test {
 protected:
  HostSources sources() const { return HostSources{root_ / "proc", root_ / "etc"}; }

  TempDir root_;
  TempDir bin_;
};

TEST_F(FakeHost, FactsOfAMachineWithoutAnySourceAreDegraded) {
  PathGuard path(bin_.path(), OtherPrograms::Hidden);
  const Value facts = collect_local_facts(sources());
  EXPECT_GT(*facts.find("cpu")->find("logical_count")->as_u64(), 0u);
  EXPECT_EQ(tarnex_json::write_pretty(without_machine_values(facts)),
            R"({
  "arch": "x86_64",
  "cpu": {
    "logical_count": 0
  },
  "degraded": {
    "signals": [
      "memory_facts_unavailable",
      "network_facts_unavailable",
      "disk_usage_unavailable"
    ],
    "status": true
  },
  "disk": {
    "available_kb": null,
    "root_mount_known": false,
    "total_kb": null,
    "usage_available": false,
    "used_kb": null,
    "used_percent": null
  },
  "family": "unix",
  "hostname": null,
  "memory": {
    "available_kb": null,
    "total_kb": null
  },
  "network": {
    "interfaces": []
  },
  "os": "linux",
  "runtime": {
    "executable": "corvath",
    "pid": 0
  }
})");
}

TEST_F(FakeHost, FactsFromAFakeProcEtcAndDf) {
  write_file(root_ / "proc/meminfo", "MemTotal:       2048 kB\nMemFree: 1 kB\n");
  write_file(root_ / "proc/net/dev",
             "Inter-|   Receive\n face |bytes\n    lo: 1 2 3\n  eth0: 4 5 6\n");
  write_file(root_ / "proc/sys/kernel/hostname", "  \n");
  write_file(root_ / "etc/hostname", "web-01\n");
  write_file(root_ / "proc/mounts", "proc /proc proc rw 0 0\n/dev/sda1 / ext4 rw 0 0\n");
  write_script(bin_ / "df",
               "echo \"$*\" > " + (bin_ / "df.args") + "\n"
               "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
               "echo '/dev/sda1 1000 420 580 42% /'\n");
  PathGuard path(bin_.path(), OtherPrograms::Hidden);
  const Value facts = collect_local_facts(sources());
  EXPECT_EQ(read_file(bin_ / "df.args"), "-k /\n");
  EXPECT_EQ(*facts.find("hostname"), Value("web-01"));
  EXPECT_EQ(*facts.find("memory"), Value::object({{"available_kb", nullptr}, {"total_kb", 2048}}));
  EXPECT_EQ(*facts.find("network")->find("interfaces"), Value::array({"lo", "eth0"}));
  EXPECT_EQ(*facts.find("degraded"), Value::object({{"signals", Value::array()}, {"status", false}}));
  const Value* disk = facts.find("disk");
  EXPECT_EQ(*disk->find("root_mount_known"), Value(true));
  EXPECT_EQ(*disk->find("usage_available"), Value(true));
  EXPECT_EQ(*disk->find("used_percent"), Value(42));
  EXPECT_EQ(*disk->find("available_kb"), Value(580));
}

TEST_F(FakeHost, DfThatFailsGivesNoUsageEvenWithADataLine) {
  write_script(bin_ / "df", "echo '/dev/sda1 1000 420 580 42% /'\nexit 1\n");
  PathGuard path(bin_.path(), OtherPrograms::Hidden);
  EXPECT_EQ(collect_root_disk_usage(sources()), std::nullopt);
}

TEST_F(FakeHost, HostProgramsRunUnderAFiveSecondTimeOut) {
  std::vector<tarnex_runner::CommandSpec> seen;
  HostSources s = sources();
  s.run = [&](tarnex_runner::CommandSpec spec) -> tarnex::Result<tarnex_runner::CommandOutput, tarnex_runner::RunnerError> {
    seen.push_back(spec);
    return tarnex::Err(tarnex_runner::RunnerError::Timeout());
  };
  const Value metrics = collect_local_metrics(s);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].program, "df");
  EXPECT_EQ(seen[1].program, "systemctl");
  EXPECT_EQ(seen[1].args, (std::vector<std::string>{"--no-pager", "--plain", "--state=failed", "--type=service",
                                                     "list-units"}));
  for (const auto& spec : seen) EXPECT_EQ(spec.timeout, 5000ms);
  // A timed-out program reads as one that failed.
  EXPECT_EQ(*metrics.find("disk")->find("usage_available"), Value(false));
  EXPECT_EQ(*metrics.find("service"), Value::object({{"failed_units", Value::array()},
                                                      {"failed_units_count", nullptr},
                                                      {"status_available", false}}));
}

TEST_F(FakeHost, MetricsOfAMachineWithoutAnySource) {
  PathGuard path(bin_.path(), OtherPrograms::Hidden);
  const Value metrics = collect_local_metrics(sources());
  EXPECT_EQ(tarnex_json::write_pretty(without_machine_values(metrics)),
            R"({
  "cpu": {
    "logical_count": 0
  },
  "disk": {
    "available_kb": null,
    "total_kb": null,
    "usage_available": false,
    "used_kb": null,
    "used_percent": null
  },
  "memory": {
    "available_kb": null,
    "total_kb": null
  },
  "process": {
    "count": null,
    "pid": 0
  },
  "service": {
    "failed_units": [],
    "failed_units_count": null,
    "status_available": false
  }
})");
}

TEST_F(FakeHost, MetricsCountProcessesAndFailedServices) {
  for (const char* entry : {"1", "42", "self", "sys", "4a"}) std::filesystem::create_directories(root_ / ("proc/" + std::string(entry)));
  write_file(root_ / "proc/meminfo", "MemTotal: 10 kB\nMemAvailable: 4 kB\n");
  write_script(bin_ / "systemctl",
               "echo \"$*\" > " + (bin_ / "systemctl.args") + "\n"
               "echo 'UNIT LOAD ACTIVE SUB DESCRIPTION'\n"
               "echo 'nginx.service loaded failed failed A web server'\n"
               "echo 'cron.service loaded failed failed Cron'\n"
               "echo 'motd.timer loaded failed failed Not a service'\n"
               "echo ''\n"
               "echo '2 loaded units listed.'\n");
  PathGuard path(bin_.path(), OtherPrograms::Hidden);
  const Value metrics = collect_local_metrics(sources());
  EXPECT_EQ(read_file(bin_ / "systemctl.args"), "--no-pager --plain --state=failed --type=service list-units\n");
  EXPECT_EQ(*metrics.find("process")->find("count"), Value(2));
  EXPECT_EQ(*metrics.find("memory"), Value::object({{"available_kb", 4}, {"total_kb", 10}}));
  EXPECT_EQ(*metrics.find("service"),
            Value::object({{"failed_units", Value::array({"nginx.service", "cron.service"})},
                           {"failed_units_count", 2},
                           {"status_available", true}}));
}

TEST_F(FakeHost, SystemctlWithNoFailedUnits) {
  write_script(bin_ / "systemctl", "echo '0 loaded units listed.'\n");
  PathGuard path(bin_.path(), OtherPrograms::Hidden);
  const ServiceSummary summary = collect_service_summary(sources());
  EXPECT_TRUE(summary.status_available);
  EXPECT_EQ(summary.failed_units_count, 0u);
  EXPECT_TRUE(summary.failed_units.empty());
}

}  // namespace
}  // namespace tarnex_cli
