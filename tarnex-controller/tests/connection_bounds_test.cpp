// The bounds on what a peer that has shown nothing yet can hold: places in the connection table
// and room in the body budgets.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/body_budget.h"
#include "net/connection_table.h"

namespace tarnex_controller::net {
namespace {

using namespace std::chrono_literals;
using Outcome = ConnectionTable::Outcome;

// One step on the table: a connection named `name` comes from `address`, completes its head,
// or ends. For an admission, what the table decides and which connection it closes for it.
struct Step {
  enum class Op { Admit, Complete, Release } op;
  std::string name;
  std::string address = "";
  Outcome outcome = Outcome::Admitted;
  std::string displaced = "";
};

Step admit(std::string name, std::string address, Outcome outcome = Outcome::Admitted, std::string displaced = "") {
  return Step{Step::Op::Admit, std::move(name), std::move(address), outcome, std::move(displaced)};
}
Step complete(std::string name) { return Step{Step::Op::Complete, std::move(name)}; }
Step release(std::string name) { return Step{Step::Op::Release, std::move(name)}; }

TEST(ConnectionTableTest, DisplacesTheConnectionThatHasWaitedLongestWithoutAHead) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t per_address;
    std::vector<Step> steps;
    std::size_t open;
    std::size_t waiting;
  };
  const Case cases[] = {
      {"below the cap every connection is admitted", 3, 256,
       {admit("a", "x"), admit("b", "y"), admit("c", "x")}, 3, 3},
      {"at the cap the oldest waiting connection gives way", 2, 256,
       {admit("a", "x"), admit("b", "y"), admit("c", "z", Outcome::DisplacedAtCap, "a"),
        admit("d", "z", Outcome::DisplacedAtCap, "b")},
       2, 2},
      {"a connection that completed its head is passed over", 2, 256,
       {admit("a", "x"), admit("b", "y"), complete("a"), admit("c", "z", Outcome::DisplacedAtCap, "b"),
        admit("d", "z", Outcome::DisplacedAtCap, "c")},
       2, 1},
      {"an ended connection frees its place", 2, 256,
       {admit("a", "x"), admit("b", "y"), release("a"), admit("c", "z")}, 2, 2},
      {"when every connection has completed its head the new one is refused", 2, 256,
       {admit("a", "x"), admit("b", "y"), complete("a"), complete("b"), admit("c", "z", Outcome::Refused),
        release("b"), admit("d", "z")},
       2, 1},
      {"one address beyond its bound gives way itself, whatever waited longer elsewhere", 10, 2,
       {admit("a", "y"), admit("b", "x"), admit("c", "x"), admit("d", "x", Outcome::DisplacedSameAddress, "b"),
        admit("e", "y"), admit("f", "y", Outcome::DisplacedSameAddress, "a")},
       4, 4},
      {"completed connections do not count against their address", 10, 2,
       {admit("a", "x"), complete("a"), admit("b", "x"), admit("c", "x"),
        admit("d", "x", Outcome::DisplacedSameAddress, "b")},
       3, 2},
      {"a displaced connection that ends later frees no other place", 2, 256,
       {admit("a", "x"), admit("b", "x"), admit("c", "x", Outcome::DisplacedAtCap, "a"), release("a"),
        admit("d", "x", Outcome::DisplacedAtCap, "b")},
       2, 2},
      {"completing twice or after the end changes nothing", 2, 256,
       {admit("a", "x"), complete("a"), complete("a"), release("a"), complete("a"), admit("b", "x"),
        admit("c", "x")},
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(c.cap, c.per_address);
    std::map<std::string, ConnectionTable::Id> ids;
    std::vector<std::string> closed;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.name);
      if (step.op == Step::Op::Complete) {
        table.mark_completed(ids.at(step.name));
      } else if (step.op == Step::Op::Release) {
        table.release(ids.at(step.name));
      } else {
        closed.clear();
        auto admission = table.admit(step.address, [&closed, name = step.name] { closed.push_back(name); });
        EXPECT_EQ(admission.outcome, step.outcome);
        if (admission.outcome != Outcome::Refused) ids[step.name] = admission.id;
        if (admission.close_displaced) admission.close_displaced();
        EXPECT_EQ(closed, step.displaced.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{step.displaced});
      }
    }
    EXPECT_EQ(table.open(), c.open);
    EXPECT_EQ(table.waiting(), c.waiting);
  }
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

// One group per IPv4 /24 and per IPv6 /64; an IPv4 address mapped into IPv6 is that IPv4 address.
TEST(BodyBudgetTest, AddressGroupsAreTheBlocksOneSiteHolds) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes address;
    std::string group;
  };
  const Bytes v6{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0xaa, 0xbb, 0xcc, 0xdd, 0, 0, 0, 1};
  Bytes v6_other_host = v6;
  v6_other_host[15] = 9;
  v6_other_host[8] = 0x11;
  Bytes v6_other_net = v6;
  v6_other_net[7] = 3;
  const Case cases[] = {
      {"IPv4", {192, 0, 2, 17}, "192.0.2.0/24"},
      {"IPv4, another host of the /24", {192, 0, 2, 250}, "192.0.2.0/24"},
      {"IPv4, the next /24", {192, 0, 3, 17}, "192.0.3.0/24"},
      {"IPv4 mapped into IPv6", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "192.0.2.0/24"},
      {"IPv6", v6, "20010db800010002::/64"},
      {"IPv6, another host of the /64", v6_other_host, "20010db800010002::/64"},
      {"IPv6, the next /64", v6_other_net, "20010db800010003::/64"},
      {"no address", {}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(address_group(c.address), c.group);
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
