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

void ChurnFromManyThreads(bool owned);

// Taken on one set of threads and returned on another, as on the packet path;
// an element must never be handed to two holders at once.
TEST(PoolTest, ConcurrentGetPutNeverSharesAnElement) {
  for (bool owned : {false, true}) {
    SCOPED_TRACE(owned ? "one thread owns the pool" : "no owner");
    ChurnFromManyThreads(owned);
  }
}

// The owner gets back what it returned last; other threads neither take from
// nor add to its stack, and nothing is lost between the two.
TEST(PoolTest, OwnerReusesWhatItReturnedLast) {
  {
    Pool<Counted> pool([] { return std::make_unique<Counted>(); }, 4);
    pool.SetOwner(std::this_thread::get_id());
    auto a = pool.Get(), b = pool.Get(), c = pool.Get();
    Counted* pa = a.get();
    Counted* pb = b.get();
    Counted* pc = c.get();
    pool.Put(std::move(a));
    pool.Put(std::move(b));
    pool.Put(std::move(c));
    Counted* other = nullptr;
    std::thread([&] {
      auto o = pool.Get();  // the ring is empty: a new element, not one of the owner's
      other = o.get();
      EXPECT_NE(other, pa);
      EXPECT_NE(other, pb);
      EXPECT_NE(other, pc);
      pool.Put(std::move(o));  // into the ring
    }).join();
    EXPECT_EQ(pool.Get().release(), pc);
    EXPECT_EQ(pool.Get().release(), pb);
    EXPECT_EQ(pool.Get().release(), pa);
    EXPECT_EQ(pool.Get().release(), other);  // the stack is empty: from the ring
    EXPECT_EQ(Counted::live.load(), 4);
    for (Counted* p : {pa, pb, pc, other}) pool.Put(std::unique_ptr<Counted>(p));
    EXPECT_EQ(Counted::live.load(), 4);
  }
  EXPECT_EQ(Counted::live.load(), 0);
}

void ChurnFromManyThreads(bool owned) {
  struct Item {
    std::atomic<bool> held{false};
  };
  Pool<Item> pool([] { return std::make_unique<Item>(); }, 64);
  if (owned) pool.SetOwner(std::this_thread::get_id());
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
  for (int t = 0; t < 3; ++t) ts.emplace_back(churn);
  churn();  // this thread too: the owner, when there is one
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
