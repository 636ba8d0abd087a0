// HTTP sessions over plain TCP.

#include <boost/asio/co_spawn.hpp>

#include "net/http_connection.h"

namespace tarnex_controller::net {

void serve_plain_connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerContext> context,
                            PlaceHold place) {
  auto executor = socket.get_executor();
  asio::co_spawn(executor, serve_http(beast::tcp_stream(std::move(socket)), std::move(context), std::move(place)),
                 log_stray_exception);
}

}  // namespace tarnex_controller::net
