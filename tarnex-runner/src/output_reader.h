#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "tarnex/runner/command.h"
#include "tarnex/runner/runner_error.h"
#include "tarnex/sys/unique_fd.h"

namespace tarnex_runner {

// The raw bytes of one read of one pipe: 1 to 16384 bytes.
struct StreamingOutputEvent {
  OutputStream stream = OutputStream::Stdout;
  std::string bytes;
};

using ReaderMessage = std::variant<StreamingOutputEvent, RunnerError>;

// The unbounded channel from the two readers to the running loop, plus what the readers
// share: the stop event of the run and the count of bytes they have queued so far.
class OutputChannel {
 public:
  explicit OutputChannel(std::uint64_t max_output_bytes);

  // False once the loop has stopped receiving; the reader then stops.
  bool send(ReaderMessage message);
  std::optional<ReaderMessage> try_receive();
  // Waits until a message is queued, every reader has finished, or the deadline passes.
  void wait_until(std::chrono::steady_clock::time_point deadline);
  // Waits at most `period` for a message, or for the moment the last reader finishes (the
  // child has most likely exited then); that moment wakes one wait only.
  void wait_for(std::chrono::milliseconds period);
  void close();

  void reader_started();
  void reader_finished();
  bool readers_finished();

  // Tells every reader to stop at once, even when a pipe is still open.
  void request_stop();
  int stop_fd() const { return stop_fd_.get(); }
  bool stop_failed() const { return !stop_fd_.valid(); }

  // Queued bytes above the cap: the loop is certain to fail at or before the event that
  // crossed it, so reading more would only grow the queue.
  bool over_cap_after(std::size_t bytes);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ReaderMessage> queue_;
  bool closed_ = false;
  int readers_running_ = 0;
  bool finish_seen_ = false;
  tarnex_sys::UniqueFd stop_fd_;
  std::uint64_t max_output_bytes_;
  std::atomic<std::uint64_t> queued_bytes_{0};
};

// Starts the thread that reads `pipe` for `stream` into the channel. Thread start failures
// come back as std::system_error from std::thread, which the caller turns into an error.
std::thread spawn_output_reader(tarnex_sys::UniqueFd pipe, OutputStream stream,
                                std::shared_ptr<OutputChannel> channel);

// Waits for a reader if one was started.
void join_output_reader(std::optional<std::thread>& reader);

}  // namespace tarnex_runner
