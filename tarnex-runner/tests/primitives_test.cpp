#include "tarnex/runner/primitives.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "tarnex/testing/files.h"

namespace tarnex_runner {
namespace {

using tarnex_testing::read_file;
using tarnex_testing::TempDir;
using tarnex_testing::write_file;

TEST(PrimitiveCommands, BuildTheFixedArgumentVectors) {
  struct Case {
    const char* what;
    tarnex::Result<PrimitiveCommand, PrimitiveError> built;
    PrimitiveCommand expected;
  };
  const Case cases[] = {
      {"apt", package_install_command(PackageManager::Apt, "nginx"),
       {"apt-get", {"install", "-y", "--no-install-recommends", "nginx"}, true}},
      {"dnf", package_install_command(PackageManager::Dnf, "nginx"), {"dnf", {"install", "-y", "nginx"}, true}},
      {"yum", package_install_command(PackageManager::Yum, "nginx"), {"yum", {"install", "-y", "nginx"}, true}},
      {"apk", package_install_command(PackageManager::Apk, "nginx"), {"apk", {"add", "nginx"}, true}},
      {"status", systemd_service_status_command("ssh"), {"systemctl", {"is-active", "ssh"}, false}},
      {"start", systemd_service_start_command("ssh"), {"systemctl", {"start", "ssh"}, true}},
      {"enable", systemd_service_enable_command("ssh"), {"systemctl", {"enable", "ssh"}, true}},
      {"restart", systemd_service_restart_command("getty@tty1"), {"systemctl", {"restart", "getty@tty1"}, true}},
      {"check", package_present_check_command("lib+x_1.2-3"),
       {"sh",
        {"-c",
         "dpkg -s lib+x_1.2-3 >/dev/null 2>&1 || rpm -q lib+x_1.2-3 >/dev/null 2>&1 || "
         "apk info -e lib+x_1.2-3 >/dev/null 2>&1"},
        false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.built.has_value()) << c.built.error().message();
    EXPECT_EQ(*c.built, c.expected);
  }
}

TEST(PrimitiveCommands, RefuseNamesThatCouldBeReadAsSyntaxOrOptions) {
  struct Case {
    tarnex::Result<PrimitiveCommand, PrimitiveError> built;
    const char* message;
  };
  const Case cases[] = {
      {package_install_command(PackageManager::Apt, ""), "primitive name cannot be empty"},
      {package_present_check_command(""), "primitive name cannot be empty"},
      {package_present_check_command("a;rm -rf /"), "invalid package name: a;rm -rf /"},
      {package_present_check_command("$(id)"), "invalid package name: $(id)"},
      {package_install_command(PackageManager::Apt, "--allow-unauthenticated"),
       "invalid package name: --allow-unauthenticated"},
      {package_present_check_command("-s"), "invalid package name: -s"},
      {systemd_service_status_command(""), "unsafe service name: "},
      {systemd_service_start_command("a;b"), "unsafe service name: a;b"},
      {systemd_service_start_command("a b"), "unsafe service name: a b"},
      {systemd_service_restart_command("a/b"), "unsafe service name: a/b"},
      {systemd_service_enable_command("--runtime"), "invalid service name: --runtime"},
      {systemd_service_status_command("-H"), "invalid service name: -H"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ASSERT_FALSE(c.built.has_value());
    EXPECT_EQ(c.built.error().message(), c.message);
  }
  // A dash inside a name is an ordinary character.
  EXPECT_TRUE(package_install_command(PackageManager::Apt, "python3-dev").has_value());
  EXPECT_TRUE(validate_service_name("systemd-journald.service").has_value());
}

TEST(PackageManagerDetection, FirstExistingPathInOrderDecides) {
  struct Case {
    std::vector<std::string> present;
    std::optional<PackageManager> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"/usr/bin/apt-get", "/usr/bin/dnf"}, PackageManager::Apt},
      {{"/bin/apt-get"}, PackageManager::Apt},
      {{"/bin/dnf", "/usr/bin/yum"}, PackageManager::Dnf},
      {{"/bin/yum", "/sbin/apk"}, PackageManager::Yum},
      {{"/usr/bin/apk"}, PackageManager::Apk},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string root = dir.path().string();
    for (const char* bin : {"/usr/bin", "/bin", "/sbin"}) std::filesystem::create_directories(root + bin);
    for (const auto& path : c.present) write_file(root + path, "");
    SCOPED_TRACE(c.present.empty() ? "none" : c.present.front());
    EXPECT_EQ(detect_linux_package_manager_under(root), c.expected);
  }
}

TEST(PackageManagerDetection, FollowsSymbolicLinksAndIgnoresFileType) {
  TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(root + "/usr/bin");
  std::filesystem::create_directories(root + "/bin");
  // A dangling link does not count; a directory does.
  std::filesystem::create_symlink(root + "/nowhere", root + "/usr/bin/apt-get");
  std::filesystem::create_directories(root + "/bin/dnf");
  EXPECT_EQ(detect_linux_package_manager_under(root), PackageManager::Dnf);
}

TEST(PrimitiveErrorFromIo, PermissionErrorsNameThePath) {
  EXPECT_EQ(primitive_error_from_io("/etc/x", EACCES).message(), "permission denied: /etc/x");
  EXPECT_EQ(primitive_error_from_io("", EPERM).message(), "permission denied: Operation not permitted");
  EXPECT_EQ(primitive_error_from_io("/etc/x", ENOSPC).message(), "primitive io error: No space left on device");
}

RunbookExecutionAction::CopyFile copy_to(std::string destination, std::string content,
                                         std::optional<std::uint32_t> mode = std::nullopt) {
  return {std::move(content), std::move(destination), mode};
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info.st_mode & 07777;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CopyFileAtomic, RefusesUnsafeDestinationsAsWritten) {
  for (const char* destination : {"", "relative/file", "/", "//", "/.", "/./", "/tmp/../etc/passwd", "/tmp/..",
                                  "/../x"}) {
    SCOPED_TRACE(destination);
    auto result = copy_file_atomic(copy_to(destination, "x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), std::string("unsafe file destination: ") + destination);
  }
}

TEST(CopyFileAtomic, RequiresAnExistingParentDirectory) {
  TempDir dir;
  write_file(dir / "plain", "");
  struct Case {
    std::string destination;
    std::string parent;
  };
  const Case cases[] = {
      {dir / "missing/file", dir / "missing"},
      {dir / "missing/file/", dir / "missing"},
      {dir / "missing/file/.", dir / "missing"},
      {dir / "plain/file", dir / "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destination);
    auto result = copy_file_atomic(copy_to(c.destination, "x"));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "file destination parent directory is missing: " + c.parent);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CopyFileAtomic, WritesNewContentWithTheModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string destination = dir / "motd";
  auto result = copy_file_atomic(copy_to(destination, "welcome\n", 0640));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(result->changed);
  EXPECT_TRUE(result->atomic);
  EXPECT_EQ(result->bytes, 8u);
  EXPECT_EQ(result->summary, "destination=" + destination + ",changed=true,bytes=8,atomic=true");
  EXPECT_EQ(read_file(destination), "welcome\n");
  EXPECT_EQ(mode_of(destination), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"motd"});
}

TEST(CopyFileAtomic, WithoutAModeTheFileGetsTheUsualCreationMode) {
  TempDir dir;
  const mode_t mask = ::umask(022);
  auto result = copy_file_atomic(copy_to(dir / "f", "x"));
  ::umask(mask);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The process umask was read at start-up, so compare with that one.
  EXPECT_EQ(mode_of(dir / "f"), 0666u & ~mask);
}

TEST(CopyFileAtomic, IdenticalContentIsLeftAloneModeIncluded) {
  TempDir dir;
  const std::string destination = dir / "same";
  write_file(destination, "content");
  ::chmod(destination.c_str(), 0600);
  auto result = copy_file_atomic(copy_to(destination, "content", 0644));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_FALSE(result->changed);
  EXPECT_EQ(result->summary, "destination=" + destination + ",changed=false,bytes=7,atomic=true");
  EXPECT_EQ(mode_of(destination), 0600u);

  // Same length, other bytes: written.
  auto other = copy_file_atomic(copy_to(destination, "CONTENT", 0644));
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_TRUE(other->changed);
  EXPECT_EQ(read_file(destination), "CONTENT");
  EXPECT_EQ(mode_of(destination), 0644u);
}

// What is not a regular file counts as different without being read (a FIFO has no writer,
// /dev/zero never ends) and is replaced by the rename, never opened for writing.
TEST(CopyFileAtomic, ReplacesWhatIsNotARegularFileWithoutBlockingOnIt) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "to-zero");
  for (const std::string name : {"pipe", "to-zero"}) {
    SCOPED_TRACE(name);
    const std::string destination = dir / name;
    auto result = copy_file_atomic(copy_to(destination, "data"));
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_TRUE(result->changed);
    EXPECT_TRUE(result->atomic);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(destination)));
    EXPECT_EQ(read_file(destination), "data");
  }
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"pipe", "to-zero"}));
}

TEST(CopyFileAtomic, NeverWritesThroughALinkPlantedAtTheTemporaryName) {
  TempDir dir;
  TempDir elsewhere;
  const std::string victim = elsewhere / "victim";
  write_file(victim, "untouched");
  ::chmod(victim.c_str(), 0600);
  const std::string temp = dir / (".conf.corvath.tmp." + std::to_string(::getpid()));
  std::filesystem::create_symlink(victim, temp);

  auto result = copy_file_atomic(copy_to(dir / "conf", "new", 0777));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(read_file(dir / "conf"), "new");
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_EQ(mode_of(victim), 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"conf"});
}

TEST(CopyFileAtomic, FailedRenameFallsBackToADirectWriteAndCleansUp) {
  TempDir dir;
  // Renaming a file over a directory fails (EISDIR); the direct write then leaves it alone.
  std::filesystem::create_directories(dir / "target");
  auto result = copy_file_atomic(copy_to(dir / "target", "x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "primitive io error: Is a directory");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
}

TEST(CopyFileAtomic, FileNameThatIsNotUtf8UsesCopyInTheTemporaryName) {
  TempDir dir;
  const std::string destination = dir / "bad\xFFname";
  // The temporary name is taken by a directory, so the copy fails and shows which name it used.
  std::filesystem::create_directories(dir / (".copy.corvath.tmp." + std::to_string(::getpid())));
  auto result = copy_file_atomic(copy_to(destination, "x"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), PrimitiveError::Kind::Io);
}

}  // namespace
}  // namespace tarnex_runner
