// Map: a concurrent map for tables that are read on every packet and changed
// rarely (route caches, stream lists).
//
// Lookups of keys already present take no lock: they read an immutable
// snapshot of the table through a hazard pointer. New keys go to a dirty table
// under a mutex; once lookups have missed the snapshot as often as the dirty
// table has keys, the dirty table becomes the next snapshot. Entries are
// shared by both tables, so overwriting a present key is a single atomic swap.
//
// Values are held as std::shared_ptr<V>: a reader keeps the value it loaded
// alive however the map changes afterwards. A present value is never null.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/pkgs/xmap/hazard.h"

namespace divi::core::xmap {

namespace internal {
// Marks an entry deleted and left out of the dirty table; one per process.
alignas(std::max_align_t) inline char expunged = 0;
}  // namespace internal

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class Map {
 public:
  using Value = std::shared_ptr<V>;

  Map() : read(new readOnly{std::make_shared<const Table>(), false}) {}
  ~Map() { delete read.load(std::memory_order_acquire); }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // The value for `key`, or null when absent.
  Value Load(const K& key) const;
  // Sets the value for `key`; `value` must not be null.
  void Store(const K& key, Value value) { Swap(key, std::move(value)); }
  // The present value and true, or stores `value` and returns it with false.
  std::pair<Value, bool> LoadOrStore(const K& key, Value value);
  // Deletes `key` and returns its value (null when absent).
  Value LoadAndDelete(const K& key);
  void Delete(const K& key) { LoadAndDelete(key); }
  // Stores `value` and returns the previous value (null when absent).
  Value Swap(const K& key, Value value);
  // Replaces the value only if the present one equals `old`; equality is V's
  // operator== where V has one, identity of the held object otherwise.
  bool CompareAndSwap(const K& key, const Value& old, Value value);
  // Deletes `key` only if its value equals `old` (as for CompareAndSwap).
  bool CompareAndDelete(const K& key, const Value& old);
  // Calls visit(key, value) for each live key until it returns false. Order
  // is undefined; each key is seen at most once; keys stored or deleted
  // during the walk may or may not be seen. visit may use the map.
  template <typename F>
  void Range(F&& visit);

 private:
  friend class MapTestPeer;

  // Every change of a published pointer (an entry's value, the snapshot) is
  // sequentially consistent: a reclaimer's scan of the hazard slots must not
  // be ordered before the change that made an object unreachable.
  struct entry {
    explicit entry(Value* box) : p(box) {}
    ~entry() {
      Value* box = p.load(std::memory_order_acquire);
      if (box != nullptr && box != Expunged()) delete box;
    }
    // A heap copy of the value's shared_ptr, null (deleted) or Expunged().
    // Boxes are immutable: a change swaps in a new box and retires the old.
    std::atomic<Value*> p;
  };
  using Table = std::unordered_map<K, std::shared_ptr<entry>, Hash, KeyEqual>;
  struct readOnly {
    std::shared_ptr<const Table> m;
    bool amended;  // dirty holds keys that m lacks
  };

  // Objects replaced during an operation. They are retired when the
  // operation ends, after the lock is released and the hazards cleared:
  // freeing one may run a value's destructor, which may use this map.
  class Pending {
   public:
    template <typename T>
    void Add(T* p) {
      assert(n_ < items_.size());
      items_[n_++] = {p, [](void* q) { delete static_cast<T*>(q); }};
    }
    ~Pending() {
      for (size_t i = 0; i < n_; ++i) internal::Retire(items_[i].first, items_[i].second);
    }

   private:
    std::array<std::pair<void*, void (*)(void*)>, 4> items_{};
    size_t n_ = 0;
  };

  class Hazards {
   public:
    Hazards() : rec_(internal::LocalHazards()) {}
    ~Hazards() {
      internal::Clear(rec_.slot[0]);
      internal::Clear(rec_.slot[1]);
    }
    std::atomic<const void*>& snapshot() { return rec_.slot[0]; }
    std::atomic<const void*>& value() { return rec_.slot[1]; }

   private:
    internal::HazardRecord& rec_;
  };

  static Value* Expunged() { return reinterpret_cast<Value*>(&internal::expunged); }
  static bool Live(const Value* box) { return box != nullptr && box != Expunged(); }

  static bool Equal(const Value& a, const Value& b) {
    if (a == nullptr || b == nullptr) return false;
    if constexpr (std::equality_comparable<V>) {
      return *a == *b;
    } else {
      return a == b;
    }
  }

  static Value LoadEntry(entry& e, Hazards& h) {
    Value* box = internal::Protect(h.value(), e.p);
    Value v = Live(box) ? *box : nullptr;
    internal::Clear(h.value());
    return v;
  }

  // Tries to swap `box` in unless the entry is expunged. On success returns
  // true and the previous value; the old box goes to `pending`.
  static bool TrySwap(entry& e, Value* box, Value& previous, Pending& pending) {
    Value* p = e.p.load(std::memory_order_acquire);
    for (;;) {
      if (p == Expunged()) return false;
      if (e.p.compare_exchange_weak(p, box)) {
        // Unreachable now; readers that still hold it only read it.
        if (p != nullptr) {
          previous = *p;
          pending.Add(p);
        }
        return true;
      }
    }
  }

  // Swap under mu on an entry that is known not to be expunged.
  static Value SwapLocked(entry& e, Value* box, Pending& pending) {
    Value* p = e.p.exchange(box);
    if (p == nullptr) return nullptr;
    Value previous = *p;
    pending.Add(p);
    return previous;
  }

  static bool UnexpungeLocked(entry& e) {
    Value* expected = Expunged();
    return e.p.compare_exchange_strong(expected, nullptr);
  }

  static bool TryExpungeLocked(entry& e) {
    Value* p = e.p.load(std::memory_order_acquire);
    while (p == nullptr) {
      if (e.p.compare_exchange_weak(p, Expunged())) {
        return true;
      }
    }
    return p == Expunged();
  }

  // Outcome of LoadOrStore on one entry; kExpunged sends the caller to mu.
  enum class Outcome { kLoaded, kStored, kExpunged };

  static Outcome TryLoadOrStore(entry& e, Value& value, Hazards& h, Value& actual) {
    Value* p = internal::Protect(h.value(), e.p);
    Value* box = nullptr;
    for (;;) {
      if (p == Expunged()) {
        delete box;
        return Outcome::kExpunged;
      }
      if (p != nullptr) {
        actual = *p;
        delete box;
        return Outcome::kLoaded;
      }
      if (box == nullptr) box = new Value(value);
      if (e.p.compare_exchange_strong(p, box)) {
        actual = value;
        return Outcome::kStored;
      }
      p = internal::Protect(h.value(), e.p);
    }
  }

  static bool TryCompareAndSwap(entry& e, const Value& old, Value* box, Hazards& h, Pending& pending) {
    for (;;) {
      Value* p = internal::Protect(h.value(), e.p);
      if (!Live(p) || !Equal(*p, old)) return false;
      if (e.p.compare_exchange_strong(p, box)) {
        pending.Add(p);
        return true;
      }
    }
  }

  // Deletes the entry's value if `old` is null or equals it.
  static bool TryDelete(entry& e, const Value* old, Value& previous, Hazards& h, Pending& pending) {
    for (;;) {
      Value* p = internal::Protect(h.value(), e.p);
      if (!Live(p) || (old != nullptr && !Equal(*p, *old))) return false;
      if (e.p.compare_exchange_strong(p, nullptr)) {
        previous = *p;
        pending.Add(p);
        return true;
      }
    }
  }

  // The current snapshot; only valid under mu, which guards its replacement.
  readOnly* ReadLocked() const { return read.load(std::memory_order_acquire); }

  void PublishLocked(readOnly* next, Pending& pending) const { pending.Add(read.exchange(next)); }

  void PromoteLocked(Pending& pending) const {
    PublishLocked(new readOnly{std::shared_ptr<const Table>(std::move(dirty)), false}, pending);
    misses = 0;
  }

  void MissLocked(Pending& pending) const {
    if (++misses < dirty->size()) return;
    PromoteLocked(pending);
  }

  // Makes sure dirty exists, copying the live entries of the snapshot; the
  // deleted ones are expunged so that they need not be copied.
  void DirtyLocked() {
    if (dirty != nullptr) return;
    const Table& current = *ReadLocked()->m;
    dirty = std::make_unique<Table>(current.size());
    for (const auto& [k, e] : current) {
      if (!TryExpungeLocked(*e)) dirty->emplace(k, e);
    }
  }

  // Adds a new key to dirty, republishing the snapshot as amended first if
  // this is the first key it lacks.
  void AddLocked(const K& key, Value* box, Pending& pending) {
    readOnly* snap = ReadLocked();
    if (!snap->amended) {
      DirtyLocked();
      PublishLocked(new readOnly{snap->m, true}, pending);
    }
    dirty->insert_or_assign(key, std::make_shared<entry>(box));
  }

  std::shared_ptr<entry>* FindDirtyLocked(const K& key) const {
    if (dirty == nullptr) return nullptr;
    auto it = dirty->find(key);
    return it == dirty->end() ? nullptr : &it->second;
  }

  // Finds the entry for `key` under mu (snapshot first, then dirty,
  // counting a miss) when the snapshot lacked it and was amended.
  std::shared_ptr<entry> FindSlow(const K& key, bool remove, Pending& pending) const {
    const readOnly* snap = ReadLocked();
    if (auto it = snap->m->find(key); it != snap->m->end()) return it->second;
    if (!snap->amended) return nullptr;
    std::shared_ptr<entry> e;
    if (auto it = dirty->find(key); it != dirty->end()) {
      e = it->second;
      if (remove) dirty->erase(it);
    }
    MissLocked(pending);
    return e;
  }

  mutable std::mutex mu;
  mutable std::atomic<readOnly*> read;
  mutable std::unique_ptr<Table> dirty;  // null when absent
  mutable size_t misses = 0;
};

template <typename K, typename V, typename H, typename E>
typename Map<K, V, H, E>::Value Map<K, V, H, E>::Load(const K& key) const {
  Pending pending;
  Hazards h;
  const readOnly* snap = internal::Protect(h.snapshot(), read);
  if (auto it = snap->m->find(key); it != snap->m->end()) return LoadEntry(*it->second, h);
  if (!snap->amended) return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  std::shared_ptr<entry> e = FindSlow(key, false, pending);
  return e ? LoadEntry(*e, h) : nullptr;
}

template <typename K, typename V, typename H, typename E>
typename Map<K, V, H, E>::Value Map<K, V, H, E>::Swap(const K& key, Value value) {
  assert(value != nullptr);
  Pending pending;
  Hazards h;
  auto box = std::make_unique<Value>(std::move(value));
  Value previous;
  const readOnly* snap = internal::Protect(h.snapshot(), read);
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    if (TrySwap(*it->second, box.get(), previous, pending)) {
      box.release();
      return previous;
    }
  }
  std::lock_guard<std::mutex> lock(mu);
  snap = ReadLocked();
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    if (UnexpungeLocked(*it->second)) dirty->emplace(key, it->second);
    previous = SwapLocked(*it->second, box.release(), pending);
  } else if (std::shared_ptr<entry>* d = FindDirtyLocked(key)) {
    previous = SwapLocked(**d, box.release(), pending);
  } else {
    AddLocked(key, box.release(), pending);
  }
  return previous;
}

template <typename K, typename V, typename H, typename E>
std::pair<typename Map<K, V, H, E>::Value, bool> Map<K, V, H, E>::LoadOrStore(const K& key, Value value) {
  assert(value != nullptr);
  Pending pending;
  Hazards h;
  Value actual;
  const readOnly* snap = internal::Protect(h.snapshot(), read);
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    Outcome o = TryLoadOrStore(*it->second, value, h, actual);
    if (o != Outcome::kExpunged) return {actual, o == Outcome::kLoaded};
  }
  std::lock_guard<std::mutex> lock(mu);
  snap = ReadLocked();
  Outcome o = Outcome::kStored;
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    if (UnexpungeLocked(*it->second)) dirty->emplace(key, it->second);
    o = TryLoadOrStore(*it->second, value, h, actual);
  } else if (std::shared_ptr<entry>* d = FindDirtyLocked(key)) {
    o = TryLoadOrStore(**d, value, h, actual);
    MissLocked(pending);
  } else {
    actual = value;
    AddLocked(key, new Value(std::move(value)), pending);
  }
  return {actual, o == Outcome::kLoaded};
}

template <typename K, typename V, typename H, typename E>
typename Map<K, V, H, E>::Value Map<K, V, H, E>::LoadAndDelete(const K& key) {
  Pending pending;
  Hazards h;
  Value previous;
  const readOnly* snap = internal::Protect(h.snapshot(), read);
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    TryDelete(*it->second, nullptr, previous, h, pending);
    return previous;
  }
  if (!snap->amended) return nullptr;
  std::shared_ptr<entry> e;
  {
    std::lock_guard<std::mutex> lock(mu);
    e = FindSlow(key, true, pending);
  }
  if (e) TryDelete(*e, nullptr, previous, h, pending);
  return previous;
}

template <typename K, typename V, typename H, typename E>
bool Map<K, V, H, E>::CompareAndSwap(const K& key, const Value& old, Value value) {
  assert(value != nullptr);
  Pending pending;
  Hazards h;
  auto box = std::make_unique<Value>(std::move(value));
  bool swapped = false;
  const readOnly* snap = internal::Protect(h.snapshot(), read);
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    swapped = TryCompareAndSwap(*it->second, old, box.get(), h, pending);
  } else if (snap->amended) {
    std::lock_guard<std::mutex> lock(mu);
    if (std::shared_ptr<entry> e = FindSlow(key, false, pending)) {
      swapped = TryCompareAndSwap(*e, old, box.get(), h, pending);
    }
  }
  if (swapped) box.release();
  return swapped;
}

template <typename K, typename V, typename H, typename E>
bool Map<K, V, H, E>::CompareAndDelete(const K& key, const Value& old) {
  Pending pending;
  Hazards h;
  Value previous;
  const readOnly* snap = internal::Protect(h.snapshot(), read);
  if (auto it = snap->m->find(key); it != snap->m->end()) {
    return TryDelete(*it->second, &old, previous, h, pending);
  }
  if (!snap->amended) return false;
  std::shared_ptr<entry> e;
  {
    std::lock_guard<std::mutex> lock(mu);
    e = FindSlow(key, false, pending);
  }
  return e && TryDelete(*e, &old, previous, h, pending);
}

template <typename K, typename V, typename H, typename E>
template <typename F>
void Map<K, V, H, E>::Range(F&& visit) {
  std::shared_ptr<const Table> table;
  {
    Pending pending;
    Hazards h;
    const readOnly* snap = internal::Protect(h.snapshot(), read);
    table = snap->m;
    if (snap->amended) {
      std::lock_guard<std::mutex> lock(mu);
      snap = ReadLocked();
      if (snap->amended) PromoteLocked(pending);
      table = ReadLocked()->m;
    }
  }
  // The walk holds the table itself, not a hazard, so that visit may use
  // this map (or any other) freely.
  for (const auto& [k, e] : *table) {
    Value v;
    {
      Hazards h;
      v = LoadEntry(*e, h);
    }
    if (v != nullptr && !visit(k, v)) break;
  }
}

}  // namespace divi::core::xmap
