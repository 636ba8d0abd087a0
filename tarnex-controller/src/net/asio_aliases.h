#pragma once

// The namespace aliases and the completion token that the connection code shares.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

// Declared here so that the aliases need no Beast header; each file includes what it uses.
namespace boost::beast::http {}
namespace boost::beast::websocket {}

namespace tarnex_controller::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace tarnex_controller::net
