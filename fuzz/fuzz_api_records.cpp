// Reads arbitrary bytes as each request body of the controller's API, and as the two answers
// the agent reads from a controller it does not trust yet. The first byte picks the record.
// Besides the sanitizers' checks: every refusal carries its place in the text, and every record
// that reads is written back to a text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tarnex/api/records.h"
#include "tarnex/controller/api_records.h"

namespace {

template <class T>
void check_record(std::string_view body) {
  auto read = tarnex_api::read_api_record<T>(body);
  if (!read) {
    if (!read.error().has_position()) std::abort();
    return;
  }
  const std::string written = tarnex_api::write_api_record(*read);
  auto again = tarnex_api::read_api_record<T>(written);
  if (!again || !(*again == *read)) std::abort();
  if (tarnex_api::write_api_record(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace tarnex_controller;
  using namespace tarnex_api;
  switch (data[0] % 8) {
    case 0: check_record<EnrollAgentRequest>(body); break;
    case 1: check_record<UpdateAgentLabelsRequest>(body); break;
    case 2: check_record<CreateCommandJobRequest>(body); break;
    case 3: check_record<CreateRunbookJobRequest>(body); break;
    case 4: check_record<CreateDriftCheckJobRequest>(body); break;
    case 5: check_record<CreateEnrollmentTokenRequest>(body); break;
    case 6: check_record<EnrollAgentResponse>(body); break;
    default: check_record<ControllerIdentityResponse>(body); break;
  }
  return 0;
}
