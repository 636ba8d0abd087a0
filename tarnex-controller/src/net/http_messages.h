#pragma once

// HTTP messages as the connection reads and answers them: the checks the parser does not make,
// the conversions to and from the bridge's plain types, the canned answers, and the request
// being read with the bounds on what it may pile up.

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/asio_aliases.h"
#include "net/connection.h"
#include "tarnex/controller/http_bridge.h"

namespace tarnex_controller::net {

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";
inline constexpr std::string_view kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";

// The answer to a request, or an agent upgrade, that finds the store's queue full.
HttpResponse store_busy_answer();

inline bool is_end_of_stream(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// The parser found something that is not HTTP/1.x (not a peer that went away or stalled).
inline bool is_malformed_request(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::bad_target).category() && !is_end_of_stream(ec) &&
         ec != http::error::partial_message;
}

// A string body whose reading takes memory as the bytes arrive: the parser's own string body
// reserves a body's announced length before the second byte of it, so that a peer could make
// memory be held with an announcement alone.
struct ArrivingStringBody : http::string_body {
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t added = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body_.append(static_cast<const char*>(piece.data()), piece.size());
        added += piece.size();
      }
      ec = {};
      return added;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Request = http::request<ArrivingStringBody>;

// The status and text of the first upgrade check that fails, or none for a valid upgrade.
std::optional<std::pair<http::status, std::string_view>> upgrade_refusal(const Request& request);
bool expects_continue(const Request& request);
HttpRequest bridge_request(Request&& request);
// The request's method, target and headers, without its body.
HttpRequest bridge_head(const Request& request);
http::response<http::string_body> bridge_response(HttpResponse&& answer, unsigned version, bool head, bool keep_alive);
http::response<http::string_body> plain_response(http::status status, std::string_view body, unsigned version,
                                                 bool keep_alive);
// Whether the request names a transfer coding other than exactly "chunked", the only one read
// here: a body in any other coding has no length the parser knows, and would be read as the
// next request. In an HTTP/1.0 request any transfer coding is refused: that version has none,
// so where such a message ends is in doubt.
bool unsupported_transfer_encoding(const Request& request);
enum class ReadStage : std::uint8_t { Head, Body };
// The answer to a request whose head or body failed to read with `ec`, or none when the peer
// went away or stalled and can read no answer.
std::optional<http::response<http::string_body>> read_refusal(const beast::error_code& ec, ReadStage stage,
                                                              unsigned version);

// The most a connection's read buffer holds: a head up to the header limit, and room beyond it
// for the rest of one read. The parser consumes body bytes as they come, so only a head, a
// chunk line or a trailer section can pile up in it.
inline std::size_t read_buffer_max(const ServerLimits& limits) { return limits.header_limit + 16 * 1024; }

// Counts a chunked body's chunk extensions and trailer section against what the head left of
// the header limit. The parser keeps neither, but without a bound a peer could stream them
// for as long as the body's time allows.
class ChunkOverheadBudget {
 public:
  ChunkOverheadBudget(const beast::flat_buffer& buffer, std::size_t remaining)
      : buffer_(&buffer), remaining_(remaining) {}

  void operator()(std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
    std::size_t spent = extensions.size();
    // The last chunk is announced once the parser holds the whole trailer section, which
    // follows the extensions in the read buffer.
    if (size == 0) spent += trailer_size(extensions);
    if (spent > remaining_) {
      ec = http::error::header_limit;
      return;
    }
    remaining_ -= spent;
  }

 private:
  std::size_t trailer_size(beast::string_view extensions) const {
    const auto data = buffer_->data();
    const std::string_view held(static_cast<const char*>(data.data()), data.size());
    const char* line_end = extensions.data() + extensions.size();
    if (line_end < held.data() || line_end > held.data() + held.size()) return 0;
    const std::string_view rest = held.substr(static_cast<std::size_t>(line_end - held.data()));
    const std::size_t end = rest.find("\r\n\r\n");
    return end == std::string_view::npos ? rest.size() : end;
  }

  const beast::flat_buffer* buffer_;
  std::size_t remaining_;
};

// One request as it is read: the parser, and the budget its chunked body's overhead is counted
// against once the head is in. The parser holds on to the budget by reference, so neither moves.
struct IncomingRequest {
  explicit IncomingRequest(const ServerLimits& limits);
  IncomingRequest(const IncomingRequest&) = delete;
  IncomingRequest& operator=(const IncomingRequest&) = delete;

  Request& request() { return parser.get(); }
  void count_chunk_overhead(const beast::flat_buffer& buffer, std::size_t remaining);
  // Makes ready to read the body under `reader`'s budget in `ctx`: the admin's takes room for
  // the body's announced length (the body limit for a chunked body) at once; the public one
  // lowers the body limit to its own and takes room later, as the body arrives, within the
  // share of the peer's address group `group` (see address_group). The answer when the body is
  // not to be read: no room (503), or a length over the public limit (413).
  std::optional<HttpResponse> admit_body(BodyReader reader, const ServerContext& ctx, const std::string& group);
  // Takes room for the body bytes that arrived since the last count; false when the public
  // budget, or its group's share of it, has none left. Only for a body read under the public
  // budget.
  bool count_arrived();
  // How long the whole body may take to arrive from now.
  std::chrono::milliseconds body_time(const ServerLimits& limits) const;

  http::request_parser<ArrivingStringBody> parser;
  std::optional<ChunkOverheadBudget> chunk_budget;
  BodyReader body_reader = BodyReader::Admin;
  // Held from before the body is read until the request is answered.
  std::optional<BodyReservation> body_room;
};

// What the answer to a request is framed by, taken from the request before the bridge takes it.
struct AnswerFraming {
  unsigned version = 11;
  bool head = false;
  bool wants_keep_alive = false;
};
AnswerFraming answer_framing(const Request& request);


// The answer to a request whose body finds no room in the body budget.
HttpResponse bodies_busy_answer();

}  // namespace tarnex_controller::net
