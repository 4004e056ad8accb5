/*
 * Tests PacketQueue on one thread for exact capacity, FIFO order and refusal when full, then on
 * two producers and two consumers for loss, repeats and per-producer order. Payload's off and len
 * serve only as tags here and point into no buffer.
 */
#include "core/protocol/packet.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace divi::core::protocol {
namespace {

TEST(PacketQueueTest, HoldsExactlyItsCapacityInOrder) {
  // Below, at and far below the power-of-two ring the queue rounds up to.
  for (size_t capacity : {5, 8, 2000}) {
    PacketQueue q(capacity);
    std::vector<std::unique_ptr<Payload>> items;
    // capacity + 1 records: the extra one is what the full queue must refuse.
    for (size_t i = 0; i <= capacity; ++i) {
      items.push_back(std::make_unique<Payload>());
      items.back()->len = i;
    }
    for (size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.Push(items[i].get())) << capacity << " at " << i;
    EXPECT_EQ(q.size(), capacity);
    EXPECT_FALSE(q.Push(items[capacity].get())) << capacity;
    // Round after round through the ring, with the queue kept full.
    for (size_t round = 0; round < 3 * capacity; ++round) {
      Payload* p = q.Pop();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->len, round % (capacity + 1)) << capacity;
      // Round r pops record r % (capacity + 1) and pushes record (r + capacity) % (capacity + 1).
      // With capacity 5, round 0 pops 0 and pushes 5, and round 1 pops 1 and pushes 0 again, so a
      // record is pushed only after it has left the queue.
      ASSERT_TRUE(q.Push(items[(round + capacity) % (capacity + 1)].get()));
      EXPECT_FALSE(q.Push(items[0].get()));
    }
    while (q.Pop() != nullptr) {
    }
    EXPECT_TRUE(q.empty());
  }
}

TEST(PacketQueueTest, ProducersAndConsumersOnSeveralThreadsLoseAndRepeatNothing) {
  constexpr int kProducers = 2, kConsumers = 2, kEach = 100000;
  PacketQueue q(64);  // small, so that it is full and empty all the time
  std::vector<std::unique_ptr<Payload>> items;
  for (int i = 0; i < kProducers * kEach; ++i) {
    items.push_back(std::make_unique<Payload>());
    items.back()->off = size_t(i / kEach);  // producer
    items.back()->len = size_t(i % kEach);  // its sequence number
  }
  std::vector<std::atomic<int>> seen(kProducers * kEach);
  std::atomic<int> taken{0};
  std::atomic<int> out_of_order{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProducers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        while (!q.Push(items[size_t(t * kEach + i)].get())) std::this_thread::yield();
      }
    });
  }
  for (int t = 0; t < kConsumers; ++t) {
    threads.emplace_back([&] {
      // Each consumer checks order only among the packets it popped itself: one thread's pops
      // follow queue order, so each producer's numbers must rise.
      std::vector<long> last(kProducers, -1);
      // Consumers stop once all 200000 packets are counted, whichever consumer took them.
      while (taken.load() < kProducers * kEach) {
        Payload* p = q.Pop();
        if (p == nullptr) {
          std::this_thread::yield();
          continue;
        }
        taken.fetch_add(1);
        // One producer's packets leave in the order they went in.
        if (long(p->len) <= last[p->off]) out_of_order.fetch_add(1);
        last[p->off] = long(p->len);
        seen[p->off * kEach + p->len].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(out_of_order.load(), 0);
  int missing = 0, repeated = 0;
  for (auto& s : seen) {
    missing += s.load() == 0;
    repeated += s.load() > 1;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(repeated, 0);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace
}  // namespace divi::core::protocol
