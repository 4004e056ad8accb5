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
alignas(std::max_align_t) inline char expunged_tag = 0;
}  // namespace internal

template <typename K, typename V, typename Hash = std::hash<K>, typename KeyEqual = std::equal_to<K>>
class Map {
 public:
  using Value = std::shared_ptr<V>;

  Map() : read_(new ReadOnly{std::make_shared<const Table>(), false}) {}
  ~Map() { delete read_.load(std::memory_order_acquire); }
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

  struct Entry {
    explicit Entry(Value* box) : p(box) {}
    ~Entry() {
      Value* box = p.load(std::memory_order_acquire);
      if (box != nullptr && box != Expunged()) delete box;
    }
    // A heap copy of the value's shared_ptr, null (deleted) or Expunged().
    // Boxes are immutable: a change swaps in a new box and retires the old.
    std::atomic<Value*> p;
  };
  using Table = std::unordered_map<K, std::shared_ptr<Entry>, Hash, KeyEqual>;
  struct ReadOnly {
    std::shared_ptr<const Table> m;
    bool amended;  // dirty_ holds keys that m lacks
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

  static Value* Expunged() { return reinterpret_cast<Value*>(&internal::expunged_tag); }
  static bool Live(const Value* box) { return box != nullptr && box != Expunged(); }

  static bool Equal(const Value& a, const Value& b) {
    if (a == nullptr || b == nullptr) return false;
    if constexpr (std::equality_comparable<V>) {
      return *a == *b;
    } else {
      return a == b;
    }
  }

  static Value LoadEntry(Entry& e, Hazards& h) {
    Value* box = internal::Protect(h.value(), e.p);
    Value v = Live(box) ? *box : nullptr;
    internal::Clear(h.value());
    return v;
  }

  // Tries to swap `box` in unless the entry is expunged. On success returns
  // true and the previous value; the old box goes to `pending`.
  static bool TrySwap(Entry& e, Value* box, Value& previous, Pending& pending) {
    Value* p = e.p.load(std::memory_order_acquire);
    for (;;) {
      if (p == Expunged()) return false;
      if (e.p.compare_exchange_weak(p, box, std::memory_order_acq_rel, std::memory_order_acquire)) {
        // Unreachable now; readers that still hold it only read it.
        if (p != nullptr) {
          previous = *p;
          pending.Add(p);
        }
        return true;
      }
    }
  }

  // Swap under mu_ on an entry that is known not to be expunged.
  static Value SwapLocked(Entry& e, Value* box, Pending& pending) {
    Value* p = e.p.exchange(box, std::memory_order_acq_rel);
    if (p == nullptr) return nullptr;
    Value previous = *p;
    pending.Add(p);
    return previous;
  }

  static bool UnexpungeLocked(Entry& e) {
    Value* expected = Expunged();
    return e.p.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
  }

  static bool TryExpungeLocked(Entry& e) {
    Value* p = e.p.load(std::memory_order_acquire);
    while (p == nullptr) {
      if (e.p.compare_exchange_weak(p, Expunged(), std::memory_order_acq_rel, std::memory_order_acquire)) {
        return true;
      }
    }
    return p == Expunged();
  }

  // Outcome of LoadOrStore on one entry; kExpunged sends the caller to mu_.
  enum class Outcome { kLoaded, kStored, kExpunged };

  static Outcome TryLoadOrStore(Entry& e, Value& value, Hazards& h, Value& actual) {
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
      if (e.p.compare_exchange_strong(p, box, std::memory_order_acq_rel, std::memory_order_acquire)) {
        actual = value;
        return Outcome::kStored;
      }
      p = internal::Protect(h.value(), e.p);
    }
  }

  static bool TryCompareAndSwap(Entry& e, const Value& old, Value* box, Hazards& h, Pending& pending) {
    for (;;) {
      Value* p = internal::Protect(h.value(), e.p);
      if (!Live(p) || !Equal(*p, old)) return false;
      if (e.p.compare_exchange_strong(p, box, std::memory_order_acq_rel, std::memory_order_acquire)) {
        pending.Add(p);
        return true;
      }
    }
  }

  // Deletes the entry's value if `old` is null or equals it.
  static bool TryDelete(Entry& e, const Value* old, Value& previous, Hazards& h, Pending& pending) {
    for (;;) {
      Value* p = internal::Protect(h.value(), e.p);
      if (!Live(p) || (old != nullptr && !Equal(*p, *old))) return false;
      if (e.p.compare_exchange_strong(p, nullptr, std::memory_order_acq_rel, std::memory_order_acquire)) {
        previous = *p;
        pending.Add(p);
        return true;
      }
    }
  }

  // The current snapshot; only valid under mu_, which guards its replacement.
  ReadOnly* ReadLocked() const { return read_.load(std::memory_order_acquire); }

  void PublishLocked(ReadOnly* next, Pending& pending) const {
    pending.Add(read_.exchange(next, std::memory_order_seq_cst));
  }

  void PromoteLocked(Pending& pending) const {
    PublishLocked(new ReadOnly{std::shared_ptr<const Table>(std::move(dirty_)), false}, pending);
    misses_ = 0;
  }

  void MissLocked(Pending& pending) const {
    if (++misses_ < dirty_->size()) return;
    PromoteLocked(pending);
  }

  // Makes sure dirty_ exists, copying the live entries of the snapshot; the
  // deleted ones are expunged so that they need not be copied.
  void DirtyLocked() {
    if (dirty_ != nullptr) return;
    const Table& read = *ReadLocked()->m;
    dirty_ = std::make_unique<Table>(read.size());
    for (const auto& [k, e] : read) {
      if (!TryExpungeLocked(*e)) dirty_->emplace(k, e);
    }
  }

  // Adds a new key to dirty_, republishing the snapshot as amended first if
  // this is the first key it lacks.
  void AddLocked(const K& key, Value* box, Pending& pending) {
    ReadOnly* read = ReadLocked();
    if (!read->amended) {
      DirtyLocked();
      PublishLocked(new ReadOnly{read->m, true}, pending);
    }
    dirty_->insert_or_assign(key, std::make_shared<Entry>(box));
  }

  std::shared_ptr<Entry>* FindDirtyLocked(const K& key) const {
    if (dirty_ == nullptr) return nullptr;
    auto it = dirty_->find(key);
    return it == dirty_->end() ? nullptr : &it->second;
  }

  // Finds the entry for `key` under mu_ (snapshot first, then dirty_,
  // counting a miss) when the snapshot lacked it and was amended.
  std::shared_ptr<Entry> FindSlow(const K& key, bool remove, Pending& pending) const {
    const ReadOnly* read = ReadLocked();
    if (auto it = read->m->find(key); it != read->m->end()) return it->second;
    if (!read->amended) return nullptr;
    std::shared_ptr<Entry> e;
    if (auto it = dirty_->find(key); it != dirty_->end()) {
      e = it->second;
      if (remove) dirty_->erase(it);
    }
    MissLocked(pending);
    return e;
  }

  mutable std::mutex mu_;
  mutable std::atomic<ReadOnly*> read_;
  mutable std::unique_ptr<Table> dirty_;  // null when absent
  mutable size_t misses_ = 0;
};

template <typename K, typename V, typename H, typename E>
typename Map<K, V, H, E>::Value Map<K, V, H, E>::Load(const K& key) const {
  Pending pending;
  Hazards h;
  const ReadOnly* read = internal::Protect(h.snapshot(), read_);
  if (auto it = read->m->find(key); it != read->m->end()) return LoadEntry(*it->second, h);
  if (!read->amended) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<Entry> e = FindSlow(key, false, pending);
  return e ? LoadEntry(*e, h) : nullptr;
}

template <typename K, typename V, typename H, typename E>
typename Map<K, V, H, E>::Value Map<K, V, H, E>::Swap(const K& key, Value value) {
  assert(value != nullptr);
  Pending pending;
  Hazards h;
  auto box = std::make_unique<Value>(std::move(value));
  Value previous;
  const ReadOnly* read = internal::Protect(h.snapshot(), read_);
  if (auto it = read->m->find(key); it != read->m->end()) {
    if (TrySwap(*it->second, box.get(), previous, pending)) {
      box.release();
      return previous;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  read = ReadLocked();
  if (auto it = read->m->find(key); it != read->m->end()) {
    if (UnexpungeLocked(*it->second)) dirty_->emplace(key, it->second);
    previous = SwapLocked(*it->second, box.release(), pending);
  } else if (std::shared_ptr<Entry>* d = FindDirtyLocked(key)) {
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
  const ReadOnly* read = internal::Protect(h.snapshot(), read_);
  if (auto it = read->m->find(key); it != read->m->end()) {
    Outcome o = TryLoadOrStore(*it->second, value, h, actual);
    if (o != Outcome::kExpunged) return {actual, o == Outcome::kLoaded};
  }
  std::lock_guard<std::mutex> lock(mu_);
  read = ReadLocked();
  Outcome o = Outcome::kStored;
  if (auto it = read->m->find(key); it != read->m->end()) {
    if (UnexpungeLocked(*it->second)) dirty_->emplace(key, it->second);
    o = TryLoadOrStore(*it->second, value, h, actual);
  } else if (std::shared_ptr<Entry>* d = FindDirtyLocked(key)) {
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
  const ReadOnly* read = internal::Protect(h.snapshot(), read_);
  if (auto it = read->m->find(key); it != read->m->end()) {
    TryDelete(*it->second, nullptr, previous, h, pending);
    return previous;
  }
  if (!read->amended) return nullptr;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
  const ReadOnly* read = internal::Protect(h.snapshot(), read_);
  if (auto it = read->m->find(key); it != read->m->end()) {
    swapped = TryCompareAndSwap(*it->second, old, box.get(), h, pending);
  } else if (read->amended) {
    std::lock_guard<std::mutex> lock(mu_);
    if (std::shared_ptr<Entry> e = FindSlow(key, false, pending)) {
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
  const ReadOnly* read = internal::Protect(h.snapshot(), read_);
  if (auto it = read->m->find(key); it != read->m->end()) {
    return TryDelete(*it->second, &old, previous, h, pending);
  }
  if (!read->amended) return false;
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lock(mu_);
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
    const ReadOnly* read = internal::Protect(h.snapshot(), read_);
    table = read->m;
    if (read->amended) {
      std::lock_guard<std::mutex> lock(mu_);
      read = ReadLocked();
      if (read->amended) PromoteLocked(pending);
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
