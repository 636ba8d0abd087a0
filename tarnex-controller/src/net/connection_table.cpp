#include "net/connection_table.h"

#include <algorithm>
#include <vector>

namespace tarnex_controller::net {
namespace {

template <class Index, class Name, class Key>
void remove_key(Index& index, const Name& name, const Key& key) {
  auto group = index.find(name);
  if (group == index.end()) return;
  group->second.erase(key);
  if (group->second.empty()) index.erase(group);
}

}  // namespace

ConnectionTable::ConnectionTable(std::size_t cap, std::size_t per_address, std::size_t handshakes_per_agent)
    : cap_(cap),
      per_address_(std::max<std::size_t>(1, per_address)),
      per_agent_(std::max<std::size_t>(1, handshakes_per_agent)) {}

ConnectionTable::Admission ConnectionTable::admit(const std::string& address, Clock::time_point now,
                                                  std::function<void()> close, InputProbe probe) {
  std::lock_guard lock(mutex_);
  Admission admission;
  std::optional<Id> displaced;
  // An address at its bound makes room among its own connections; when all of those it asked
  // have input waiting, it is admitted like any other, as long as the table has room.
  if (auto mine = by_address_.find(address); mine != by_address_.end() && mine->second.size() >= per_address_) {
    displaced = choose(mine->second, now);
    if (displaced) admission.outcome = Outcome::DisplacedSameAddress;
  }
  if (!displaced && entries_.size() >= cap_) {
    displaced = choose(displaceable_, now);
    if (!displaced) return admission;
    admission.outcome = Outcome::DisplacedAtCap;
  } else if (!displaced) {
    admission.outcome = Outcome::Admitted;
  }
  if (displaced) admission.close_displaced = displace(*displaced);
  admission.id = next_++;
  auto [it, added] =
      entries_.emplace(admission.id, Entry{address, {}, std::move(close), std::move(probe), State::ForInput, now});
  list(admission.id, it->second);
  return admission;
}

void ConnectionTable::waits(Id id, Wait what, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  unlist(id, it->second);
  it->second.state = what == Wait::ForInput ? State::ForInput : State::OnPeer;
  it->second.since = now;
  list(id, it->second);
}

std::function<void()> ConnectionTable::names_agent(Id id, const std::string& agent, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  unlist(id, it->second);
  it->second.state = State::ForInput;
  it->second.since = now;
  it->second.agent = agent;
  std::function<void()> close;
  // The new handshake is the youngest of the agent's, so the one that gives way is another.
  if (auto theirs = by_agent_.find(agent); theirs != by_agent_.end() && theirs->second.size() >= per_agent_) {
    if (auto displaced = choose(theirs->second, now)) close = displace(*displaced);
  }
  list(id, it->second);
  return close;
}

void ConnectionTable::proven(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.state == State::Proven) return;
  unlist(id, it->second);
  it->second.state = State::Proven;
  // A proven key is the agent's session, no longer one of its handshakes.
  it->second.agent.clear();
}

void ConnectionTable::release(Id id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  unlist(id, it->second);
  entries_.erase(it);
}

std::size_t ConnectionTable::open() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t ConnectionTable::displaceable() {
  std::lock_guard lock(mutex_);
  return displaceable_.size();
}

void ConnectionTable::list(Id id, const Entry& entry) {
  if (!displaceable_state(entry.state)) return;
  const Key key{entry.since, id};
  displaceable_.insert(key);
  by_address_[entry.address].insert(key);
  if (!entry.agent.empty()) by_agent_[entry.agent].insert(key);
}

void ConnectionTable::unlist(Id id, const Entry& entry) {
  if (!displaceable_state(entry.state)) return;
  const Key key{entry.since, id};
  displaceable_.erase(key);
  remove_key(by_address_, entry.address, key);
  if (!entry.agent.empty()) remove_key(by_agent_, entry.agent, key);
}

std::optional<ConnectionTable::Id> ConnectionTable::choose(const std::set<Key>& candidates, Clock::time_point now) {
  std::optional<Id> chosen;
  std::vector<Id> progressed;
  std::size_t probes = 0;
  for (const Key& key : candidates) {
    const Entry& entry = entries_.find(key.second)->second;
    if (entry.state == State::ForInput && entry.probe) {
      if (probes == kProbesPerChoice) break;
      ++probes;
      if (entry.probe()) {
        progressed.push_back(key.second);
        continue;
      }
    }
    chosen = key.second;
    break;
  }
  // Moved only now: `candidates` is one of the sets that moving changes.
  for (Id id : progressed) {
    Entry& entry = entries_.find(id)->second;
    unlist(id, entry);
    entry.since = now;
    list(id, entry);
  }
  return chosen;
}

std::function<void()> ConnectionTable::displace(Id id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  unlist(id, it->second);
  std::function<void()> close = std::move(it->second.close);
  entries_.erase(it);
  return close;
}

}  // namespace tarnex_controller::net
