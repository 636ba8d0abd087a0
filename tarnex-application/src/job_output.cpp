#include "tarnex/application/job_output.h"

#include "tarnex/base/word_table.h"

namespace tarnex_application {
namespace {

constexpr tarnex_base::WordTable<JobOutputStream, 2> kStreamWords{{{
    {JobOutputStream::Stdout, "stdout"},
    {JobOutputStream::Stderr, "stderr"},
}}};

}  // namespace

std::string_view output_stream_as_str(JobOutputStream stream) { return kStreamWords.word(stream); }

std::optional<JobOutputStream> parse_output_stream(std::string_view word) { return kStreamWords.parse(word); }

}  // namespace tarnex_application
