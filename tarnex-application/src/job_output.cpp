#include "tarnex/application/job_output.h"

#include <array>

namespace tarnex_application {
namespace {

struct StreamWord {
  JobOutputStream stream;
  std::string_view word;
};

constexpr std::array<StreamWord, 2> kStreams = {{
    {JobOutputStream::Stdout, "stdout"},
    {JobOutputStream::Stderr, "stderr"},
}};

}  // namespace

std::string_view output_stream_as_str(JobOutputStream stream) {
  for (const auto& entry : kStreams)
    if (entry.stream == stream) return entry.word;
  return {};
}

std::optional<JobOutputStream> parse_output_stream(std::string_view word) {
  for (const auto& entry : kStreams)
    if (entry.word == word) return entry.stream;
  return std::nullopt;
}

}  // namespace tarnex_application
