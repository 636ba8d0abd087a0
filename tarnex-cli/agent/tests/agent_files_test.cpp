#include "tarnex/cli/agent/agent_files.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tarnex/core/identity.h"
#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

class AgentFiles : public ::testing::Test {
 protected:
  void write(const std::string& name, const std::string& content, mode_t mode) {
    tarnex_testing::write_file(dir_.path() / name, content);
    ::chmod((dir_.path() / name).c_str(), mode);
  }
  void write_key(mode_t mode = 0600) { write("agent_private.key", " \tabc123\n", mode); }
  std::filesystem::path conf() const { return dir_.path() / "agent.conf"; }

  tarnex_testing::TempDir dir_;
};

TEST_F(AgentFiles, ReadsTheFirstExactKeyOfEachLine) {
  write_key();
  write("agent.conf",
        " url=http://wrong\r\nURL=http://wrong\nurl=http://ctl:7700/x\r\ntls_ca_cert=\ncontroller_fingerprint=cf\n"
        "agent_id=agent-a\nfingerprint=\nurl=http://later\nname=web-01",
        0400);
  auto config = read_agent_config(conf());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->url, "http://ctl:7700/x");
  EXPECT_EQ(config->tls_ca_cert, std::optional<std::filesystem::path>(""));
  EXPECT_EQ(config->agent_id, "agent-a");
  EXPECT_EQ(config->fingerprint, "");
  EXPECT_EQ(config->controller_fingerprint, "cf");
  EXPECT_EQ(config->private_key, "abc123");

  write("agent.conf", "url=u\nagent_id=a\nfingerprint=f\ncontroller_fingerprint=c", 0700);
  config = read_agent_config(conf());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_FALSE(config->tls_ca_cert);
}

TEST_F(AgentFiles, RefusesMissingKeysAndOpenPermissionsInReadOrder) {
  struct Case {
    const char* name;
    std::string conf;
    mode_t conf_mode;
    bool key_present;
    mode_t key_mode;
    std::string message;
  };
  const std::string complete = "url=u\nagent_id=a\nfingerprint=f\ncontroller_fingerprint=c\n";
  const std::string conf_path = conf().string();
  const std::string key_path = (dir_.path() / "agent_private.key").string();
  const Case cases[] = {
      {"fingerprint only under another key", "url=u\nagent_id=a\ncontroller_fingerprint=c\n", 0600, true, 0600,
       "http error: missing agent config key: fingerprint"},
      {"no url", "agent_id=a\n", 0600, true, 0600, "http error: missing agent config key: url"},
      {"group-readable config", complete, 0640, true, 0600,
       conf_path + " must not be readable, writable, or executable by group/other"},
      {"other-readable key", complete, 0600, true, 0604,
       key_path + " must not be readable, writable, or executable by group/other"},
      {"a missing key file comes before the missing keys", "nothing\n", 0600, false, 0600,
       "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.path() / "agent_private.key");
    if (c.key_present) write_key(c.key_mode);
    write("agent.conf", c.conf, c.conf_mode);
    auto config = read_agent_config(conf());
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.message);
  }
}

// agent.conf names the new key's fingerprint while the live key file may still hold the old
// key: the state an enrollment leaves when it is cut off between its two renames.
TEST_F(AgentFiles, TheStagedKeyIsTakenOnlyWhenItIsTheOneAgentConfNames) {
  const auto old_pair = *tarnex_core::identity::generate_agent_key_pair();
  const auto new_pair = *tarnex_core::identity::generate_agent_key_pair();
  const auto stranger = *tarnex_core::identity::generate_agent_key_pair();
  struct Case {
    const char* name;
    std::string conf_fingerprint;
    std::optional<std::string> staged_key;
    mode_t staged_mode;
    std::string expected_key;
  };
  const Case cases[] = {
      {"cut between the renames", new_pair.fingerprint, new_pair.private_key_hex, 0600, new_pair.private_key_hex},
      {"no staged key", old_pair.fingerprint, std::nullopt, 0600, old_pair.private_key_hex},
      {"a staged key of an enrollment not yet committed", old_pair.fingerprint, new_pair.private_key_hex, 0600,
       old_pair.private_key_hex},
      {"a staged key of another fingerprint", new_pair.fingerprint, stranger.private_key_hex, 0600,
       old_pair.private_key_hex},
      {"a staged key others can read", new_pair.fingerprint, new_pair.private_key_hex, 0644, old_pair.private_key_hex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write("agent_private.key", old_pair.private_key_hex + "\n", 0600);
    std::filesystem::remove(dir_.path() / "agent_private.key.tmp");
    if (c.staged_key) write("agent_private.key.tmp", *c.staged_key + "\n", c.staged_mode);
    write("agent.conf", "url=u\nagent_id=a\nfingerprint=" + c.conf_fingerprint + "\ncontroller_fingerprint=c\n", 0600);
    auto config = read_agent_config(conf());
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->private_key, c.expected_key);
  }
}

TEST_F(AgentFiles, SecureWritesNarrowAnExistingFileAndLinesAppendInOrder) {
  write("secret", "old content that is longer", 0644);
  ASSERT_TRUE(write_secure_file(dir_.path() / "secret", "new\n"));
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "secret").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(tarnex_testing::read_file(dir_.path() / "secret"), "new\n");

  ASSERT_TRUE(append_line(dir_.path() / "agents.tsv", "a\t1\n"));
  ASSERT_TRUE(append_line(dir_.path() / "agents.tsv", "b\t2\n"));
  EXPECT_EQ(tarnex_testing::read_file(dir_.path() / "agents.tsv"), "a\t1\nb\t2\n");
  auto missing_dir = append_line(dir_.path() / "none" / "x", "a\n");
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind(), CliError::Kind::Io);
}

}  // namespace
}  // namespace tarnex_cli
