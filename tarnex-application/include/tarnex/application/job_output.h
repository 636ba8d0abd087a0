#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Stored task output. The stream has its own enumeration here so that the use-case layer
// does not depend on the wire protocol.
namespace tarnex_application {

enum class JobOutputStream : std::uint8_t { Stdout, Stderr };

// "stdout" or "stderr".
std::string_view output_stream_as_str(JobOutputStream stream);
// Exact, case-sensitive match of the word.
std::optional<JobOutputStream> parse_output_stream(std::string_view word);

struct JobOutputChunk {
  std::string job_id;
  std::string agent_id;
  std::string body;
  std::uint64_t chunk_index = 0;
  JobOutputStream stream = JobOutputStream::Stdout;

  bool operator==(const JobOutputChunk&) const = default;
};

}  // namespace tarnex_application
