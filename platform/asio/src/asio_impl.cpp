// The one translation unit that holds Boost.Asio's compiled implementation, TLS included.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
