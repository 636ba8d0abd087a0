#include "output_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace tarnex_runner {
namespace {

struct TestPipe {
  tarnex_sys::UniqueFd read_end;
  tarnex_sys::UniqueFd write_end;
  TestPipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = tarnex_sys::UniqueFd(fds[0]);
    write_end = tarnex_sys::UniqueFd(fds[1]);
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(write_end.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
};

std::string drain(OutputChannel& channel) {
  std::string all;
  while (auto message = channel.try_receive()) {
    all += std::get<StreamingOutputEvent>(*message).bytes;
  }
  return all;
}

TEST(OutputReader, StopsReadingOnceItsQueuedBytesCrossTheCap) {
  // The write end stays open, so only the cap can end this reader.
  auto channel = std::make_shared<OutputChannel>(10);
  TestPipe pipe;
  pipe.write(std::string(100, 'x'));
  std::optional<std::thread> reader = spawn_output_reader(std::move(pipe.read_end), OutputStream::Stdout, channel);
  join_output_reader(reader);
  EXPECT_EQ(drain(*channel), std::string(100, 'x'));
}

TEST(OutputReader, StopRequestEndsAReaderWhoseWriterNeverCloses) {
  auto channel = std::make_shared<OutputChannel>(1000);
  TestPipe pipe;
  pipe.write("partial");
  std::optional<std::thread> reader = spawn_output_reader(std::move(pipe.read_end), OutputStream::Stderr, channel);
  channel->wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  channel->request_stop();
  join_output_reader(reader);
  EXPECT_TRUE(channel->readers_finished());
  EXPECT_EQ(drain(*channel), "partial");
}

TEST(OutputReader, FlushesAnIncompleteCharacterAtTheEndOfTheFile) {
  auto channel = std::make_shared<OutputChannel>(1000);
  TestPipe pipe;
  pipe.write("ok\xE2\x82");
  pipe.write_end.reset();
  std::optional<std::thread> reader = spawn_output_reader(std::move(pipe.read_end), OutputStream::Stdout, channel);
  join_output_reader(reader);
  EXPECT_EQ(drain(*channel), "ok\xE2\x82");
}

}  // namespace
}  // namespace tarnex_runner
