#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/runner/runner_error.h"

namespace tarnex_runner {

enum class OutputStream { Stdout, Stderr };

// Whether a run keeps the output it streams. A caller that only forwards the chunks discards
// it: the run then holds no more than the chunks in flight, whatever the output's size.
enum class OutputCollection { Keep, Discard };

// One program to run: never through a shell; a bare program name is looked up on PATH.
struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  std::chrono::milliseconds timeout{0};
  // Cap on the bytes of standard output and standard error together.
  std::uint64_t max_output_bytes = 0;
  // Set on top of the inherited environment; an existing name takes the new value.
  std::map<std::string, std::string> env;
  // With Discard the result's stdout and stderr are empty; the cap still counts every byte.
  OutputCollection collection = OutputCollection::Keep;
};

struct CommandOutput {
  std::string stdout;
  std::string stderr;
  // The exit status (0 to 255), or -1 when a signal ended the process.
  std::int32_t exit_code = 0;
};

// One piece of output as the streaming callback sees it. Sequence numbers start at 0 and are
// shared by both streams.
struct CommandOutputChunk {
  std::string data;
  std::uint64_t sequence = 0;
  OutputStream stream = OutputStream::Stdout;
};

using ChunkCallback = std::function<tarnex::Result<void, RunnerError>(const CommandOutputChunk&)>;

// Largest piece of raw output one read hands to the running loop.
inline constexpr std::size_t kMaxOutputEventBytes = 16384;

inline constexpr std::chrono::milliseconds kRunCommandTimeout{60'000};
inline constexpr std::uint64_t kRunCommandMaxOutputBytes = 1'048'576;

// Runs the program and hands its output to `on_chunk` while it runs. A failing callback
// ends the run: the child is killed and the callback's error returned. No path returns while
// the child may still be running, and the two reader threads are joined before returning.
tarnex::Result<CommandOutput, RunnerError> run_command_streaming_with_cancel(
    CommandSpec spec, const ChunkCallback& on_chunk);

// The same run, only collecting the output.
tarnex::Result<CommandOutput, RunnerError> run_command_with_spec(CommandSpec spec);

// Fixed limits: 60 seconds, 1048576 bytes of output, the inherited environment.
tarnex::Result<CommandOutput, RunnerError> run_command(std::string program,
                                                       std::vector<std::string> args);

// Builds the result of a finished run from the collected raw bytes and the wait status.
tarnex::Result<CommandOutput, RunnerError> command_output_from_process_output(
    std::string_view stdout_bytes, std::string_view stderr_bytes, int wait_status,
    std::uint64_t max_output_bytes);

}  // namespace tarnex_runner
