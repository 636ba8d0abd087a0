#include "output_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "tarnex/base/text.h"
#include "tarnex/sys/sys_error.h"

namespace tarnex_runner {

OutputChannel::OutputChannel(std::uint64_t max_output_bytes)
    : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), max_output_bytes_(max_output_bytes) {}

bool OutputChannel::send(ReaderMessage message) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_all();
  return true;
}

std::optional<ReaderMessage> OutputChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  ReaderMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void OutputChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || readers_running_ == 0; });
}

void OutputChannel::wait_for(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  ready_.wait_for(lock, period, [&] { return !queue_.empty() || (readers_running_ == 0 && !finish_seen_); });
  if (readers_running_ == 0) finish_seen_ = true;
}

void OutputChannel::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  queue_.clear();
}

void OutputChannel::reader_started() {
  std::lock_guard lock(mutex_);
  ++readers_running_;
}

void OutputChannel::reader_finished() {
  {
    std::lock_guard lock(mutex_);
    --readers_running_;
  }
  ready_.notify_all();
}

bool OutputChannel::readers_finished() {
  std::lock_guard lock(mutex_);
  return readers_running_ == 0;
}

void OutputChannel::request_stop() {
  if (!stop_fd_.valid()) return;
  const std::uint64_t one = 1;
  // A full counter still reads as signalled, so a failed write changes nothing.
  [[maybe_unused]] const auto written = ::write(stop_fd_.get(), &one, sizeof one);
}

bool OutputChannel::over_cap_after(std::size_t bytes) {
  const std::uint64_t total = queued_bytes_.fetch_add(bytes) + bytes;
  return total > max_output_bytes_;
}

namespace {

enum class WaitResult { Readable, Stop, Error };

WaitResult wait_readable(int pipe_fd, int stop_fd, int& error) {
  pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return WaitResult::Error;
    }
    if (fds[1].revents != 0) return WaitResult::Stop;
    // POLLHUP without POLLIN still needs a read to see the end of the file.
    if (fds[0].revents != 0) return WaitResult::Readable;
  }
}

// Reads one pipe until end of file, a read error, a stop request or a closed channel. An
// incomplete UTF-8 character at the end of a read is held back and prepended to the next
// read, so a character never arrives split across two events; each event still stays within
// 16384 bytes because the read is shortened by the carried bytes. The read buffer is allocated
// once and never cleared: each event copies only the bytes that were read.
void read_pipe(int pipe_fd, OutputStream stream, OutputChannel& channel) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kMaxOutputEventBytes);
  std::size_t carried = 0;
  for (;;) {
    int error = 0;
    const WaitResult waited = wait_readable(pipe_fd, channel.stop_fd(), error);
    if (waited == WaitResult::Stop) return;
    if (waited == WaitResult::Error) {
      channel.send(RunnerError::Io(tarnex_sys::os_error_text(error)));
      return;
    }
    ssize_t n = 0;
    do {
      n = ::read(pipe_fd, buffer.get() + carried, kMaxOutputEventBytes - carried);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      channel.send(RunnerError::Io(tarnex_sys::os_error_text(errno)));
      return;
    }
    if (n == 0) {
      if (carried > 0) {
        // An incomplete character at the very end stays as it is: the loop decodes it lossily.
        channel.over_cap_after(carried);
        channel.send(StreamingOutputEvent{stream, std::string(buffer.get(), carried)});
      }
      return;
    }
    const std::size_t filled = carried + static_cast<std::size_t>(n);
    carried = tarnex_base::text::utf8_incomplete_suffix(std::string_view(buffer.get(), filled));
    const std::size_t complete = filled - carried;
    if (complete > 0) {
      const bool over_cap = channel.over_cap_after(complete);
      if (!channel.send(StreamingOutputEvent{stream, std::string(buffer.get(), complete)})) return;
      if (over_cap) return;
    }
    std::memmove(buffer.get(), buffer.get() + complete, carried);
  }
}

}  // namespace

std::thread spawn_output_reader(tarnex_sys::UniqueFd pipe, OutputStream stream,
                                std::shared_ptr<OutputChannel> channel) {
  channel->reader_started();
  try {
    return std::thread([pipe = std::move(pipe), stream, channel]() mutable {
      try {
        read_pipe(pipe.get(), stream, *channel);
      } catch (...) {
        channel->send(RunnerError::Io("output reader failed"));
      }
      pipe.reset();
      channel->reader_finished();
    });
  } catch (...) {
    channel->reader_finished();
    throw;
  }
}

void join_output_reader(std::optional<std::thread>& reader) {
  if (reader.has_value() && reader->joinable()) reader->join();
  reader.reset();
}

}  // namespace tarnex_runner
