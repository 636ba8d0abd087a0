#include "net/agent_handover.h"

#include "tarnex/core/bounded_log.h"

namespace tarnex_controller::net {

std::optional<http::response<http::string_body>> agent_socket_refusal(const Request& request, const ServerContext& ctx) {
  const unsigned version = request.version();
  if (request.method() != http::verb::get) {
    auto refusal = plain_response(http::status::method_not_allowed, "", version, true);
    refusal.erase(http::field::content_type);
    if (request.method() != http::verb::head) refusal.set(http::field::allow, "GET, HEAD");
    return refusal;
  }
  if (auto failed = upgrade_refusal(request)) return plain_response(failed->first, failed->second, version, true);
  if (!ctx.store_executor->session_room(ctx.limits.agent_sessions_admitted_max, ctx.limits.store_session_wait_max)) {
    // Refused before the upgrade is accepted: a session that starts must be able to finish in
    // the time its agent waits.
    return bridge_response(store_busy_answer(), version, false, true);
  }
  return std::nullopt;
}

void log_session_fault(std::string_view what) {
  tarnex_core::logging::warn_bounded("tarnex_controller", "controller_websocket_failed",
                                     {{"error", std::string(what)}});
}

}  // namespace tarnex_controller::net
