// Safe reclamation for the lock-free read paths of Map.
//
// Readers publish the pointer they are about to dereference in a per-thread
// hazard slot; writers hand replaced objects to Retire, which frees them only
// once no slot names them. Unlike reference counting, a read touches only the
// reader's own cache line, so readers of the same key never contend.
#pragma once

#include <atomic>

namespace divi::core::xmap::internal {

// Slots a thread may hold at once: one for a map snapshot, one for a value.
inline constexpr int kHazardSlots = 2;

struct alignas(64) HazardRecord {
  std::atomic<const void*> slot[kHazardSlots];
  std::atomic<bool> active{false};
  HazardRecord* next = nullptr;  // fixed once the record is published
};

// The calling thread's record (acquired on first use, released when the
// thread exits).
HazardRecord& LocalHazards();

// Set once, before the first record is handed out, when the reclaimer can
// make every running thread of the process execute a full memory barrier
// (membarrier). Readers then publish a hazard with a plain store and the
// rare reclamation scan pays for the ordering instead of every read.
extern std::atomic<bool> light_readers;

// Frees `object` with `deleter` once no hazard slot names it. The deleter may
// itself retire further objects.
void Retire(void* object, void (*deleter)(void*));

// Loads `src` and publishes the result in `slot` so that it stays valid until
// the slot is cleared. Null and sentinel values are published harmlessly.
template <typename T>
T* Protect(std::atomic<const void*>& slot, const std::atomic<T*>& src) {
  T* p = src.load(std::memory_order_acquire);
  if (light_readers.load(std::memory_order_relaxed)) {
    for (;;) {
      slot.store(p, std::memory_order_relaxed);
      // Only the compiler must keep the store before the load; the
      // reclaimer's process-wide barrier orders them for the processor.
      std::atomic_signal_fence(std::memory_order_seq_cst);
      T* again = src.load(std::memory_order_acquire);
      if (again == p) return p;
      p = again;
    }
  }
  for (;;) {
    slot.store(p, std::memory_order_seq_cst);
    T* again = src.load(std::memory_order_seq_cst);
    if (again == p) return p;
    p = again;
  }
}

// Clears a slot; the release store orders every read of the protected object
// before a reclaimer that sees the slot empty.
inline void Clear(std::atomic<const void*>& slot) { slot.store(nullptr, std::memory_order_release); }

}  // namespace divi::core::xmap::internal
