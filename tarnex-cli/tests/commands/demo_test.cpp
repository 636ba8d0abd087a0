#include "tarnex/cli/demo.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tarnex/testing/files.h"

namespace tarnex_cli {
namespace {

using tarnex_testing::TempDir;

TEST(DemoDirectory, IsCreatedOwnerOnlyAndNeverReused) {
  TempDir tmp;
  const std::filesystem::path dir = tmp.path() / "corvath-tarnex-demo-1-2";
  ASSERT_TRUE(create_demo_directory(dir));
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  const auto again = create_demo_directory(dir);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "File exists");

  const std::filesystem::path link = tmp.path() / "planted";
  std::filesystem::create_directory_symlink(tmp.path() / "elsewhere", link);
  const auto planted = create_demo_directory(link);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error().kind(), CliError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

TEST(DemoGuard, RemovesTheDirectoryWithoutFollowingLinksUnlessKept) {
  TempDir tmp;
  const std::filesystem::path outside = tmp.path() / "outside";
  tarnex_testing::write_file(outside / "keep.txt", "x");
  const std::filesystem::path dir = tmp.path() / "demo";
  std::filesystem::create_directories(dir / "agent");
  std::filesystem::create_directory_symlink(outside, dir / "agent" / "link");
  { DemoGuard guard(dir, DemoGuard::KeepTemp::No); }
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_TRUE(std::filesystem::exists(outside / "keep.txt"));

  std::filesystem::create_directories(dir);
  { DemoGuard guard(dir, DemoGuard::KeepTemp::Yes); }
  EXPECT_TRUE(std::filesystem::exists(dir));
}

}  // namespace
}  // namespace tarnex_cli
