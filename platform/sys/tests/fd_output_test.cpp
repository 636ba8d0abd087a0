#include "tarnex/sys/fd_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>

#include "tarnex/sys/unique_fd.h"
#include "tarnex/testing/files.h"

namespace {

using tarnex_sys::FdOutputBuffer;

TEST(FdOutputBuffer, WritesEverythingOnFlushAndAtEachLineWhenAsked) {
  tarnex_testing::TempDir dir;
  const std::string path = dir / "out";
  auto fd = tarnex_sys::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  {
    FdOutputBuffer buffer(fd.get(), FdOutputBuffer::LineFlush::EachLine);
    std::ostream out(&buffer);
    out << "first line\n" << "partial";
    EXPECT_EQ(tarnex_testing::read_file(path), "first line\n");
    const std::string big(200000, 'x');
    out << big;
    out.flush();
    EXPECT_TRUE(out.good());
    EXPECT_EQ(tarnex_testing::read_file(path), "first line\npartial" + big);
    EXPECT_EQ(buffer.error(), 0);
  }
}

TEST(FdOutputBuffer, KeepsTheErrnoOfAFailedWrite) {
  struct Case {
    const char* name;
    int fd;
    int errnum;
  };
  tarnex_sys::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  tarnex_sys::UniqueFd closed(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  const int closed_number = closed.get();
  closed.reset();
  const Case cases[] = {{"full device", full.get(), ENOSPC}, {"closed descriptor", closed_number, EBADF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FdOutputBuffer buffer(c.fd);
    std::ostream out(&buffer);
    out << "short";
    EXPECT_TRUE(out.good()) << "nothing is written before the flush";
    out.flush();
    EXPECT_FALSE(out.good());
    EXPECT_EQ(buffer.error(), c.errnum);
  }
}

}  // namespace
