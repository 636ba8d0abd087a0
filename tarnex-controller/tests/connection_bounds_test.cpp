// The bounds on what a peer that has proven nothing can hold: places in the connection table
// and room in the body budgets.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/body_budget.h"
#include "net/connection_table.h"

namespace tarnex_controller::net {
namespace {

using namespace std::chrono_literals;
using Outcome = ConnectionTable::Outcome;
using Wait = ConnectionPlace::Wait;

// One step on the table, at `at` seconds: a connection named `name` comes from `address`, waits
// on its peer, holds its place (its request is being answered, or it carries proven work), has
// bytes waiting unread (or not), is slow to close its socket, or ends. For an admission, which
// connection the table closes for it.
struct Step {
  enum class Op { Admit, Waits, GoesOn, Hold, Input, SlowClose, Release, Heavy, Upgraded, MakeRoom } op;
  std::string name;
  int at = 0;
  std::string address = "";
  Outcome outcome = Outcome::Admitted;
  std::string displaced = "";
  Wait wait = Wait::ForInput;
  bool input = false;
};

Step admit(std::string name, int at, std::string address, Outcome outcome = Outcome::Admitted,
           std::string displaced = "") {
  return Step{Step::Op::Admit, std::move(name), at, std::move(address), outcome, std::move(displaced)};
}
Step waits(std::string name, int at, Wait what) {
  Step step{Step::Op::Waits, std::move(name), at};
  step.wait = what;
  return step;
}
Step goes_on(std::string name) { return Step{Step::Op::GoesOn, std::move(name)}; }
Step hold(std::string name) { return Step{Step::Op::Hold, std::move(name)}; }
Step input(std::string name, bool waiting) {
  Step step{Step::Op::Input, std::move(name)};
  step.input = waiting;
  return step;
}
// Its socket is not closed when it is displaced: its place is given back only by a release.
Step slow_close(std::string name) { return Step{Step::Op::SlowClose, std::move(name)}; }
Step release(std::string name) { return Step{Step::Op::Release, std::move(name)}; }
// It has sent its first bytes to the TLS listener: it holds a TLS engine now.
Step heavy(std::string name) { return Step{Step::Op::Heavy, std::move(name)}; }
// It was upgraded to a WebSocket.
Step upgraded(std::string name) { return Step{Step::Op::Upgraded, std::move(name)}; }
// The accepting thread makes room, as a connection that grew heavy asked it to; `displaced` is
// what it closes.
Step make_room(int at, std::string displaced = "") {
  Step step{Step::Op::MakeRoom, "room", at};
  step.displaced = std::move(displaced);
  return step;
}

// Plays the steps on a table, checking what each admission displaces. A displaced connection
// closes its socket and gives its place back at once, as the server's do, unless it is slow.
class TablePlayer {
 public:
  TablePlayer(std::size_t cap, std::size_t per_address,
              std::chrono::milliseconds per_address_after = std::chrono::milliseconds::zero(),
              UnprovenBudget budget = {})
      : table_(cap, per_address, per_address_after, budget) {
    table_.on_over_budget([this] { ++rooms_asked_; });
  }

  void play(const Step& step) {
    SCOPED_TRACE(step.name);
    const auto at = ConnectionTable::Clock::time_point() + std::chrono::seconds(step.at);
    closed_.clear();
    switch (step.op) {
      case Step::Op::Admit: {
        auto admission = table_.admit(
            step.address, at, -1, [](std::function<void()> close) { close(); },
            [this, name = step.name] { return input_[name]; });
        EXPECT_EQ(admission.outcome, step.outcome);
        if (admission.place) {
          places_[step.name] = admission.place;
          admission.place->on_close([this, name = step.name] {
            closed_.push_back(name);
            if (!slow_.contains(name)) places_.at(name)->release();
          });
        }
        if (admission.close_displaced) admission.close_displaced();
        break;
      }
      case Step::Op::Waits:
        places_.at(step.name)->waits(step.wait, at);
        break;
      case Step::Op::GoesOn:
        places_.at(step.name)->goes_on();
        break;
      case Step::Op::Hold:
        places_.at(step.name)->holds();
        break;
      case Step::Op::Input:
        input_[step.name] = step.input;
        break;
      case Step::Op::SlowClose:
        slow_.insert(step.name);
        break;
      case Step::Op::Release:
        places_.at(step.name)->release();
        break;
      case Step::Op::Heavy:
        places_.at(step.name)->weighs(ConnectionPlace::Weight::Tls);
        break;
      case Step::Op::Upgraded:
        places_.at(step.name)->weighs(ConnectionPlace::Weight::WebSocket);
        break;
      case Step::Op::MakeRoom:
        table_.make_room(at);
        break;
    }
    // The counts kept as places change agree with a look through the table.
    EXPECT_EQ(table_.waiting(), table_.displaceable_by_scan());
    EXPECT_EQ(closed_, step.displaced.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.displaced});
  }

  ConnectionTable& table() { return table_; }
  int rooms_asked() const { return rooms_asked_; }

 private:
  ConnectionTable table_;
  std::map<std::string, std::shared_ptr<ConnectionPlace>> places_;
  std::map<std::string, bool> input_;
  std::set<std::string> slow_;
  std::vector<std::string> closed_;
  int rooms_asked_ = 0;
};

// A connection holds its place only while the controller works for it or it carries proven
// work. Everything else gives way, the connection the controller has waited on longest first,
// judged from its last progress, never from its accept; and one whose bytes already wait
// unread has not kept the controller waiting at all.
TEST(ConnectionTableTest, OnlyWorkAndProvenWorkHoldAPlace) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t per_address;
    std::vector<Step> steps;
    std::size_t open;
    std::size_t displaceable;
  };
  const Case cases[] = {
      {"below the cap every connection is admitted", 3, 256,
       {admit("a", 0, "x"), admit("b", 1, "y"), admit("c", 2, "x")}, 3, 3},
      {"at the cap the connection waited on longest gives way, not the first accepted", 2, 256,
       {admit("a", 0, "x"), admit("b", 1, "y"), waits("a", 2, Wait::ForInput),
        admit("c", 3, "z", Outcome::DisplacedAtCap, "b"), admit("d", 4, "z", Outcome::DisplacedAtCap, "a")},
       2, 2},
      {"the first bytes of a head are no progress: a partial head counts from its accept", 2, 256,
       {admit("a", 0, "x"), admit("b", 1, "y"), goes_on("a"), admit("c", 2, "z", Outcome::DisplacedAtCap, "a")},
       2, 2},
      {"a request being answered holds its place; once answered it waits again", 2, 256,
       {admit("a", 0, "x"), hold("a"), admit("b", 1, "y"), admit("c", 2, "z", Outcome::DisplacedAtCap, "b"),
        waits("a", 3, Wait::OnPeer), admit("d", 4, "z", Outcome::DisplacedAtCap, "c"),
        admit("e", 5, "z", Outcome::DisplacedAtCap, "a")},
       2, 2},
      {"an unproven hello, a public body and a client not reading its answers give way in turn", 4, 256,
       {admit("hello", 0, "x"), admit("body", 0, "x"), admit("unread", 0, "x"), admit("session", 0, "x"),
        waits("session", 1, Wait::ForInput), hold("session"), waits("hello", 2, Wait::ForInput),
        waits("body", 3, Wait::OnPeer), waits("unread", 4, Wait::OnPeer), input("unread", true),
        admit("n1", 5, "y", Outcome::DisplacedAtCap, "hello"), admit("n2", 6, "y", Outcome::DisplacedAtCap, "body"),
        admit("n3", 7, "y", Outcome::DisplacedAtCap, "unread")},
       4, 3},
      {"when every place holds its work the newcomer is refused, until a place comes free", 2, 256,
       {admit("a", 0, "x"), admit("b", 1, "y"), hold("a"), hold("b"), admit("c", 2, "z", Outcome::Refused),
        release("b"), admit("d", 3, "z")},
       2, 1},
      {"a connection whose bytes wait unread is not taken for idle, and counts from then", 2, 256,
       {admit("a", 0, "x"), admit("b", 1, "y"), input("a", true), admit("c", 2, "z", Outcome::DisplacedAtCap, "b"),
        input("a", false), admit("d", 3, "z", Outcome::DisplacedAtCap, "a")},
       2, 2},
      {"when every connection asked has input waiting the newcomer is refused", 2, 256,
       {admit("a", 0, "x"), admit("b", 1, "y"), input("a", true), input("b", true),
        admit("c", 2, "z", Outcome::Refused)},
       2, 2},
      {"one address beyond its bound gives way itself, whatever waited longer elsewhere", 10, 2,
       {admit("a", 0, "y"), admit("b", 1, "x"), admit("c", 2, "x"),
        admit("d", 3, "x", Outcome::DisplacedSameAddress, "b"), admit("e", 4, "y"),
        admit("f", 5, "y", Outcome::DisplacedSameAddress, "a")},
       4, 4},
      {"held connections do not count against their address; input waiting admits beyond it", 10, 2,
       {admit("a", 0, "x"), hold("a"), admit("b", 1, "x"), admit("c", 2, "x"),
        admit("d", 3, "x", Outcome::DisplacedSameAddress, "b"), input("c", true), input("d", true),
        admit("e", 4, "x")},
       4, 3},
      {"a displaced connection counts until its socket is closed", 2, 256,
       {slow_close("a"), admit("a", 0, "x"), admit("b", 1, "x"), admit("c", 2, "x", Outcome::DisplacedAtCap, "a"),
        admit("d", 3, "x", Outcome::DisplacedAtCap, "b"), release("a"), admit("e", 4, "x", Outcome::DisplacedAtCap, "c")},
       2, 2},
      {"marks after the end change nothing", 2, 256,
       {admit("a", 0, "x"), hold("a"), release("a"), hold("a"), waits("a", 1, Wait::ForInput), admit("b", 2, "x"),
        admit("c", 3, "x")},
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePlayer player(c.cap, c.per_address);
    for (const Step& step : c.steps) player.play(step);
    EXPECT_EQ(player.table().open(), c.open);
    EXPECT_EQ(player.table().waiting(), c.displaceable);
  }
}

// Beyond its address's bound a connection is cut only once it has kept the controller waiting a
// while: a crowd of genuine clients behind one address that merely lags keeps its connections,
// while those held idle give way. The cap displaces whatever waited longest, however briefly.
TEST(ConnectionTableTest, AnAddresssConnectionsGiveWayOnlyOnceTheyHaveWaited) {
  TablePlayer player(4, 2, 10s);
  const std::vector<Step> steps = {
      admit("a", 0, "x"), admit("b", 1, "x"),
      admit("c", 5, "x"),
      admit("d", 12, "x", Outcome::DisplacedSameAddress, "a"),
      admit("e", 13, "y"),
      admit("f", 14, "y", Outcome::DisplacedAtCap, "b"),
  };
  for (const Step& step : steps) player.play(step);
  EXPECT_EQ(player.table().open(), 4u);
}

// The choice is made on what a place is when it is chosen: one that answered a request and waits
// again since the scan is not displaced for the age the scan saw, and an oldest one left unasked
// because the probes ran out is still the oldest next time.
TEST(ConnectionTableTest, TheChoiceIsRightWhenItIsMade) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t per_address;
    std::chrono::milliseconds after;
    std::vector<Step> steps;
  };
  std::vector<Step> probes_run_out;
  for (int i = 0; i < 18; ++i) probes_run_out.push_back(admit("p" + std::to_string(i), i, "x"));
  for (int i = 0; i < 16; ++i) probes_run_out.push_back(input("p" + std::to_string(i), true));
  probes_run_out.push_back(admit("n1", 20, "y", Outcome::Refused));
  probes_run_out.push_back(admit("n2", 21, "y", Outcome::DisplacedAtCap, "p16"));
  const Case cases[] = {
      {"at the cap: a place that waits again since the scan is judged from then", 3, 256, 0s,
       {admit("a", 0, "x"), admit("b", 1, "y"), admit("c", 2, "z"), admit("d", 3, "w", Outcome::DisplacedAtCap, "a"),
        hold("b"), waits("b", 4, Wait::ForInput), admit("e", 5, "w", Outcome::DisplacedAtCap, "c"),
        admit("f", 6, "w", Outcome::DisplacedAtCap, "d")}},
      {"per address: progress since the scan moves a place behind those that waited longer", 10, 2, 10s,
       {admit("a", 0, "x"), admit("b", 1, "x"), admit("c", 5, "x"), waits("a", 6, Wait::ForInput),
        admit("d", 15, "x", Outcome::DisplacedSameAddress, "b"), admit("e", 17, "x", Outcome::DisplacedSameAddress, "c")}},
      {"the probes run out before the oldest unasked is taken out of the batch", 18, 256, 0s, probes_run_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePlayer player(c.cap, c.per_address, c.after);
    for (const Step& step : c.steps) player.play(step);
  }
}

// An address has state only while it has a connection open: a refused newcomer leaves nothing,
// and the last connection of an address takes its group with it.
TEST(ConnectionTableTest, ARefusedAddressLeavesNothing) {
  TablePlayer player(2, 256);
  player.play(admit("a", 0, "x"));
  player.play(admit("b", 1, "y"));
  player.play(hold("a"));
  player.play(hold("b"));
  for (int i = 0; i < 100; ++i) player.play(admit("refused", 2, "z" + std::to_string(i), Outcome::Refused));
  EXPECT_EQ(player.table().addresses(), 2u);
  player.play(release("a"));
  EXPECT_EQ(player.table().addresses(), 1u);
  player.play(admit("c", 3, "y"));
  player.play(release("b"));
  EXPECT_EQ(player.table().addresses(), 1u) << "y still has c";
  player.play(release("c"));
  EXPECT_EQ(player.table().addresses(), 0u);
  EXPECT_EQ(player.table().open(), 0u);
}

// Connections waited on cost memory however many descriptors there are: beyond their budget a
// newcomer displaces the one waited on longest, as at the cap, and a connection that grows
// heavy (a TLS engine made for its first bytes) asks for room, which the accepting thread makes
// the same way. What holds its place counts nothing against the budget.
TEST(ConnectionTableTest, ConnectionsWaitedOnFitTheirMemoryBudget) {
  const UnprovenBudget budget{100, 10, 30, 20};
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::size_t bytes;
    int rooms_asked;
  };
  const Case cases[] = {
      {"within the budget far below the cap",
       {admit("a", 0, "x"), admit("b", 1, "y"), admit("c", 2, "z"), heavy("a"), heavy("b")}, 90, 0},
      {"what a connection holds adds up, each once",
       {admit("a", 0, "x"), heavy("a"), upgraded("a"), heavy("a"), upgraded("a"), admit("b", 1, "y"), upgraded("b")},
       90, 0},
      {"beyond it the one waited on longest gives way to a newcomer",
       {admit("a", 0, "x"), admit("b", 1, "y"), heavy("a"), heavy("b"), admit("c", 2, "z"), admit("d", 3, "z"),
        admit("e", 4, "z", Outcome::DisplacedAtCap, "a")},
       70, 0},
      {"a connection that grows heavy beyond it has the longest waiting make room",
       {admit("a", 0, "x"), admit("b", 1, "y"), admit("c", 2, "z"), heavy("a"), heavy("b"), heavy("c"),
        make_room(3, "a")},
       80, 1},
      {"held connections count nothing, and make room themselves when they wait again heavy",
       {admit("a", 0, "x"), admit("b", 1, "y"), heavy("a"), heavy("b"), hold("a"), admit("c", 2, "z"),
        admit("d", 3, "z"), admit("e", 4, "z"), admit("f", 5, "z"), admit("g", 6, "z"), admit("h", 7, "z"),
        admit("i", 8, "z", Outcome::DisplacedAtCap, "b"), waits("a", 9, Wait::ForInput), make_room(9, "c")},
       100, 1},
      {"when every connection asked has input waiting the newcomer is refused",
       {admit("a", 0, "x"), heavy("a"), admit("b", 1, "y"), heavy("b"), input("a", true), input("b", true),
        admit("c", 2, "z"), admit("d", 3, "z"), admit("e", 4, "z", Outcome::DisplacedAtCap, "c"),
        input("d", true), input("e", true), admit("f", 5, "z", Outcome::Refused)},
       100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TablePlayer player(1000, 256, 0s, budget);
    for (const Step& step : c.steps) player.play(step);
    EXPECT_EQ(player.table().unproven_bytes(), c.bytes);
    EXPECT_EQ(player.rooms_asked(), c.rooms_asked);
  }
}

// Displaced connections whose sockets have not closed yet still hold descriptors: beyond a few,
// a newcomer at the cap is refused instead of displacing one more, so that the descriptors in use
// stay within the cap and part of its reserve.
TEST(ConnectionTableTest, DisplacementsPendingTheirCloseAreBounded) {
  const std::size_t pending = ConnectionTable::kDisplacedPendingMax;
  TablePlayer player(pending, 100 * pending);
  const int count = static_cast<int>(pending);
  for (int i = 0; i < count; ++i) {
    const std::string name = "old-" + std::to_string(i);
    player.play(slow_close(name));
    player.play(admit(name, i, "x"));
  }
  for (int i = 0; i < count; ++i) {
    player.play(admit("new-" + std::to_string(i), 100 + i, "y", Outcome::DisplacedAtCap, "old-" + std::to_string(i)));
  }
  EXPECT_EQ(player.table().open(), 2 * pending) << "the displaced count until they close";
  player.play(admit("refused", 200, "z", Outcome::Refused));
  player.play(release("old-0"));
  player.play(admit("after", 201, "z", Outcome::DisplacedAtCap, "new-0"));
}

// A hello names an agent, but an agent's id and fingerprint are no secret: hellos that name one
// agent are unproven connections like any other, bounded by their address alone. However many
// name it, from however many addresses, the agent's own handshake is never the one cut while it
// is younger than theirs, and its proven session holds its place.
TEST(ConnectionTableTest, ANamedAgentIsNoKey) {
  TablePlayer player(6, 2);
  const std::vector<Step> steps = {
      admit("genuine", 0, "g"),
      admit("imp-1", 1, "a"), admit("imp-2", 2, "a"), admit("imp-3", 3, "b"), admit("imp-4", 4, "b"),
      // More hellos naming the same agent from the same addresses displace their own kind.
      admit("imp-5", 5, "a", Outcome::DisplacedSameAddress, "imp-1"),
      admit("imp-6", 6, "b", Outcome::DisplacedSameAddress, "imp-3"),
      waits("genuine", 7, Wait::ForInput),
      admit("imp-7", 8, "c"),
      // At the cap the oldest waiting give way, not the genuine handshake that answered last.
      admit("imp-8", 9, "c", Outcome::DisplacedAtCap, "imp-2"),
      hold("genuine"),
      admit("imp-9", 10, "d", Outcome::DisplacedAtCap, "imp-4"),
  };
  for (const Step& step : steps) player.play(step);
  EXPECT_EQ(player.table().open(), 6u);
  EXPECT_EQ(player.table().waiting(), 5u);
}

// Admin bodies take their announced length up front; public bodies grow with what arrives, in
// a budget of their own.
TEST(BodyBudgetTest, ReservationsTakeAndGiveBackRoom) {
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t first;             // taken up front
    std::vector<std::size_t> more;  // grown by, in turn
    std::vector<bool> grown;
    std::size_t held;
  };
  const Case cases[] = {
      {"up front within the total", 100, 100, {}, {}, 100},
      {"growing as bytes arrive", 100, 0, {10, 60, 30}, {true, true, true}, 100},
      {"growth beyond the total is refused and takes nothing", 100, 0, {90, 11, 10}, {true, false, true}, 100},
      {"nothing arrived holds nothing", 100, 0, {0}, {true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<BodyBudget>(c.total);
    ASSERT_TRUE(budget->try_take(c.first));
    {
      BodyReservation room(budget, c.first);
      for (std::size_t i = 0; i < c.more.size(); ++i) EXPECT_EQ(room.grow(c.more[i]), c.grown[i]) << i;
      EXPECT_EQ(room.bytes(), c.held);
      EXPECT_EQ(budget->held(), c.held);
    }
    EXPECT_EQ(budget->held(), 0u) << "given back when the request is answered";
  }
}

// A budget shared by address groups: a group's bytes count against the whole budget and its own
// share, so that one group cannot take all of it while another group still can take room.
TEST(BodyBudgetTest, AGroupHoldsNoMoreThanItsShare) {
  struct Take {
    std::string group;
    std::size_t bytes;
    bool taken;
  };
  struct Case {
    const char* name;
    std::vector<Take> takes;
    std::size_t held;
  };
  // A budget of 100 with shares of 40.
  const Case cases[] = {
      {"within the share", {{"a", 30, true}, {"a", 10, true}}, 40},
      {"beyond the share, with room in the budget", {{"a", 30, true}, {"a", 11, false}, {"a", 10, true}}, 40},
      {"another group has its own share", {{"a", 40, true}, {"b", 40, true}, {"b", 1, false}}, 80},
      {"the budget bounds the groups together",
       {{"a", 40, true}, {"b", 40, true}, {"c", 30, false}, {"c", 20, true}}, 100},
      {"nothing taken holds nothing", {{"a", 0, true}, {"a", 40, true}}, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = std::make_shared<BodyBudget>(100, 40);
    {
      std::map<std::string, std::unique_ptr<BodyReservation>> rooms;
      for (const Take& take : c.takes) {
        auto& room = rooms[take.group];
        if (!room) room = std::make_unique<BodyReservation>(budget, 0, take.group);
        EXPECT_EQ(room->grow(take.bytes), take.taken) << take.group << " " << take.bytes;
      }
      EXPECT_EQ(budget->held(), c.held);
    }
    EXPECT_EQ(budget->held(), 0u) << "given back when the requests are answered";
    EXPECT_EQ(budget->held_by("a"), 0u);
  }
}

// Bodies are grouped by IPv4 /24 and IPv6 /64, connections waited on by IPv4 address and IPv6 /64;
// an IPv4 address mapped into IPv6 is that IPv4 address.
TEST(BodyBudgetTest, AddressGroupsAreTheBlocksOneSiteHolds) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes address;
    std::string group;
    std::string connections;
  };
  const Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 1};
  Bytes v6_other_host = v6;
  v6_other_host[15] = 9;
  v6_other_host[8] = 0x11;
  Bytes v6_other_net = v6;
  v6_other_net[7] = 3;
  const Case cases[] = {
      {"IPv4", {192, 0, 2, 17}, "192.0.2.0/24", "192.0.2.17"},
      {"IPv4, another host of the /24", {192, 0, 2, 250}, "192.0.2.0/24", "192.0.2.250"},
      {"IPv4, the next /24", {192, 0, 3, 17}, "192.0.3.0/24", "192.0.3.17"},
      {"IPv4 mapped into IPv6", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "192.0.2.0/24", "192.0.2.1"},
      {"IPv6", v6, "20010db800010002::/64", "20010db800010002::/64"},
      {"IPv6, another host of the /64", v6_other_host, "20010db800010002::/64", "20010db800010002::/64"},
      {"IPv6, the next /64", v6_other_net, "20010db800010003::/64", "20010db800010003::/64"},
      {"no address", {}, "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(address_group(c.address), c.group);
    EXPECT_EQ(address_group(c.address, AddressGrouping::Connections), c.connections);
  }
}

TEST(BodyBudgetTest, APublicBodyMustArriveAtAPace) {
  ServerLimits limits;
  ServerLimits short_body = limits;
  short_body.request_body = 2s;
  struct Case {
    const char* name;
    const ServerLimits& limits;
    std::uint64_t length;
    std::chrono::milliseconds time;
  };
  const Case cases[] = {
      {"an empty body", limits, 0, 10'000ms},
      {"a small enrollment", limits, 1024, 10'015ms},
      {"a body at the public limit", limits, 64 * 1024, 11'000ms},
      {"an announcement beyond the limit counts as the limit", limits, 1'000'000'000, 11'000ms},
      {"no body time is longer than request_body", short_body, 1024, 2'000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(public_body_time(c.limits, c.length), c.time);
  }
}

}  // namespace
}  // namespace tarnex_controller::net
