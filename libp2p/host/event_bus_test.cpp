/*
 * Tests EventBus delivery by type and in subscription order. It also covers ending a subscription
 * by Reset, by move and by scope, unsubscribing from inside a handler, and a subscription that
 * outlives its bus.
 */
#include "libp2p/host/event_bus.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace libp2p {
namespace {

struct EvtA {
  int n;
};
struct EvtB {
  std::string s;
};

TEST(EventBus, DeliversEachTypeToItsSubscribersUntilUnsubscribed) {
  EventBus bus;
  std::vector<std::string> got;
  auto a1 = bus.Subscribe<EvtA>([&](const EvtA& e) { got.push_back("a1:" + std::to_string(e.n)); });
  auto a2 = bus.Subscribe<EvtA>([&](const EvtA& e) { got.push_back("a2:" + std::to_string(e.n)); });
  auto b = bus.Subscribe<EvtB>([&](const EvtB& e) { got.push_back("b:" + e.s); });
  bus.Emit(EvtA{1});
  bus.Emit(EvtB{"x"});
  a1.Reset();
  bus.Emit(EvtA{2});
  {
    // The move hands the subscription over and leaves b empty, so b does not unsubscribe and "y"
    // is still delivered.
    auto moved = std::move(b);
    bus.Emit(EvtB{"y"});
  }
  bus.Emit(EvtB{"z"});  // the moved-to subscription ended with its scope
  EXPECT_EQ(got, (std::vector<std::string>{"a1:1", "a2:1", "b:x", "a2:2", "b:y"}));
  EXPECT_EQ(bus.SubscriberCount<EvtA>(), 1u);
}

TEST(EventBus, HandlersMayUnsubscribeWhileBeingCalledAndOutliveTheBus) {
  EventBus::Subscription outlives;
  {
    EventBus bus;
    int calls = 0;
    EventBus::Subscription self;
    self = bus.Subscribe<EvtA>([&](const EvtA&) {
      calls++;
      self.Reset();
    });
    bus.Emit(EvtA{1});
    // The handler reset its own subscription during the first emit; that emit ran on a snapshot,
    // and the second one finds no handler.
    bus.Emit(EvtA{2});
    EXPECT_EQ(calls, 1);
    outlives = bus.Subscribe<EvtA>([](const EvtA&) {});
  }
  // The bus's shared State died with it, so the weak pointer has expired and the subscription
  // tests false.
  EXPECT_FALSE(outlives);
  outlives.Reset();  // must not touch the destroyed bus
}

}  // namespace
}  // namespace libp2p
