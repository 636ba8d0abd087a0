#include "net/connection_table.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace tarnex_controller::net {

// The connections of one source address. `waiting` counts those that can be displaced and
// `live` those open; both change from any thread. The batch is the accepting thread's own.
struct ConnectionPlace::Group {
  explicit Group(std::string name) : address(std::move(name)) {}
  const std::string address;
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> live{0};
  std::vector<ConnectionTable::Candidate> batch;
};

// What every place of one table shares with it: counters, read and written from any thread, and
// the groups of the addresses that have a connection open. A group goes as its last connection
// is given back, so that an address refused, or long gone, leaves nothing.
struct ConnectionPlace::Shared {
  explicit Shared(UnprovenBudget limits) : budget(limits) {}
  const UnprovenBudget budget;
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> http_open{0};
  std::atomic<std::size_t> displaced_pending{0};
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> unproven_bytes{0};
  std::atomic<bool> stopping{false};
  // Set while a call of make_room is on its way to the accepting thread.
  std::atomic<bool> room_asked{false};
  std::function<void()> ask_room;

  std::mutex groups_mutex;
  std::unordered_map<std::string, std::shared_ptr<Group>> groups;

  std::shared_ptr<Group> find(const std::string& address) {
    std::lock_guard lock(groups_mutex);
    auto it = groups.find(address);
    return it == groups.end() ? nullptr : it->second;
  }
  // The address's group, made when it has none, counting one more connection in it.
  std::shared_ptr<Group> join(const std::string& address) {
    std::lock_guard lock(groups_mutex);
    auto& group = groups[address];
    if (!group) group = std::make_shared<Group>(address);
    group->live.fetch_add(1);
    return group;
  }
  // One connection of the group less; the group goes with its last. Counted under the lock, so
  // that a connection joining meanwhile either finds the group still counted or makes a new one.
  void leave(const std::shared_ptr<Group>& group) {
    std::lock_guard lock(groups_mutex);
    if (group->live.fetch_sub(1) != 1) return;
    auto it = groups.find(group->address);
    if (it != groups.end() && it->second == group) groups.erase(it);
  }

  // Asks the accepting thread for room once, until it has made it.
  void ask_for_room() {
    if (unproven_bytes.load() <= budget.bytes) return;
    if (ask_room && !room_asked.exchange(true)) ask_room();
  }
};

std::uint64_t ConnectionPlace::word(State state, Clock::time_point since) {
  const auto ticks = static_cast<std::uint64_t>(
      std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch()).count()));
  return (static_cast<std::uint64_t>(state) << kStateShift) | (ticks & kTimeMask);
}

ConnectionPlace::ConnectionPlace(std::shared_ptr<Shared> shared, std::shared_ptr<Group> group, int descriptor,
                                 std::function<bool()> probe, Clock::time_point now)
    : shared_(std::move(shared)),
      group_(std::move(group)),
      word_(word(State::ForInput, now)),
      descriptor_(descriptor),
      probe_(std::move(probe)) {
  shared_->open.fetch_add(1);
  shared_->http_open.fetch_add(1);
  shared_->waiting.fetch_add(1);
  shared_->unproven_bytes.fetch_add(cost(word_.load()));
  group_->waiting.fetch_add(1);
}

std::size_t ConnectionPlace::cost(std::uint64_t of) const {
  if (!displaceable(state_of(of))) return 0;
  const UnprovenBudget& budget = shared_->budget;
  return budget.connection + ((of & kTls) != 0 ? budget.tls : 0) + ((of & kWebSocket) != 0 ? budget.websocket : 0);
}

bool ConnectionPlace::change(std::uint64_t from, std::uint64_t to) {
  if (!word_.compare_exchange_strong(from, to)) return false;
  const bool was = displaceable(state_of(from));
  const bool is = displaceable(state_of(to));
  if (was && !is) {
    group_->waiting.fetch_sub(1);
    shared_->waiting.fetch_sub(1);
  }
  if (!was && is) {
    group_->waiting.fetch_add(1);
    shared_->waiting.fetch_add(1);
  }
  const std::size_t before = cost(from);
  const std::size_t after = cost(to);
  if (after > before) {
    shared_->unproven_bytes.fetch_add(after - before);
    shared_->ask_for_room();
  } else if (before > after) {
    shared_->unproven_bytes.fetch_sub(before - after);
  }
  return true;
}

void ConnectionPlace::set(State state, Clock::time_point now) {
  const std::uint64_t next = word(state, now);
  std::uint64_t seen = word_.load();
  // Only the accepting thread competes for the word (a probe's progress, a displacement); a
  // place that is gone stays gone.
  while (state_of(seen) != State::Gone && !change(seen, next | (seen & kWeights))) seen = word_.load();
}

void ConnectionPlace::waits(Wait what, Clock::time_point now) {
  set(what == Wait::ForInput ? State::ForInput : State::OnPeer, now);
}

void ConnectionPlace::goes_on() {
  std::uint64_t seen = word_.load();
  while (state_of(seen) == State::ForInput &&
         !change(seen, (seen & (kTimeMask | kWeights)) | word(State::OnPeer, {}))) {
    seen = word_.load();
  }
}

void ConnectionPlace::holds() {
  if (state_of(word_.load()) == State::Holds) return;
  set(State::Holds, Clock::now());
}

void ConnectionPlace::weighs(Weight weight) {
  std::uint64_t seen = word_.load();
  for (;;) {
    if (state_of(seen) == State::Gone) return;
    const std::uint64_t next = seen | (weight == Weight::Tls ? kTls : kWebSocket);
    if (next == seen || change(seen, next)) return;
    seen = word_.load();
  }
}

bool ConnectionPlace::holding() const { return state_of(word_.load()) == State::Holds; }

bool ConnectionPlace::stopping() const { return shared_->stopping.load(); }

void ConnectionPlace::became_session() {
  if (kind_.exchange(Kind::AgentSession) == Kind::Http) shared_->http_open.fetch_sub(1);
}

void ConnectionPlace::on_close(std::function<void()> close) {
  close_ = std::move(close);
  if (close_asked_ && close_) close_();
}

void ConnectionPlace::run_close() {
  close_asked_ = true;
  if (close_) close_();
}

void ConnectionPlace::close_socket(const std::function<void()>& close) {
  std::lock_guard lock(socket_mutex_);
  descriptor_ = -1;
  close();
}

std::optional<short> ConnectionPlace::poll_now(short events) {
  std::lock_guard lock(socket_mutex_);
  if (descriptor_ < 0) return std::nullopt;
  pollfd polled{descriptor_, events, 0};
  if (::poll(&polled, 1, 0) < 0) return std::nullopt;
  return polled.revents;
}

bool ConnectionPlace::input_waiting() {
  if (probe_) return probe_();
  std::lock_guard lock(socket_mutex_);
  if (descriptor_ < 0) return false;
  int pending = 0;
  return ::ioctl(descriptor_, FIONREAD, &pending) == 0 && pending > 0;
}

void ConnectionPlace::release() {
  if (released_.exchange(true)) return;
  {
    std::lock_guard lock(socket_mutex_);
    descriptor_ = -1;
  }
  const std::uint64_t last = word_.exchange(word(State::Gone, Clock::time_point{}));
  if (displaceable(state_of(last))) {
    group_->waiting.fetch_sub(1);
    shared_->waiting.fetch_sub(1);
    shared_->unproven_bytes.fetch_sub(cost(last));
  }
  if (kind_.load() == Kind::Http) shared_->http_open.fetch_sub(1);
  if (displaced_.exchange(false)) shared_->displaced_pending.fetch_sub(1);
  shared_->leave(group_);
  shared_->open.fetch_sub(1);
}

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t per_address, std::chrono::milliseconds per_address_after,
                                 UnprovenBudget budget)
    : cap_(cap), per_address_(std::max<std::size_t>(1, per_address)), per_address_after_(per_address_after),
      shared_(std::make_shared<ConnectionPlace::Shared>(budget)) {}

ConnectionTable::~ConnectionTable() = default;

void ConnectionTable::on_over_budget(std::function<void()> ask) { shared_->ask_room = std::move(ask); }

std::size_t ConnectionTable::open() const { return shared_->open.load(); }
std::size_t ConnectionTable::http_open() const { return shared_->http_open.load(); }
std::size_t ConnectionTable::displaced_pending() const { return shared_->displaced_pending.load(); }
std::size_t ConnectionTable::waiting() const { return shared_->waiting.load(); }
std::size_t ConnectionTable::unproven_bytes() const { return shared_->unproven_bytes.load(); }
bool ConnectionTable::stopping() const { return shared_->stopping.load(); }

std::size_t ConnectionTable::addresses() const {
  std::lock_guard lock(shared_->groups_mutex);
  return shared_->groups.size();
}

bool ConnectionTable::over_budget(std::size_t adding) const {
  const std::size_t budget = shared_->budget.bytes;
  const std::size_t held = shared_->unproven_bytes.load();
  return held > budget || adding > budget - held;
}

ConnectionTable::Admission ConnectionTable::admit(const std::string& address, Clock::time_point now, int descriptor,
                                                  Poster post, InputProbe probe) {
  reap();
  Admission admission;
  // A newcomer holds nothing but itself yet.
  const bool full = open() >= cap_ || over_budget(shared_->budget.connection);
  // Displaced connections that have not closed yet still hold their descriptors.
  if (full && shared_->displaced_pending.load() >= kDisplacedPendingMax) return admission;
  std::shared_ptr<Place> displaced;
  // An address at its bound makes room among its own connections, once the one waited on longest
  // has kept the controller waiting a while: a crowd of genuine clients behind one address that
  // merely lag is not cut for its size. When none of those it asked qualifies, it is admitted like
  // any other, as long as the table has room.
  if (const auto group = shared_->find(address); group && group->waiting.load() >= per_address_) {
    displaced = choose(group->batch, group.get(), now, now - per_address_after_);
    if (displaced) admission.outcome = Outcome::DisplacedSameAddress;
  }
  if (!displaced && full) {
    // Nothing that could give way: refused without looking through the table.
    if (shared_->waiting.load() == 0) return admission;
    displaced = choose(at_cap_, nullptr, now, now);
    if (!displaced) return admission;
    admission.outcome = Outcome::DisplacedAtCap;
  } else if (!displaced) {
    admission.outcome = Outcome::Admitted;
  }
  if (displaced) admission.close_displaced = displaced->post_close_;
  admission.place =
      std::shared_ptr<Place>(new Place(shared_, shared_->join(address), descriptor, std::move(probe), now));
  admission.place->post_close_ = [weak = std::weak_ptr<Place>(admission.place), post = std::move(post)] {
    post([weak] {
      if (auto place = weak.lock()) place->run_close();
    });
  };
  places_.push_back(admission.place);
  return admission;
}

void ConnectionTable::make_room(Clock::time_point now) {
  shared_->room_asked.store(false);
  for (std::size_t made = 0; made < kRoomPerCall && over_budget(0); ++made) {
    if (shared_->displaced_pending.load() >= kDisplacedPendingMax) break;
    const std::shared_ptr<Place> displaced = choose(at_cap_, nullptr, now, now);
    if (!displaced) break;
    displaced->post_close_();
  }
}

ConnectionTable::Candidates ConnectionTable::scan(const Group* group) const {
  std::vector<std::pair<std::uint64_t, const std::shared_ptr<Place>*>> found;
  for (const auto& place : places_) {
    if (group != nullptr && place->group_.get() != group) continue;
    const std::uint64_t seen = place->word_.load();
    if (!Place::displaceable(Place::state_of(seen))) continue;
    found.emplace_back(Place::time_of(seen), &place);
  }
  const auto by_age = [](const auto& a, const auto& b) { return a.first < b.first; };
  // A larger table yields a larger batch, so that a scan's cost spread over the choices it serves
  // stays the same whatever the table's size.
  const std::size_t keep = std::min(std::max(kBatch, found.size() / kScanPerChoice), found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), by_age);
  Candidates batch;
  // Kept youngest first, so that the oldest is taken from the back.
  for (std::size_t i = keep; i-- > 0;) batch.push_back(Candidate{*found[i].second, found[i].first});
  return batch;
}

std::shared_ptr<ConnectionPlace> ConnectionTable::choose(Candidates& batch, const Group* group,
                                                         Clock::time_point now, Clock::time_point waited_before) {
  // The time of a word is nanoseconds of the steady clock; `waited_before` may lie before its epoch.
  const auto young = std::chrono::duration_cast<std::chrono::nanoseconds>(waited_before.time_since_epoch()).count();
  std::size_t probes = 0;
  bool rescanned = false;
  for (;;) {
    if (batch.empty()) {
      if (rescanned) return nullptr;
      batch = scan(group);
      rescanned = true;
      if (batch.empty()) return nullptr;
    }
    const std::shared_ptr<Place> place = batch.back().place.lock();
    const std::uint64_t seen = place ? place->word_.load() : Place::word(Place::State::Gone, {});
    // A place that held, ended or made progress since the scan is not judged by the time the
    // scan saw: if it waits again, a later scan finds it where it now stands.
    if (!Place::displaceable(Place::state_of(seen)) || Place::time_of(seen) != batch.back().since) {
      batch.pop_back();
      continue;
    }
    // The oldest has not waited long enough, and none after it has: it stays for a later choice.
    if (static_cast<std::int64_t>(Place::time_of(seen)) > young) return nullptr;
    const bool asked = Place::state_of(seen) == Place::State::ForInput;
    // It stays in the batch, the oldest still, when no more may be asked this time.
    if (asked && probes == kProbesPerChoice) return nullptr;
    batch.pop_back();
    if (asked) {
      ++probes;
      if (place->input_waiting()) {
        // Progress: judged from now on, and found again by a later scan.
        place->change(seen, Place::word(Place::State::ForInput, now) | (seen & Place::kWeights));
        continue;
      }
    }
    if (displace(*place, seen)) return place;
  }
}

bool ConnectionTable::displace(Place& place, std::uint64_t seen) {
  if (!place.change(seen, Place::word(Place::State::Gone, Clock::time_point{}))) return false;
  // Counted as pending until its owner has closed the socket and given the place back; counted
  // before it is marked, so that a release that sees the mark never takes back more than this.
  shared_->displaced_pending.fetch_add(1);
  place.displaced_.store(true);
  // Given back meanwhile: it will not count itself as pending any more.
  if (place.released_.load() && place.displaced_.exchange(false)) shared_->displaced_pending.fetch_sub(1);
  return true;
}

void ConnectionTable::reap() {
  // Two looks per admission keep the index within about twice the places open.
  for (int look = 0; look < 2 && !places_.empty(); ++look) {
    if (reap_at_ >= places_.size()) reap_at_ = 0;
    auto& place = places_[reap_at_];
    if (!place->released_.load()) {
      ++reap_at_;
      continue;
    }
    place = std::move(places_.back());
    places_.pop_back();
  }
}

void ConnectionTable::forget_released() {
  std::erase_if(places_, [](const std::shared_ptr<Place>& place) { return place->released_.load(); });
  reap_at_ = 0;
}

void ConnectionTable::begin_stop() {
  shared_->stopping.store(true);
  for (const auto& place : places_) {
    if (place->kind_.load() == Place::Kind::Http &&
        Place::state_of(place->word_.load()) == Place::State::ForInput) {
      place->post_close_();
    }
  }
}

void ConnectionTable::close_all_http() {
  for (const auto& place : places_) {
    if (place->kind_.load() == Place::Kind::Http && !place->released_.load()) place->post_close_();
  }
}

std::size_t ConnectionTable::displaceable_by_scan() const {
  std::size_t count = 0;
  for (const auto& place : places_) {
    if (Place::displaceable(Place::state_of(place->word_.load()))) ++count;
  }
  return count;
}

}  // namespace tarnex_controller::net
