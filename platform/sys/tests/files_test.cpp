#include "tarnex/sys/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "tarnex/sys/clock.h"
#include "tarnex/testing/file_limit.h"
#include "tarnex/testing/files.h"

namespace {

using tarnex_sys::SysError;
using tarnex_testing::read_file;
using tarnex_testing::TempDir;
using tarnex_testing::write_file;

unsigned mode_of(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(Files, ReadFileGivesBytesOrNamesThePathAndTheSystemText) {
  TempDir dir;
  const std::string present = dir / "present";
  write_file(present, std::string("two\nlines\0with nul\xff", 19));
  EXPECT_EQ(*tarnex_sys::read_file(present), std::string("two\nlines\0with nul\xff", 19));

  const std::string missing = dir / "missing";
  auto absent = tarnex_sys::read_file(missing);
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().kind(), SysError::Kind::Os);
  EXPECT_EQ(absent.error().errnum(), ENOENT);
  EXPECT_EQ(absent.error().path(), missing);
  EXPECT_EQ(absent.error().message(), missing + ": No such file or directory");

  auto nul = tarnex_sys::read_file(std::string("a\0b", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().errnum(), EINVAL);
  EXPECT_EQ(nul.error().os_text(), "Invalid argument");

  auto directory = tarnex_sys::read_file(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().errnum(), EISDIR);
}

// Only a regular file is opened; its descriptor blocks as any other. The kinds of file are
// covered through the drift probe's table.
TEST(Files, OpenRegularReadOpensOnlyARegularFile) {
  TempDir dir;
  const std::string regular = dir / "regular";
  write_file(regular, "content");
  auto opened = tarnex_sys::open_regular_read(regular);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(*tarnex_sys::read_all(*opened, regular), "content");

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = tarnex_sys::open_regular_read(fifo);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), SysError::Kind::NotRegularFile);
  EXPECT_EQ(refused.error().message(), fifo + ": not a regular file");

  auto directory = tarnex_sys::open_regular_read(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), dir.path().string() + ": Is a directory");
}

TEST(Files, ReadPrivateFileRefusesAnyGroupOrOtherBit) {
  struct Case {
    unsigned mode;
    bool accepted;
  };
  const Case cases[] = {{0600, true}, {0400, true}, {0700, true}, {0640, false},
                        {0604, false}, {0610, false}, {0601, false}, {0666, false}};
  TempDir dir;
  const std::string key = dir / "key";
  write_file(key, "secret\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    auto read = tarnex_sys::read_private_file(key);
    if (c.accepted) {
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(*read, "secret\n");
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), SysError::Kind::GroupOrOtherAccess);
      EXPECT_EQ(read.error().mode(), c.mode);
      EXPECT_EQ(read.error().path(), key);
      // The refusal never carries the file's content.
      EXPECT_EQ(read.error().message().find("secret"), std::string::npos);
    }
  }
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  EXPECT_EQ(tarnex_sys::read_private_file(key).error().message(),
            key + ": permission bits 0640 give group or other access");
}

TEST(Files, WritePrivateFileNarrowsAnExistingFileAndReplacesItsContent) {
  TempDir dir;
  const std::string conf = dir / "agent.conf";
  write_file(conf, "a much longer old content than the new one\n");
  ASSERT_EQ(::chmod(conf.c_str(), 0666), 0);
  ASSERT_TRUE(tarnex_sys::write_private_file(conf, "url=x\n").has_value());
  EXPECT_EQ(read_file(conf), "url=x\n");
  EXPECT_EQ(mode_of(conf), 0600u);

  const std::string fresh = dir / "fresh.key";
  const mode_t old_umask = ::umask(0);
  auto written = tarnex_sys::write_private_file(fresh, "key\n");
  ::umask(old_umask);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(Files, PrivateWritesRefuseSymbolicLinksAndExclusiveCreateRefusesAnyExistingPath) {
  TempDir dir;
  const std::string target = dir / "target";
  write_file(target, "untouched");
  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  auto through_link = tarnex_sys::write_private_file(link, "new");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().errnum(), ELOOP);
  EXPECT_EQ(through_link.error().path(), link);
  EXPECT_EQ(read_file(target), "untouched");

  for (const std::string& existing : {target, link}) {
    SCOPED_TRACE(existing);
    auto created = tarnex_sys::create_private_file(existing, "new");
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().errnum(), EEXIST);
  }
  EXPECT_EQ(read_file(target), "untouched");

  const std::string fresh = dir / "fresh";
  ASSERT_TRUE(tarnex_sys::create_private_file(fresh, "first").has_value());
  EXPECT_EQ(read_file(fresh), "first");
  EXPECT_EQ(mode_of(fresh), 0600u);

  auto missing_dir = tarnex_sys::write_private_file(dir / "no/such/file", "x");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().errnum(), ENOENT);
}

TEST(Files, OverwriteReplacesAnExistingFileInPlaceAndCreatesOrFollowsNothing) {
  TempDir dir;
  const std::string staged = dir / "staged";
  write_file(staged, std::string(64, '#'));
  ASSERT_EQ(::chmod(staged.c_str(), 0600), 0);
  ASSERT_TRUE(tarnex_sys::overwrite_file(staged, "short\n").has_value());
  EXPECT_EQ(read_file(staged), "short\n");
  EXPECT_EQ(mode_of(staged), 0600u);
  ASSERT_TRUE(tarnex_sys::overwrite_file(staged, "longer than before\n").has_value());
  EXPECT_EQ(read_file(staged), "longer than before\n");

  const std::string missing = dir / "missing";
  auto absent = tarnex_sys::overwrite_file(missing, "x");
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error().errnum(), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(missing));

  const std::string link = dir / "link";
  ASSERT_EQ(::symlink(staged.c_str(), link.c_str()), 0);
  auto through_link = tarnex_sys::overwrite_file(link, "x");
  ASSERT_FALSE(through_link.has_value());
  EXPECT_EQ(through_link.error().errnum(), ELOOP);
  EXPECT_EQ(read_file(staged), "longer than before\n");
}

TEST(Files, RenameReplacesTheTargetAndNamesTheSourceOnFailure) {
  TempDir dir;
  const std::string from = dir / "new";
  const std::string to = dir / "live";
  write_file(from, "new");
  write_file(to, "old");
  ASSERT_TRUE(tarnex_sys::rename_file(from, to).has_value());
  EXPECT_EQ(read_file(to), "new");
  EXPECT_FALSE(std::filesystem::exists(from));
  ASSERT_TRUE(tarnex_sys::sync_directory(dir.path()).has_value());

  auto gone = tarnex_sys::rename_file(from, to);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), from + ": No such file or directory");
  auto not_a_directory = tarnex_sys::sync_directory(to);
  ASSERT_FALSE(not_a_directory.has_value());
  EXPECT_EQ(not_a_directory.error().errnum(), ENOTDIR);
}

// A write that fails after the exclusive create (here: no file may grow, as on a full disk)
// takes its empty file away again, so the next attempt is not refused as "exists".
TEST(Files, ExclusiveCreatesRemoveTheirOwnFileWhenTheWriteFails) {
  TempDir dir;
  struct Case {
    const char* name;
    tarnex::Result<void, tarnex_sys::SysError> (*create)(const std::filesystem::path&, std::string_view);
  } cases[] = {
      {"private", tarnex_sys::create_private_file},
      {"public", tarnex_sys::create_public_file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const int status = tarnex_testing::run_with_no_file_growth([&] {
      const auto created = c.create(path, "content\n");
      return !created && created.error().errnum() == EFBIG && created.error().path() == path ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(c.create(path, "content\n").has_value());
    EXPECT_EQ(read_file(path), "content\n");
  }
  EXPECT_EQ(mode_of(dir / "private"), 0600u);
}

TEST(Files, AppendLineFromSeveralThreadsKeepsEveryLineWhole) {
  TempDir dir;
  const std::string log = dir / "audit.log";
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string line(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) ASSERT_TRUE(tarnex_sys::append_line(log, line).has_value());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mode_of(log), 0600u);
  const std::string content = read_file(log);
  ASSERT_EQ(content.size(), static_cast<std::size_t>(kThreads * kLines * 101));
  for (std::size_t at = 0; at < content.size(); at += 101) {
    ASSERT_EQ(content.substr(at, 101), std::string(100, content[at]) + "\n") << "at " << at;
  }
}

TEST(ManualClock, SleepingAdvancesBothClocksAndIsCounted) {
  tarnex_sys::ManualClock clock;
  const auto wall = clock.now();
  const auto steady = clock.steady_now();
  clock.sleep_for(std::chrono::milliseconds(250));
  clock.advance(std::chrono::milliseconds(50));
  EXPECT_EQ(clock.now() - wall, std::chrono::milliseconds(300));
  EXPECT_EQ(clock.steady_now() - steady, std::chrono::milliseconds(300));
  EXPECT_EQ(clock.sleeps(), 1u);
}

}  // namespace
