#include "tarnex/runner/command.h"

#include <sys/wait.h>

#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "child_process.h"
#include "output_reader.h"
#include "tarnex/base/text.h"
#include "tarnex/base/time.h"
#include "tarnex/sys/sys_error.h"

namespace tarnex_runner {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPollPeriod{10};

// start + timeout, clamped to the clock's range: time-outs from the wire reach 2^64-1 ms.
Clock::time_point deadline_after(Clock::time_point start, std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return start;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start);
  if (timeout >= room) return Clock::time_point::max();
  return start + timeout;
}

// One run of one child: its process, the channel, the two readers and what the loop has
// collected. Every way out goes through abort() or finish(), and the destructor covers the
// rest, so no run leaves a child, a zombie or a thread behind.
class Run {
 public:
  Run(CommandSpec spec, const ChunkCallback& on_chunk)
      : spec_(std::move(spec)), on_chunk_(on_chunk) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (child_.has_value()) child_->kill_and_reap();
    stop_readers();
  }

  tarnex::Result<CommandOutput, RunnerError> execute();

 private:
  tarnex::Result<void, RunnerError> start();
  tarnex::Result<void, RunnerError> handle(ReaderMessage message);
  tarnex::Result<CommandOutput, RunnerError> finish(int wait_status);
  RunnerError abort(RunnerError error);
  void stop_readers();

  CommandSpec spec_;
  const ChunkCallback& on_chunk_;
  Clock::time_point deadline_{};
  std::shared_ptr<OutputChannel> channel_;
  std::optional<ChildProcess> child_;
  std::optional<std::thread> stdout_reader_;
  std::optional<std::thread> stderr_reader_;
  std::string stdout_bytes_;
  std::string stderr_bytes_;
  std::uint64_t total_ = 0;
  std::uint64_t sequence_ = 0;
};

tarnex::Result<void, RunnerError> Run::start() {
  channel_ = std::make_shared<OutputChannel>(spec_.max_output_bytes);
  if (channel_->stop_failed()) return tarnex::Err(RunnerError::Io(tarnex_sys::os_error_text(errno)));
  PipePair out = TARNEX_TRY(make_pipe());
  PipePair err = TARNEX_TRY(make_pipe());
  child_.emplace(TARNEX_TRY(ChildProcess::spawn(spec_, out.write_end.get(), err.write_end.get())));
  // Only the child may hold the write ends, or the readers never see the end of the file.
  out.write_end.reset();
  err.write_end.reset();
  try {
    stdout_reader_.emplace(spawn_output_reader(std::move(out.read_end), OutputStream::Stdout, channel_));
    stderr_reader_.emplace(spawn_output_reader(std::move(err.read_end), OutputStream::Stderr, channel_));
  } catch (const std::system_error& e) {
    return tarnex::Err(abort(RunnerError::Io(std::string("failed to start output reader: ") + e.what())));
  }
  return {};
}

tarnex::Result<CommandOutput, RunnerError> Run::execute() {
  deadline_ = deadline_after(Clock::now(), spec_.timeout);
  if (auto started = start(); !started) return tarnex::Err(started.error());
  for (;;) {
    while (auto message = channel_->try_receive()) {
      if (auto handled = handle(std::move(*message)); !handled) return tarnex::Err(abort(handled.error()));
      // Checked after every event too: a child that writes faster than the loop takes its
      // output would otherwise never reach the time-out. The child is still asked first, so
      // one that has already exited (its pipes held by a process it left behind) is a result.
      if (Clock::now() >= deadline_) break;
    }
    auto status = child_->try_wait();
    if (!status) return tarnex::Err(abort(status.error()));
    if (status->has_value()) return finish(**status);
    if (Clock::now() >= deadline_) return tarnex::Err(abort(RunnerError::Timeout()));
    channel_->wait_for(kPollPeriod);
  }
}

tarnex::Result<void, RunnerError> Run::handle(ReaderMessage message) {
  if (auto* error = std::get_if<RunnerError>(&message)) return tarnex::Err(std::move(*error));
  auto& event = std::get<StreamingOutputEvent>(message);
  total_ = tarnex_base::time::add_saturating_u64(total_, event.bytes.size());
  if (total_ > spec_.max_output_bytes) return tarnex::Err(RunnerError::OutputLimitExceeded());
  if (spec_.collection == OutputCollection::Keep) {
    (event.stream == OutputStream::Stdout ? stdout_bytes_ : stderr_bytes_).append(event.bytes);
  }
  // Output is nearly always valid text already: then the event's bytes become the chunk's text
  // as they are, and only a chunk that needs repair is copied.
  std::string text = tarnex_base::text::is_valid_utf8(event.bytes) ? std::move(event.bytes)
                                                                   : tarnex_base::text::repair_utf8(event.bytes);
  CommandOutputChunk chunk{std::move(text), sequence_, event.stream};
  if (auto delivered = on_chunk_(chunk); !delivered) return tarnex::Err(delivered.error());
  ++sequence_;
  return {};
}

// The child has exited, but its last output may still be in the pipes. The readers run to
// the end of the file, but not past the deadline: a background process that the child left
// behind can hold the pipes open for ever, and the run must still return.
tarnex::Result<CommandOutput, RunnerError> Run::finish(int wait_status) {
  for (;;) {
    // Seen before draining: once both readers are done, everything they sent is queued, and
    // the drain below takes all of it. Until then a process that keeps writing could keep the
    // queue from ever emptying, so the deadline is checked after every event.
    const bool readers_done = channel_->readers_finished();
    while (auto message = channel_->try_receive()) {
      if (auto handled = handle(std::move(*message)); !handled) return tarnex::Err(abort(handled.error()));
      if (!readers_done && Clock::now() >= deadline_) break;
    }
    if (readers_done || Clock::now() >= deadline_) break;
    channel_->wait_until(deadline_);
  }
  channel_->request_stop();
  join_output_reader(stdout_reader_);
  join_output_reader(stderr_reader_);
  // Output still queued now came after the deadline and is dropped, as at a time-out.
  channel_->close();
  return command_output_from_process_output(stdout_bytes_, stderr_bytes_, wait_status,
                                            spec_.max_output_bytes);
}

RunnerError Run::abort(RunnerError error) {
  if (child_.has_value()) child_->kill_and_reap();
  stop_readers();
  return error;
}

void Run::stop_readers() {
  if (channel_ == nullptr) return;
  channel_->request_stop();
  join_output_reader(stdout_reader_);
  join_output_reader(stderr_reader_);
  channel_->close();
}

}  // namespace

tarnex::Result<CommandOutput, RunnerError> command_output_from_process_output(
    std::string_view stdout_bytes, std::string_view stderr_bytes, int wait_status,
    std::uint64_t max_output_bytes) {
  const std::uint64_t total =
      tarnex_base::time::add_saturating_u64(stdout_bytes.size(), stderr_bytes.size());
  if (total > max_output_bytes) return tarnex::Err(RunnerError::OutputLimitExceeded());
  CommandOutput output;
  output.stdout = tarnex_base::text::repair_utf8(stdout_bytes);
  output.stderr = tarnex_base::text::repair_utf8(stderr_bytes);
  output.exit_code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return output;
}

tarnex::Result<CommandOutput, RunnerError> run_command_streaming_with_cancel(
    CommandSpec spec, const ChunkCallback& on_chunk) {
  Run run(std::move(spec), on_chunk);
  return run.execute();
}

tarnex::Result<CommandOutput, RunnerError> run_command_with_spec(CommandSpec spec) {
  const ChunkCallback ignore = [](const CommandOutputChunk&) -> tarnex::Result<void, RunnerError> {
    return {};
  };
  return run_command_streaming_with_cancel(std::move(spec), ignore);
}

tarnex::Result<CommandOutput, RunnerError> run_command(std::string program,
                                                       std::vector<std::string> args) {
  CommandSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.timeout = kRunCommandTimeout;
  spec.max_output_bytes = kRunCommandMaxOutputBytes;
  return run_command_with_spec(std::move(spec));
}

}  // namespace tarnex_runner
