#pragma once

// The open connections counted against their cap, and everything the controller keeps of one
// connection: its place, what it waits for, how it is closed, and whether a graceful stop waits
// for it.
//
// Completing a request proves nothing: a keep-alive connection, an upgrade, a hello whose key is
// not proven yet and a public body sent at a legal pace are all free for an outsider. So a
// connection holds its place only while the controller itself works for it (a request has
// arrived and its answer is being made) or while it carries proven work (an agent session whose
// key has proven itself, a request whose admin token was verified until its answer is written).
// Every other connection waits on its peer and can be displaced, the one the controller has
// waited on longest first. Those are also bounded per source address (an IPv6 peer by its /64,
// which one host commonly holds whole), and together by what they may cost in memory, however
// many descriptors the controller has: a waiting connection costs its buffers, and a TLS engine
// once it has sent its first bytes. A hello that names an
// agent is no more than any other unproven connection: an agent's id and fingerprint are no
// secret, so nothing is counted per agent named.
//
// "Waited longest" counts from the moment the controller last started waiting on the peer,
// never from the accept. And a connection whose bytes already wait in its socket buffer has not
// kept the controller waiting at all: under load its own thread may not have read them yet, and
// taken for idle it would be cut with its request unanswered. Before one that waits for input
// gives way, its socket is asked.
//
// Every request marks its place two or three times, from every worker thread, so a mark is one
// atomic word of the connection's own place and never a lock shared with other connections.
// Only the accepting thread, which alone admits and displaces, keeps the index of all places;
// it finds the longest-waiting ones by a scan that yields a batch of them, checked one by one
// when used (a place's waiting time only moves forward, so one whose time is unchanged is still
// as old, and one whose time moved is left to a later scan). Counts of the connections that can
// give way are kept as they change, so that a newcomer with nothing to displace is refused
// without a look through the table. An address has state only while it has a connection open.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnex_controller::net {

class ConnectionTable;

class ConnectionPlace {
 public:
  using Clock = std::chrono::steady_clock;

  // What the controller waits on the connection for, when it does.
  enum class Wait : std::uint8_t {
    // The peer's next bytes: its first or next head, its next handshake message.
    ForInput,
    // The peer to go on with what it started: the rest of a head or body, the reading of an
    // answer, a handshake it is in.
    OnPeer,
  };
  // Whether a graceful stop waits for the connection.
  enum class Kind : std::uint8_t { Http, AgentSession };
  // What a connection holds in memory besides its task, parser and head buffer, and costs while
  // it waits: a TLS engine with its record buffers, a WebSocket with room for a handshake message.
  enum class Weight : std::uint8_t { Tls, WebSocket };

  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;

  // ---- marks, on the connection's own thread ----

  // From now on the controller waits on the peer: the connection may give way, judged from now.
  void waits(Wait what) { waits(what, Clock::now()); }
  void waits(Wait what, Clock::time_point now);
  // The peer has sent part of what the controller waits for (the first bytes of a head): it now
  // waits on the peer to go on, still judged from its last progress.
  void goes_on();
  // The controller works for the connection, or the connection carries proven work: it holds its
  // place until it waits again.
  void holds();
  // Whether it holds its place at the moment.
  bool holding() const;
  // Whether the server stops: a connection then takes no further request.
  bool stopping() const;
  // The connection became an agent session, which a graceful stop does not wait for.
  void became_session();
  // The connection holds `weight` from now on: while it waits, it counts so much more against the
  // budget of connections that have proven nothing.
  void weighs(Weight weight);

  // How the socket's current owner closes it, on the connection's thread. A close asked for
  // before any owner said how (a displacement, a stop) is kept and runs as soon as one does.
  // Empty when no owner can be reached any more.
  void on_close(std::function<void()> close);
  // Closes the socket through `close`, the descriptor marked closed first: a probe never asks a
  // descriptor that was closed, nor one that a later accept got with the same number.
  void close_socket(const std::function<void()>& close);
  // Asks the socket with poll(2) for `events`, without waiting, under the lock its close takes,
  // from any thread: what it answers, or none once the socket is closed (or the place given back).
  std::optional<short> poll_now(short events);

  // The place is given back: its socket has been closed, or it is about to be by its owner on
  // this thread. Once only; later marks change nothing.
  void release();

 private:
  friend class ConnectionTable;
  struct Shared;
  struct Group;

  // The place's word: its state in the top two bits, then what it holds (a bit per Weight), then
  // the time the controller started waiting (nanoseconds of the steady clock: 36 years).
  enum class State : std::uint8_t { Holds = 0, ForInput = 1, OnPeer = 2, Gone = 3 };
  static constexpr unsigned kStateShift = 62;
  static constexpr std::uint64_t kTls = std::uint64_t{1} << 61;
  static constexpr std::uint64_t kWebSocket = std::uint64_t{1} << 60;
  static constexpr std::uint64_t kWeights = kTls | kWebSocket;
  static constexpr std::uint64_t kTimeMask = kWebSocket - 1;
  static std::uint64_t word(State state, Clock::time_point since);
  static State state_of(std::uint64_t word) { return static_cast<State>(word >> kStateShift); }
  static std::uint64_t time_of(std::uint64_t word) { return word & kTimeMask; }
  static bool displaceable(State state) { return state == State::ForInput || state == State::OnPeer; }

  ConnectionPlace(std::shared_ptr<Shared> shared, std::shared_ptr<Group> group, int descriptor,
                  std::function<bool()> probe, Clock::time_point now);
  // Moves the word from `from` to `to`, keeping the counts of waiting connections and what they
  // cost.
  bool change(std::uint64_t from, std::uint64_t to);
  // Moves the word to `state` since `now`, keeping its weight.
  void set(State state, Clock::time_point now);
  // What the place costs against the budget of connections that have proven nothing, in `word`.
  std::size_t cost(std::uint64_t word) const;
  // Whether bytes wait unread in the socket; asked by the accepting thread.
  bool input_waiting();
  // Runs on the connection's thread: the close that a displacement or a stop asked for.
  void run_close();

  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<Group> group_;
  std::atomic<std::uint64_t> word_;
  std::atomic<Kind> kind_{Kind::Http};
  std::atomic<bool> released_{false};
  std::atomic<bool> displaced_{false};
  // Posts run_close to the connection's thread; safe from any thread. Set once, before the place
  // is handed out.
  std::function<void()> post_close_;
  // Guards descriptor_, so that the socket is never closed while its probe runs; a leaf.
  std::mutex socket_mutex_;
  int descriptor_;
  const std::function<bool()> probe_;
  // Only on the connection's thread.
  std::function<void()> close_;
  bool close_asked_ = false;
};

// What connections that have proven nothing may hold of memory together, however many
// descriptors the controller has: `bytes` in all, each waiting connection counted at
// `connection`, plus `tls` once it holds a TLS engine and `websocket` once it is upgraded.
struct UnprovenBudget {
  std::size_t bytes = SIZE_MAX;
  std::size_t connection = 0;
  std::size_t tls = 0;
  std::size_t websocket = 0;
};

class ConnectionTable {
 public:
  using Clock = ConnectionPlace::Clock;

  enum class Outcome : std::uint8_t {
    Admitted,
    // Admitted in place of the longest-waiting connection of the same address, which had as many
    // waiting as one address may have.
    DisplacedSameAddress,
    // Admitted in place of the longest-waiting connection of all, the table being full or the
    // connections waited on holding all their budget.
    DisplacedAtCap,
    // The table is full and no connection in it can be displaced.
    Refused,
  };

  // Whether bytes wait unread in a connection's socket; tests stand in for the kernel with it.
  using InputProbe = std::function<bool()>;
  // Runs a function on the connection's own thread; safe to call from any thread.
  using Poster = std::function<void(std::function<void()>)>;
  // At most this many connections are asked per choice; if every one has input waiting, the
  // controller is that far behind, and a new connection is better refused than one of them cut.
  static constexpr std::size_t kProbesPerChoice = 16;
  // Displaced connections whose sockets are not closed yet count as open; beyond this many, a
  // newcomer at the cap is refused rather than displace one more, so that the descriptors in use
  // stay within the cap and a part of the reserve the cap leaves.
  static constexpr std::size_t kDisplacedPendingMax = 16;
  // How many of the longest-waiting connections one scan of the table yields at least, and at
  // most how many places it looks at for each one it yields.
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kScanPerChoice = 64;
  // How many connections one call of make_room displaces at most.
  static constexpr std::size_t kRoomPerCall = 64;

  // A place found by a scan, and the time it had waited since then: one whose time has moved
  // since is no longer judged by it.
  struct Candidate {
    std::weak_ptr<ConnectionPlace> place;
    std::uint64_t since;
  };

  struct Admission {
    Outcome outcome = Outcome::Refused;
    std::shared_ptr<ConnectionPlace> place;
    // The displaced connection's close, for the caller to run.
    std::function<void()> close_displaced;
  };

  // `per_address`: waiting connections of one source address; one beyond them displaces the one
  // of them waited on longest, once that one has kept the controller waiting `per_address_after`.
  ConnectionTable(std::size_t cap, std::size_t per_address,
                  std::chrono::milliseconds per_address_after = std::chrono::milliseconds::zero(),
                  UnprovenBudget budget = {});
  ~ConnectionTable();
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // ---- the accepting thread only ----

  // How the table asks the accepting thread, from any thread, to call make_room: when a waiting
  // connection grew heavy beyond the budget. Set before the first admission.
  void on_over_budget(std::function<void()> ask);
  // Takes a place for a new connection from `address`, waiting for its first bytes. A
  // displacement or a stop closes the connection through `post`, on the connection's own thread,
  // with the close its socket's owner named (ConnectionPlace::on_close). `descriptor` is the
  // socket asked whether input waits, unless `probe` is given. A refused newcomer leaves nothing
  // behind.
  Admission admit(const std::string& address, Clock::time_point now, int descriptor, Poster post,
                  InputProbe probe = {});
  // Displaces the connections waited on longest until those waited on fit their budget again.
  void make_room(Clock::time_point now);
  // The graceful stop: from now on connections do not wait for another request, and every HTTP
  // connection waiting for its next request is closed.
  void begin_stop();
  // Closes every HTTP connection still open.
  void close_all_http();
  // Forgets every place given back, and with them what they held on to.
  void forget_released();
  // Waiting connections, by a scan (tests compare it with the count kept).
  std::size_t displaceable_by_scan() const;

  // ---- any thread ----

  std::size_t cap() const { return cap_; }
  // Places taken and not given back, displaced ones whose sockets are not closed included.
  std::size_t open() const;
  // HTTP connections open, which a graceful stop waits for.
  std::size_t http_open() const;
  // Displaced connections whose sockets are not closed yet.
  std::size_t displaced_pending() const;
  // Connections the controller waits on, which can be displaced.
  std::size_t waiting() const;
  // What those cost against their budget.
  std::size_t unproven_bytes() const;
  // Source addresses with a connection open.
  std::size_t addresses() const;
  bool stopping() const;

 private:
  using Place = ConnectionPlace;
  using Group = ConnectionPlace::Group;
  using Candidates = std::vector<Candidate>;

  // The oldest waiting places of `group` (of all when null), oldest last: kBatch of them, or more
  // from a larger table.
  Candidates scan(const Group* group) const;
  // The longest-waiting place of the batch that has no input waiting and has waited since before
  // `waited_before`, taken out of it and marked displaced; rescans when the batch runs out. Those
  // found with input have made progress: they are judged from `now` on.
  std::shared_ptr<Place> choose(Candidates& batch, const Group* group, Clock::time_point now,
                                Clock::time_point waited_before);
  bool displace(Place& place, std::uint64_t seen);
  bool over_budget(std::size_t adding) const;
  // Forgets a few places given back, so that the index stays within twice what is open.
  void reap();

  const std::size_t cap_;
  const std::size_t per_address_;
  const std::chrono::milliseconds per_address_after_;
  const std::shared_ptr<ConnectionPlace::Shared> shared_;
  // The accepting thread's own: every place not yet reaped.
  std::vector<std::shared_ptr<Place>> places_;
  std::size_t reap_at_ = 0;
  Candidates at_cap_;
};

// What the connection's owner holds of its place: marks it, and gives it back when the owner
// ends. The owner closes the socket first (ConnectionPlace::close_socket), so that a place and
// its descriptor go together.
class PlaceHold {
 public:
  PlaceHold() = default;
  explicit PlaceHold(std::shared_ptr<ConnectionPlace> place) : place_(std::move(place)) {}
  ~PlaceHold() { give_back(); }
  PlaceHold(PlaceHold&& other) noexcept = default;
  PlaceHold& operator=(PlaceHold&& other) noexcept {
    if (this != &other) {
      give_back();
      place_ = std::move(other.place_);
    }
    return *this;
  }
  PlaceHold(const PlaceHold&) = delete;
  PlaceHold& operator=(const PlaceHold&) = delete;

  explicit operator bool() const { return place_ != nullptr; }
  ConnectionPlace* operator->() const { return place_.get(); }
  ConnectionPlace& operator*() const { return *place_; }
  void give_back() {
    if (place_) place_->release();
    place_.reset();
  }

 private:
  std::shared_ptr<ConnectionPlace> place_;
};

}  // namespace tarnex_controller::net
