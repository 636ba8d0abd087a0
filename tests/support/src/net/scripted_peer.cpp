#include "tarnex/testing/scripted_peer.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace tarnex_cli_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

void PeerConnection::respond(unsigned status, std::string_view reason, std::string_view body) {
  write("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + std::string(body));
}

namespace {

template <class Stream>
class PeerConnectionImpl final : public PeerConnection {
 public:
  explicit PeerConnectionImpl(Stream& stream) : stream_(stream) {}

  std::optional<PeerRequest> read_request() override {
    beast::error_code error;
    request_ = {};
    http::read(stream_, buffer_, request_, error);
    if (error) return std::nullopt;
    PeerRequest out{std::string(request_.method_string()), std::string(request_.target()), {}, request_.body()};
    for (const auto& field : request_) {
      std::string name(field.name_string());
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      out.headers[name] = std::string(field.value());
    }
    return out;
  }

  void write(std::string_view raw) override {
    beast::error_code error;
    asio::write(stream_, asio::buffer(raw.data(), raw.size()), error);
  }

  bool accept_websocket() override {
    ws_.emplace(stream_);
    ws_->read_message_max(64ull * 1024 * 1024);
    beast::error_code error;
    ws_->accept(request_, error);
    return !error;
  }

  std::optional<std::string> ws_read() override {
    beast::flat_buffer buffer;
    beast::error_code error;
    ws_->read(buffer, error);
    if (error) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }

  void ws_write(std::string_view text) override { send(text, true); }
  void ws_write_binary(std::string_view data) override { send(data, false); }

  void ws_ping(std::string_view data) override {
    beast::error_code error;
    ws_->ping(websocket::ping_data(data.data(), data.size()), error);
  }

  bool ws_close(std::string_view reason) override {
    beast::error_code error;
    ws_->close(websocket::close_reason(websocket::close_code::normal, reason), error);
    return !error;
  }

  bool wait_for_client_close() override {
    for (int i = 0; i < 100000; ++i) {
      if (!ws_read()) return true;
    }
    return false;
  }

  void reset() override {
    auto& socket = beast::get_lowest_layer(stream_);
    beast::error_code ignored;
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

 private:
  void send(std::string_view data, bool text) {
    beast::error_code error;
    ws_->text(text);
    ws_->write(asio::buffer(data.data(), data.size()), error);
  }

  Stream& stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::optional<websocket::stream<Stream&>> ws_;
};

}  // namespace

struct ScriptedPeer::State {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::vector<Handler> handlers;
  std::atomic<bool> stop{false};
  std::atomic<int> current_fd{-1};
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
};

ScriptedPeer::ScriptedPeer(PeerTransport transport, std::vector<Handler> handlers, const TestPki* pki)
    : state_(std::make_unique<State>()), transport_(transport) {
  State& s = *state_;
  s.handlers = std::move(handlers);
  const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(local.protocol());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  s.acceptor.bind(local);
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  if (transport == PeerTransport::Tls) {
    s.tls.emplace(asio::ssl::context::tls_server);
    s.tls->use_certificate_chain_file(pki->server_cert.string());
    s.tls->use_private_key_file(pki->server_key.string(), asio::ssl::context::pem);
  }
  thread_ = std::thread([this] {
    State& st = *state_;
    for (auto& handler : st.handlers) {
      // Wait for the next client without blocking for ever, so a test that never connects ends.
      bool ready = false;
      for (int i = 0; i < 300 && !st.stop; ++i) {
        pollfd p{st.acceptor.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          ready = true;
          break;
        }
      }
      if (!ready) break;
      beast::error_code error;
      tcp::socket socket(st.ioc);
      st.acceptor.accept(socket, error);
      if (error) break;
      ++accepted_;
      st.current_fd = socket.native_handle();
      if (st.tls) {
        asio::ssl::stream<tcp::socket&> stream(socket, *st.tls);
        stream.handshake(asio::ssl::stream_base::server, error);
        if (!error) {
          PeerConnectionImpl<asio::ssl::stream<tcp::socket&>> connection(stream);
          handler(connection);
        }
      } else {
        PeerConnectionImpl<tcp::socket> connection(socket);
        handler(connection);
      }
      st.current_fd = -1;
    }
    std::lock_guard lock(st.mutex);
    st.done = true;
    st.cv.notify_all();
  });
}

std::string ScriptedPeer::url() const {
  return std::string(transport_ == PeerTransport::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

bool ScriptedPeer::finish() {
  std::unique_lock lock(state_->mutex);
  const bool ended = state_->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state_->done; });
  return ended;
}

ScriptedPeer::~ScriptedPeer() {
  state_->stop = true;
  {
    std::unique_lock lock(state_->mutex);
    if (!state_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return state_->done; })) {
      const int fd = state_->current_fd;
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tarnex_cli_test
