/*
 * Tests for Map, whose values are handed out as shared_ptrs. The single-threaded tests drive a key
 * through distinct internal states (only in the dirty table, in the snapshot, deleted, expunged)
 * and check each operation's result there. MapTestPeer takes the map's mutex and reads the
 * published snapshot, so a test can see exactly when misses move the dirty table into it. Contents
 * gathers what Range visits. The last two tests run many threads at once and are meant for
 * ThreadSanitizer.
 */
#include "core/pkgs/xmap/map.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace divi::core::xmap {

// Looks inside the published snapshot to tell a lock-free hit from one that
// went through the dirty table.
class MapTestPeer {
 public:
  // Templated on the map and key types, so one peer serves every Map instantiation used below.
  template <typename M, typename K>
  static bool InSnapshot(const M& m, const K& key) {
    std::lock_guard<std::mutex> lock(m.mu);
    // Only the published table is consulted, so true means a Load can find the key without going
    // to the dirty table.
    return m.ReadLocked()->m->count(key) == 1;
  }
  template <typename M>
  static bool Amended(const M& m) {
    std::lock_guard<std::mutex> lock(m.mu);
    // True while the dirty table holds keys the snapshot lacks. It holds right after Stores into
    // an empty map and is cleared by a promotion.
    return m.ReadLocked()->amended;
  }
};

namespace {

using StrMap = Map<std::string, std::string>;

std::shared_ptr<std::string> S(std::string s) { return std::make_shared<std::string>(std::move(s)); }

// Range must report each key once even when it spans snapshot and dirty entries. A repeated key
// makes emplace return false and fails the test.
std::map<std::string, std::string> Contents(StrMap& m) {
  std::map<std::string, std::string> out;
  m.Range([&](const std::string& k, const std::shared_ptr<std::string>& v) {
    EXPECT_TRUE(out.emplace(k, *v).second) << "key visited twice: " << k;
    return true;
  });
  return out;
}

TEST(MapTest, KeyStoredByAnotherThreadIsFoundAndPromotedAfterEnoughMisses) {
  StrMap m;
  std::thread([&] {
    m.Store("a", S("1"));
    m.Store("b", S("2"));
    m.Store("c", S("3"));
  }).join();

  EXPECT_TRUE(MapTestPeer::Amended(m));
  EXPECT_FALSE(MapTestPeer::InSnapshot(m, std::string("a")));
  // Three keys in the dirty table: the third miss promotes it.
  for (int i = 0; i < 3; ++i) {
    // For i = 0, 1, 2 the key is still absent before the Load. The Load at i = 2 is the third
    // miss, matching the dirty table's three keys, so the whole table is promoted: "c" appears too
    // and amended clears.
    EXPECT_FALSE(MapTestPeer::InSnapshot(m, std::string("a"))) << "promoted after " << i << " misses";
    auto v = m.Load("a");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "1");
  }
  EXPECT_TRUE(MapTestPeer::InSnapshot(m, std::string("a")));
  EXPECT_TRUE(MapTestPeer::InSnapshot(m, std::string("c")));
  EXPECT_FALSE(MapTestPeer::Amended(m));
}

TEST(MapTest, LoadOfAbsentKeyIsNull) {
  StrMap m;
  EXPECT_EQ(m.Load("x"), nullptr);
  m.Store("y", S("1"));
  // A Store of another key must not make an absent key visible.
  EXPECT_EQ(m.Load("x"), nullptr);
}

TEST(MapTest, DeleteThenStoreMakesKeyVisibleAgain) {
  // Each case leaves "k" deleted in a different internal state before the
  // new Store: only in the dirty table, deleted in the snapshot, and expunged
  // (deleted, then another key forced a rebuild of the dirty table).
  struct Case {
    const char* name;
    bool promote_before_delete;
    bool add_other_after_delete;
  };
  for (const Case& c : std::vector<Case>{
           {"dirty only", false, false}, {"deleted in snapshot", true, false}, {"expunged", true, true}}) {
    SCOPED_TRACE(c.name);
    StrMap m;
    m.Store("k", S("old"));
    // Contents calls Range, which promotes "k" into the snapshot, so the Delete below acts on a
    // snapshot entry.
    if (c.promote_before_delete) Contents(m);  // Range promotes
    m.Delete("k");
    EXPECT_EQ(m.Load("k"), nullptr);
    // After "k" was promoted and deleted, storing a new key rebuilds the dirty table, and the
    // deleted "k" is left out of it.
    if (c.add_other_after_delete) m.Store("other", S("o"));
    EXPECT_EQ(Contents(m).count("k"), 0u);

    m.Store("k", S("new"));
    auto v = m.Load("k");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, "new");
    EXPECT_EQ(Contents(m).at("k"), "new");
    // After a promotion the key must still be there (it went back into dirty).
    m.Store("z", S("z"));
    EXPECT_EQ(Contents(m).at("k"), "new");
  }
}

TEST(MapTest, RangeNeverShowsDeletedKeys) {
  StrMap m;
  for (int i = 0; i < 20; ++i) m.Store(std::to_string(i), S(std::to_string(i)));
  Contents(m);
  for (int i = 0; i < 20; i += 2) m.Delete(std::to_string(i));
  m.Store("new", S("n"));  // rebuilds dirty, expunging the deleted entries
  m.Delete("1");           // deleted in both tables
  auto got = Contents(m);
  for (int i = 0; i < 20; ++i) {
    // Even keys were deleted before the rebuild and "1" after it. The live keys are 3, 5, …, 19,
    // which is nine keys, plus "new", giving the ten checked below.
    bool live = i % 2 == 1 && i != 1;
    EXPECT_EQ(got.count(std::to_string(i)), live ? 1u : 0u) << i;
  }
  EXPECT_EQ(got.count("new"), 1u);
  EXPECT_EQ(got.size(), 10u);
}

TEST(MapTest, RangeStopsWhenVisitorReturnsFalse) {
  StrMap m;
  for (int i = 0; i < 10; ++i) m.Store(std::to_string(i), S("v"));
  int visits = 0;
  // Visits 1 and 2 return true, and visit 3 returns false, so Range stops after exactly three
  // calls.
  m.Range([&](const std::string&, const std::shared_ptr<std::string>&) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
}

TEST(MapTest, RangeVisitorMayChangeTheMap) {
  StrMap m;
  for (int i = 0; i < 10; ++i) m.Store(std::to_string(i), S("v"));
  // The visitor changes the map during Range. If Range also visited the newly stored "0x", the
  // visitor would delete it, so the count of 1 below also shows that keys added mid-Range are not
  // visited.
  m.Range([&](const std::string& k, const std::shared_ptr<std::string>&) {
    m.Delete(k);
    m.Store(k + "x", S("w"));
    return true;
  });
  auto got = Contents(m);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(got.count(std::to_string(i)), 0u);
    EXPECT_EQ(got.count(std::to_string(i) + "x"), 1u);
  }
}

TEST(MapTest, LoadOrStoreKeepsPresentValue) {
  // Present in the dirty table only, and in the snapshot.
  for (bool promote : {false, true}) {
    SCOPED_TRACE(promote);
    StrMap m;
    m.Store("k", S("first"));
    if (promote) Contents(m);
    // The present value wins and the offered "second" is discarded. This holds whether the key
    // sits in the dirty table or the snapshot.
    auto [v, loaded] = m.LoadOrStore("k", S("second"));
    EXPECT_TRUE(loaded);
    EXPECT_EQ(*v, "first");
    EXPECT_EQ(*m.Load("k"), "first");

    auto [v2, loaded2] = m.LoadOrStore("fresh", S("third"));
    EXPECT_FALSE(loaded2);
    EXPECT_EQ(*v2, "third");
    EXPECT_EQ(*m.Load("fresh"), "third");
  }
}

TEST(MapTest, LoadOrStoreRevivesDeletedKey) {
  StrMap m;
  m.Store("k", S("a"));
  Contents(m);
  m.Delete("k");
  // A key deleted from the snapshot counts as absent, so the new value is stored and loaded is
  // false.
  auto [v, loaded] = m.LoadOrStore("k", S("b"));
  EXPECT_FALSE(loaded);
  EXPECT_EQ(*v, "b");
  EXPECT_EQ(*m.Load("k"), "b");
}

TEST(MapTest, SwapAndLoadAndDeleteReturnPrevious) {
  StrMap m;
  // Swap on an absent key stores the value and returns null as the previous one.
  EXPECT_EQ(m.Swap("k", S("a")), nullptr);
  auto prev = m.Swap("k", S("b"));
  ASSERT_NE(prev, nullptr);
  EXPECT_EQ(*prev, "a");
  auto gone = m.LoadAndDelete("k");
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(*gone, "b");
  // The key is already gone, so there is nothing to return.
  EXPECT_EQ(m.LoadAndDelete("k"), nullptr);
  EXPECT_EQ(m.Load("k"), nullptr);
}

TEST(MapTest, CompareAndSwapWithStaleOldChangesNothing) {
  for (bool promote : {false, true}) {
    SCOPED_TRACE(promote);
    StrMap m;
    m.Store("k", S("a"));
    if (promote) Contents(m);
    // S("stale") differs from "a" by value. The swap fails and the stored value stays.
    EXPECT_FALSE(m.CompareAndSwap("k", S("stale"), S("x")));
    EXPECT_EQ(*m.Load("k"), "a");
    EXPECT_FALSE(m.CompareAndSwap("absent", S("a"), S("x")));
    EXPECT_EQ(m.Load("absent"), nullptr);
    // Equal by value, not by identity.
    EXPECT_TRUE(m.CompareAndSwap("k", S("a"), S("b")));
    EXPECT_EQ(*m.Load("k"), "b");
  }
}

TEST(MapTest, CompareAndDeleteOnlyOnEqualValue) {
  StrMap m;
  m.Store("k", S("a"));
  EXPECT_FALSE(m.CompareAndDelete("k", S("b")));
  EXPECT_EQ(*m.Load("k"), "a");
  EXPECT_TRUE(m.CompareAndDelete("k", S("a")));
  EXPECT_EQ(m.Load("k"), nullptr);
  EXPECT_FALSE(m.CompareAndDelete("k", S("a")));
}

struct Session {};  // no operator==: compared by identity

TEST(MapTest, ValuesWithoutEqualityCompareByIdentity) {
  Map<int, Session> m;
  auto s1 = std::make_shared<Session>();
  m.Store(1, s1);
  // Session has no operator==, so fresh objects never match s1. Only the same pointer does.
  EXPECT_FALSE(m.CompareAndSwap(1, std::make_shared<Session>(), std::make_shared<Session>()));
  auto s2 = std::make_shared<Session>();
  EXPECT_TRUE(m.CompareAndSwap(1, s1, s2));
  EXPECT_EQ(m.Load(1), s2);
  EXPECT_TRUE(m.CompareAndDelete(1, s2));
}

struct Counted {
  // Counts live instances, so the test can show that replaced and deleted values are destroyed.
  static inline std::atomic<int> live{0};
  int v;
  explicit Counted(int x) : v(x) { ++live; }
  ~Counted() { --live; }
};

TEST(MapTest, ReplacedValuesAreFreedAndLoadedOnesKeptAlive) {
  std::shared_ptr<Counted> held;
  std::thread([&] {
    Map<int, Counted> m;
    for (int i = 0; i < 1000; ++i) {
      m.Store(i % 7, std::make_shared<Counted>(i));
      if (i % 3 == 0) m.Delete(i % 5);
    }
    held = m.Load(0);
    m.Delete(0);
  }).join();  // the thread's exit frees what it retired
  ASSERT_NE(held, nullptr);
  // Key 0 is last stored at i = 994 (7 × 142). Deletes of key 0 need i divisible by 15; the last
  // such i is 990, which comes before 994. The value held is therefore 994.
  EXPECT_EQ(held->v, 994);
  // Only the held value is still alive after the worker thread exits.
  EXPECT_EQ(Counted::live.load(), 1);
  held.reset();
  EXPECT_EQ(Counted::live.load(), 0);
}

// Writers own disjoint keys and check their own values while readers load
// shared keys that writers keep overwriting: run under ThreadSanitizer.
TEST(MapTest, ConcurrentMixedOperations) {
  Map<int, int> m;
  constexpr int kShared = 8;
  for (int k = 0; k < kShared; ++k) m.Store(k, std::make_shared<int>(0));
  constexpr int kWriters = 3;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Writer w owns keys 1000(w+1) to 1000(w+1)+49. These never overlap other writers or the
      // shared keys 0 to 7.
      int base = 1000 * (w + 1);
      for (int i = 0; i < kRounds; ++i) {
        int key = base + i % 50;
        switch (i % 5) {
          case 0:
            m.Store(key, std::make_shared<int>(i));
            break;
          case 1:
            m.LoadOrStore(key, std::make_shared<int>(i));
            break;
          case 2:
            m.Swap(key, std::make_shared<int>(i));
            break;
          case 3:
            m.Delete(key);
            break;
          case 4: {
            auto v = m.Load(key);
            // Only this writer touches the key, so a successful CompareAndSwap must be seen at
            // once by its own Load.
            if (v && m.CompareAndSwap(key, v, std::make_shared<int>(-*v))) {
              auto now = m.Load(key);
              if (!now || *now != -*v) errors++;
            }
            break;
          }
        }
        // Shared keys only ever get values in [0, kRounds) and are never deleted. Readers treat
        // null or anything outside that range as an error.
        m.Store(i % kShared, std::make_shared<int>(i));
      }
    });
  }
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int k = 0; k < kShared; ++k) {
          auto v = m.Load(k);
          if (!v || *v < 0 || *v >= kRounds) errors++;
        }
        m.Range([&](const int&, const std::shared_ptr<int>& v) { return v != nullptr; });
      }
    });
  }
  // Writers are joined before stop is set, so readers keep checking for as long as writes happen.
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  stop = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(errors.load(), 0);
  for (int k = 0; k < kShared; ++k) EXPECT_NE(m.Load(k), nullptr);
}

// Every thread races to LoadOrStore the same fresh keys while others promote
// the dirty table through Range: each key must be stored exactly once and
// every thread must see that one value.
TEST(MapTest, ConcurrentLoadOrStoreStoresEachKeyOnce) {
  Map<int, int> m;
  constexpr int kThreads = 4;
  constexpr int kKeys = 500;
  std::atomic<int> stored{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        // Across all threads, loaded is false exactly once per key, so stored must end at kKeys.
        auto [v, loaded] = m.LoadOrStore(k, std::make_shared<int>(t));
        if (!loaded) stored++;
        auto again = m.Load(k);
        // The check compares pointers: every thread must see the very object that won, not merely
        // an equal value.
        if (!again || again != v) errors++;
        // Each thread calls Range at 10 of the 500 keys, promoting the dirty table while other
        // threads are still inserting.
        if (k % 50 == t) m.Range([](const int&, const std::shared_ptr<int>&) { return true; });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored.load(), kKeys);
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace divi::core::xmap
