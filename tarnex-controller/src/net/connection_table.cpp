#include "net/connection_table.h"

#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

namespace tarnex_controller::net {

// What every place of one table shares with it: counters, read and written from any thread.
struct ConnectionPlace::Shared {
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> http_open{0};
  std::atomic<std::size_t> displaced_pending{0};
  std::atomic<bool> stopping{false};
};

// The places of one source address. `waiting` counts those that can be displaced; it changes
// with their marks, from any thread. The batch is the accepting thread's own.
struct ConnectionPlace::Group {
  explicit Group(std::string name) : address(std::move(name)) {}
  const std::string address;
  std::atomic<std::size_t> waiting{0};
  std::atomic<std::size_t> live{0};
  std::vector<std::shared_ptr<ConnectionPlace>> batch;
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
  group_->live.fetch_add(1);
  group_->waiting.fetch_add(1);
}

bool ConnectionPlace::change(std::uint64_t from, std::uint64_t to) {
  if (!word_.compare_exchange_strong(from, to)) return false;
  const bool was = displaceable(state_of(from));
  const bool is = displaceable(state_of(to));
  if (was && !is) group_->waiting.fetch_sub(1);
  if (!was && is) group_->waiting.fetch_add(1);
  return true;
}

void ConnectionPlace::set(State state, Clock::time_point now) {
  const std::uint64_t next = word(state, now);
  std::uint64_t seen = word_.load();
  // Only the accepting thread competes for the word (a probe's progress, a displacement); a
  // place that is gone stays gone.
  while (state_of(seen) != State::Gone && !change(seen, next)) seen = word_.load();
}

void ConnectionPlace::waits(Wait what, Clock::time_point now) {
  set(what == Wait::ForInput ? State::ForInput : State::OnPeer, now);
}

void ConnectionPlace::goes_on() {
  std::uint64_t seen = word_.load();
  while (state_of(seen) == State::ForInput && !change(seen, (seen & kTimeMask) | word(State::OnPeer, {}))) {
    seen = word_.load();
  }
}

void ConnectionPlace::holds() {
  if (state_of(word_.load()) == State::Holds) return;
  set(State::Holds, Clock::now());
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

bool ConnectionPlace::input_waiting() {
  if (probe_) return probe_();
  std::lock_guard lock(socket_mutex_);
  if (descriptor_ < 0) return false;
  int pending = 0;
  return ::ioctl(descriptor_, FIONREAD, &pending) == 0 && pending > 0;
}

std::optional<short> ConnectionPlace::poll_now(short events) {
  std::lock_guard lock(socket_mutex_);
  if (descriptor_ < 0) return std::nullopt;
  pollfd polled{descriptor_, events, 0};
  if (::poll(&polled, 1, 0) < 0) return std::nullopt;
  return polled.revents;
}

void ConnectionPlace::release() {
  if (released_.exchange(true)) return;
  {
    std::lock_guard lock(socket_mutex_);
    descriptor_ = -1;
  }
  const std::uint64_t last = word_.exchange(word(State::Gone, Clock::time_point{}));
  if (displaceable(state_of(last))) group_->waiting.fetch_sub(1);
  if (kind_.load() == Kind::Http) shared_->http_open.fetch_sub(1);
  if (displaced_.exchange(false)) shared_->displaced_pending.fetch_sub(1);
  group_->live.fetch_sub(1);
  shared_->open.fetch_sub(1);
}

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t per_address, std::chrono::milliseconds per_address_after)
    : cap_(cap), per_address_(std::max<std::size_t>(1, per_address)), per_address_after_(per_address_after),
      shared_(std::make_shared<ConnectionPlace::Shared>()) {}

// A group's batch holds places, which hold their group: the batches are let go here.
ConnectionTable::~ConnectionTable() {
  for (auto& [address, group] : groups_) group->batch.clear();
  for (const auto& place : places_) place->group_->batch.clear();
}

std::size_t ConnectionTable::open() const { return shared_->open.load(); }
std::size_t ConnectionTable::http_open() const { return shared_->http_open.load(); }
std::size_t ConnectionTable::displaced_pending() const { return shared_->displaced_pending.load(); }
bool ConnectionTable::stopping() const { return shared_->stopping.load(); }

ConnectionTable::Admission ConnectionTable::admit(const std::string& address, Clock::time_point now, int descriptor,
                                                  Poster post, InputProbe probe) {
  reap();
  Admission admission;
  auto& group = groups_[address];
  if (!group) group = std::make_shared<ConnectionPlace::Group>(address);
  const bool full = open() >= cap_;
  // Displaced connections that have not closed yet still hold their descriptors.
  if (full && shared_->displaced_pending.load() >= kDisplacedPendingMax) return admission;
  std::shared_ptr<Place> displaced;
  // An address at its bound makes room among its own connections, once the one waited on longest
  // has kept the controller waiting a while: a crowd of genuine clients behind one address that
  // merely lag is not cut for its size. When none of those it asked qualifies, it is admitted like
  // any other, as long as the table has room.
  if (group->waiting.load() >= per_address_) {
    displaced = choose(group->batch, group.get(), now, now - per_address_after_);
    if (displaced) admission.outcome = Outcome::DisplacedSameAddress;
  }
  if (!displaced && full) {
    displaced = choose(at_cap_, nullptr, now, now);
    if (!displaced) return admission;
    admission.outcome = Outcome::DisplacedAtCap;
  } else if (!displaced) {
    admission.outcome = Outcome::Admitted;
  }
  if (displaced) admission.close_displaced = displaced->post_close_;
  admission.place = std::shared_ptr<Place>(new Place(shared_, group, descriptor, std::move(probe), now));
  admission.place->post_close_ = [weak = std::weak_ptr<Place>(admission.place), post = std::move(post)] {
    post([weak] {
      if (auto place = weak.lock()) place->run_close();
    });
  };
  places_.push_back(admission.place);
  return admission;
}

ConnectionTable::Candidates ConnectionTable::scan(const ConnectionPlace::Group* group) const {
  std::vector<std::pair<std::uint64_t, const std::shared_ptr<Place>*>> found;
  for (const auto& place : places_) {
    if (group != nullptr && place->group_.get() != group) continue;
    const std::uint64_t seen = place->word_.load();
    if (!Place::displaceable(Place::state_of(seen))) continue;
    found.emplace_back(seen & Place::kTimeMask, &place);
  }
  const auto by_age = [](const auto& a, const auto& b) { return a.first < b.first; };
  const std::size_t keep = std::min(kBatch, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(keep), found.end(), by_age);
  Candidates batch;
  // Kept youngest first, so that the oldest is taken from the back.
  for (std::size_t i = keep; i-- > 0;) batch.push_back(*found[i].second);
  return batch;
}

std::shared_ptr<ConnectionPlace> ConnectionTable::choose(Candidates& batch, const ConnectionPlace::Group* group,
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
    const std::shared_ptr<Place>& oldest = batch.back();
    const std::uint64_t seen = oldest->word_.load();
    // A place that changed since the scan made progress, held or ended: it is no longer among
    // the oldest, or cannot be displaced.
    if (!Place::displaceable(Place::state_of(seen))) {
      batch.pop_back();
      continue;
    }
    // The oldest has not waited long enough, and none after it has: it stays for a later choice.
    if (static_cast<std::int64_t>(seen & Place::kTimeMask) > young) return nullptr;
    std::shared_ptr<Place> place = std::move(batch.back());
    batch.pop_back();
    if (Place::state_of(seen) == Place::State::ForInput) {
      if (probes == kProbesPerChoice) return nullptr;
      ++probes;
      if (place->input_waiting()) {
        // Progress: judged from now on, and found again by a later scan.
        place->change(seen, Place::word(Place::State::ForInput, now));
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
    if (place->group_->live.load() == 0) {
      auto it = groups_.find(place->group_->address);
      if (it != groups_.end() && it->second == place->group_) groups_.erase(it);
      place->group_->batch.clear();
    }
    place = std::move(places_.back());
    places_.pop_back();
  }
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

std::size_t ConnectionTable::displaceable() {
  std::size_t count = 0;
  for (const auto& place : places_) {
    if (Place::displaceable(Place::state_of(place->word_.load()))) ++count;
  }
  return count;
}

}  // namespace tarnex_controller::net
