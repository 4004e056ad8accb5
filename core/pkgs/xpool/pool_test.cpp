#include "core/pkgs/xpool/pool.h"

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace divi::core::xpool {
namespace {

struct Record {
  int a = 0;
  int b = 0;
};

TEST(PoolTest, ReturnedElementComesBackWithOldFields) {
  Pool<Record> pool;
  auto r = pool.Get();
  r->a = 7;
  r->b = 9;
  Record* raw = r.get();
  pool.Put(std::move(r));
  auto again = pool.Get();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->a, 7);
  EXPECT_EQ(again->b, 9);
}

TEST(PoolTest, ConstructorRunsOnlyWhenEmpty) {
  int made = 0;
  Pool<Record> pool([&] {
    ++made;
    auto r = std::make_unique<Record>();
    r->a = 42;
    return r;
  });
  auto x = pool.Get();
  auto y = pool.Get();
  EXPECT_EQ(made, 2);
  EXPECT_EQ(x->a, 42);
  pool.Put(std::move(x));
  pool.Put(std::move(y));
  auto z = pool.Get();
  auto w = pool.Get();
  EXPECT_EQ(made, 2);
  pool.Get();
  EXPECT_EQ(made, 3);
}

struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { ++live; }
  ~Counted() { --live; }
};

TEST(PoolTest, KeepsAtMostCapacityIdleElementsAndFreesThemAll) {
  {
    Pool<Counted> pool([] { return std::make_unique<Counted>(); }, 4);
    std::vector<std::unique_ptr<Counted>> out;
    for (int i = 0; i < 10; ++i) out.push_back(pool.Get());
    EXPECT_EQ(Counted::live.load(), 10);
    for (auto& c : out) pool.Put(std::move(c));
    EXPECT_EQ(Counted::live.load(), 4);  // the rest were dropped
    pool.Put(nullptr);
    EXPECT_EQ(Counted::live.load(), 4);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

// Taken on one set of threads and returned on another, as on the packet path;
// an element must never be handed to two holders at once.
TEST(PoolTest, ConcurrentGetPutNeverSharesAnElement) {
  struct Item {
    std::atomic<bool> held{false};
  };
  Pool<Item> pool([] { return std::make_unique<Item>(); }, 64);
  std::atomic<int> errors{0};
  auto churn = [&] {
    std::vector<std::unique_ptr<Item>> mine;
    for (int i = 0; i < 20000; ++i) {
      auto it = pool.Get();
      if (it->held.exchange(true)) errors++;
      mine.push_back(std::move(it));
      if (mine.size() > static_cast<size_t>(i % 5)) {
        for (auto& m : mine) {
          m->held = false;
          pool.Put(std::move(m));
        }
        mine.clear();
      }
    }
    for (auto& m : mine) m->held = false;
  };
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) ts.emplace_back(churn);
  for (auto& t : ts) t.join();
  EXPECT_EQ(errors.load(), 0);
  // Everything kept is distinct.
  std::set<Item*> seen;
  std::vector<std::unique_ptr<Item>> drained;
  for (int i = 0; i < 64; ++i) {
    drained.push_back(pool.Get());
    EXPECT_TRUE(seen.insert(drained.back().get()).second);
  }
}

}  // namespace
}  // namespace divi::core::xpool
