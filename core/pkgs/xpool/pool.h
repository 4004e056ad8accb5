// Pool: a typed free list for records that the packet path takes and returns
// once per packet, often on different threads (taken by a reader, returned by
// a writer).
//
// The free list is a bounded lock-free ring (Vyukov's MPMC queue): Get and
// Put are one compare-and-swap each and never block. An empty ring makes Get
// build a new element; a full ring makes Put drop the element, which bounds
// the memory an idle pool holds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace divi::core::xpool {

namespace internal {

// The free list itself: a ring of idle elements and the constructor used
// when it is empty. A cell's seq says whose turn it is: equal to a
// producer's position when the cell is free for it, one more when it holds an
// item for the consumer at that position.
template <typename T>
class FreeList {
 public:
  using New = std::function<std::unique_ptr<T>()>;

  FreeList(New make, size_t capacity);
  ~FreeList();

  bool Push(T* item);
  T* Pop();
  std::unique_ptr<T> Make() const { return make_(); }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T* item;
  };

  New make_;
  size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  // Producers and consumers each own a cache line.
  alignas(64) std::atomic<size_t> push_pos_{0};
  alignas(64) std::atomic<size_t> pop_pos_{0};
};

}  // namespace internal

template <typename T>
class Pool {
 public:
  using New = typename internal::FreeList<T>::New;

  static constexpr size_t kDefaultCapacity = 1024;
  static constexpr size_t kHot = 256;

  // `make` builds a new element when the free list is empty. `capacity`, the
  // most idle elements kept in the ring, is rounded up to a power of two; an
  // owner (SetOwner) keeps up to kHot more on its stack.
  explicit Pool(
      New make = [] { return std::make_unique<T>(); }, size_t capacity = kDefaultCapacity)
      : pool(std::move(make), capacity) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  ~Pool() {
    for (T* item : hot_) delete item;
  }

  // The thread that takes and returns most elements. Its elements go through
  // a small stack first, so the one it gets is the one it returned last,
  // still in its cache, where the ring would hand out the one idle longest.
  // Set before other threads use the pool.
  void SetOwner(std::thread::id id) {
    owner_ = id;
    hot_.reserve(kHot);
  }

  // A recycled element, fields as its last user left them, or a new one.
  std::unique_ptr<T> Get() {
    if (std::this_thread::get_id() == owner_ && !hot_.empty()) {
      T* item = hot_.back();
      hot_.pop_back();
      return std::unique_ptr<T>(item);
    }
    if (T* item = pool.Pop()) return std::unique_ptr<T>(item);
    return pool.Make();
  }
  // Returns an element for reuse; it is not cleared. Null is ignored.
  void Put(std::unique_ptr<T> item) {
    if (item == nullptr) return;
    if (std::this_thread::get_id() == owner_ && hot_.size() < kHot) {
      hot_.push_back(item.release());
      return;
    }
    if (pool.Push(item.get())) item.release();
  }

 private:
  internal::FreeList<T> pool;
  std::thread::id owner_;
  std::vector<T*> hot_;  // the owner's only
};

namespace internal {

template <typename T>
FreeList<T>::FreeList(New make, size_t capacity) : make_(std::move(make)) {
  size_t n = 2;
  while (n < capacity) n <<= 1;
  mask_ = n - 1;
  cells_ = std::make_unique<Cell[]>(n);
  for (size_t i = 0; i < n; ++i) {
    cells_[i].seq.store(i, std::memory_order_relaxed);
    cells_[i].item = nullptr;
  }
}

template <typename T>
FreeList<T>::~FreeList() {
  while (T* item = Pop()) delete item;
}

template <typename T>
bool FreeList<T>::Push(T* item) {
  size_t pos = push_pos_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos & mask_];
    size_t seq = cell->seq.load(std::memory_order_acquire);
    auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
    if (diff == 0) {
      if (push_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;  // full
    } else {
      pos = push_pos_.load(std::memory_order_relaxed);
    }
  }
  cell->item = item;
  cell->seq.store(pos + 1, std::memory_order_release);
  return true;
}

template <typename T>
T* FreeList<T>::Pop() {
  size_t pos = pop_pos_.load(std::memory_order_relaxed);
  Cell* cell;
  for (;;) {
    cell = &cells_[pos & mask_];
    size_t seq = cell->seq.load(std::memory_order_acquire);
    auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
    if (diff == 0) {
      if (pop_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return nullptr;  // empty, or its producer has not finished
    } else {
      pos = pop_pos_.load(std::memory_order_relaxed);
    }
  }
  T* item = cell->item;
  cell->seq.store(pos + mask_ + 1, std::memory_order_release);
  return item;
}

}  // namespace internal
}  // namespace divi::core::xpool
