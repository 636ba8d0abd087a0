#include "net/connection.h"

#include <string>

#include "tarnex/core/logging.h"

namespace tarnex_controller::net {

void log_stray_exception(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    tarnex_core::logging::error("tarnex_controller", "controller_task_failed", {{"error", e.what()}});
  } catch (...) {
    tarnex_core::logging::error("tarnex_controller", "controller_task_failed", {{"error", "unknown exception"}});
  }
}

std::string peer_address_group(const boost::asio::ip::tcp::socket& socket, AddressGrouping grouping) {
  boost::system::error_code ec;
  const boost::asio::ip::address address = socket.remote_endpoint(ec).address();
  if (ec) return address_group({}, grouping);
  if (address.is_v4()) return address_group(address.to_v4().to_bytes(), grouping);
  return address_group(address.to_v6().to_bytes(), grouping);
}

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host =
      address.is_v6() ? std::string("[").append(address.to_string()).append("]") : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace tarnex_controller::net
