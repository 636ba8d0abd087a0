#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tarnex/base/result.h"
#include "tarnex/cli/cli_error.h"
#include "tarnex/cli/commands.h"

// `run` against a controller: submit a command job and read back what output it has so far.
namespace tarnex_cli {

// The printable lines of a job-output answer, one per stored chunk, "[{agent} {stream} #{n}]
// {data}" with the data through the secret redactor. A member that is missing or of another
// type takes its fallback ("unknown-agent", "stdout", 0, "").
tarnex::Result<std::vector<std::string>, CliError> render_job_output_api_for_cli(std::string_view body);

// The remote road of `run`; the dispatcher has refused a missing --confirm-risk and an empty
// command already. Plain-HTTP URLs get one warning per request on standard error. It fails only
// when no job was created: a job id that a request path cannot carry is refused before the
// request, a request that may have reached the controller without an answer says so, and what
// cannot be read once the job was created (its answer, its output) is a warning on `err`.
tarnex::Result<void, CliError> execute_remote_run(const RunCommand& command, std::ostream& out, std::ostream& err);

}  // namespace tarnex_cli
