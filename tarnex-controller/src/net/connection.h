#pragma once

// Shared by the listener and the per-connection code: the bounds on request bodies, the places
// of the connection table, and the server's shared context.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "net/body_budget.h"
#include "net/connection_table.h"
#include "net/store_executor.h"
#include "session/wire_socket.h"
#include "tarnex/controller/app_state.h"
#include "tarnex/controller/server.h"

namespace tarnex_controller::net {

// Shared by every connection task; pending tasks keep it (and so the store thread) alive until
// the runtime has destroyed them.
struct ServerContext {
  ControllerAppState state;
  ServerLimits limits;
  // The store thread, which runs every request's store part and every session's store step.
  std::shared_ptr<StoreExecutor> store_executor;
  // Bodies of requests with a valid admin token.
  std::shared_ptr<BodyBudget> bodies;
  // Bodies of public routes (enrollment), counted as they arrive: outsiders share this one and
  // never reach the admin's.
  std::shared_ptr<BodyBudget> public_bodies;
  // Called on the connection's thread when an agent session has ended.
  std::function<void()> on_agent_session_end;
};

// Serves one accepted connection in a task of its own: HTTP/1.1 with keep-alive, the bridge to
// the router, and the upgrade of the agent WebSocket path into a session.
void serve_plain_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                            PlaceHold place);
// The same after a TLS handshake with the shared configuration.
void serve_tls_connection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                          std::shared_ptr<boost::asio::ssl::context> tls, PlaceHold place);

// The completion of a spawned task: a stray exception is logged, never rethrown into the runtime.
void log_stray_exception(std::exception_ptr error);

// The address group (see address_group) of the socket's peer; "unknown" when the socket has none.
std::string peer_address_group(const boost::asio::ip::tcp::socket& socket,
                               AddressGrouping grouping = AddressGrouping::Bodies);

// "127.0.0.1:7700" or "[::1]:7700".
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace tarnex_controller::net
