#include "core/pkgs/xmap/hazard.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace divi::core::xmap::internal {
namespace {

struct Retired {
  void* object;
  void (*deleter)(void*);
};

// Scan once this many objects wait; large enough to amortise the walk over
// every record, small enough to bound the memory held by replaced snapshots.
constexpr size_t kScanThreshold = 64;

// Process-wide state. Deliberately never destroyed: threads may exit (and
// hand over their leftovers) after static destructors have run.
struct Domain {
  std::atomic<HazardRecord*> head{nullptr};
  std::mutex orphans_mu;
  std::vector<Retired> orphans;  // left by exited threads
};

Domain& TheDomain() {
  static Domain* domain = new Domain;
  return *domain;
}

long Membarrier(int cmd) { return syscall(__NR_membarrier, cmd, 0, 0); }

// Decides, once and before any hazard is published, how readers publish.
bool InitBarrier() {
#ifdef DIVI_XMAP_FULL_FENCES  // a build that tests the fallback
  bool light = false;
#else
  bool light = Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
#endif
  light_readers.store(light, std::memory_order_relaxed);
  return light;
}

HazardRecord* AcquireRecord() {
  Domain& d = TheDomain();
  for (HazardRecord* r = d.head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    bool expected = false;
    if (!r->active.load(std::memory_order_relaxed) &&
        r->active.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      return r;
    }
  }
  auto* r = new HazardRecord;
  for (auto& s : r->slot) s.store(nullptr, std::memory_order_relaxed);
  r->active.store(true, std::memory_order_relaxed);
  HazardRecord* old = d.head.load(std::memory_order_relaxed);
  do {
    r->next = old;
  } while (!d.head.compare_exchange_weak(old, r, std::memory_order_release, std::memory_order_relaxed));
  return r;
}

// Frees every object of `list` that no slot names; the rest stay in `list`.
void Reclaim(std::vector<Retired>& list) {
  // Without the barrier a reader's hazard might still sit in its store
  // buffer: keep everything rather than guess.
  if (light_readers.load(std::memory_order_relaxed) && Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0)
    return;
  std::vector<const void*> hazards;
  for (HazardRecord* r = TheDomain().head.load(std::memory_order_acquire); r != nullptr; r = r->next) {
    for (auto& s : r->slot) {
      if (const void* p = s.load(std::memory_order_seq_cst)) hazards.push_back(p);
    }
  }
  std::sort(hazards.begin(), hazards.end());
  std::vector<Retired> keep;
  std::vector<Retired> doomed;
  for (const Retired& item : list) {
    if (std::binary_search(hazards.begin(), hazards.end(), static_cast<const void*>(item.object))) {
      keep.push_back(item);
    } else {
      doomed.push_back(item);
    }
  }
  list = std::move(keep);
  // Deleters run last: they may retire more objects into the thread's list.
  for (const Retired& item : doomed) item.deleter(item.object);
}

struct ThreadState {
  HazardRecord* record = nullptr;
  std::vector<Retired> retired;
  bool reclaiming = false;

  ~ThreadState() {
    if (record != nullptr) {
      for (auto& s : record->slot) s.store(nullptr, std::memory_order_release);
    }
    reclaiming = true;
    // Deleters may retire into `retired` again, so drain until quiet.
    for (int round = 0; round < 4 && !retired.empty(); ++round) {
      std::vector<Retired> batch = std::move(retired);
      retired.clear();
      Reclaim(batch);
      retired.insert(retired.end(), batch.begin(), batch.end());
      if (!batch.empty()) break;
    }
    if (!retired.empty()) {
      Domain& d = TheDomain();
      std::lock_guard<std::mutex> lock(d.orphans_mu);
      d.orphans.insert(d.orphans.end(), retired.begin(), retired.end());
    }
    if (record != nullptr) record->active.store(false, std::memory_order_release);
  }
};

ThreadState& Local() {
  thread_local ThreadState state;
  return state;
}

}  // namespace

std::atomic<bool> light_readers{false};

HazardRecord& LocalHazards() {
  static const bool barrier_ready = InitBarrier();
  (void)barrier_ready;
  ThreadState& t = Local();
  if (t.record == nullptr) t.record = AcquireRecord();
  return *t.record;
}

void Retire(void* object, void (*deleter)(void*)) {
  ThreadState& t = Local();
  t.retired.push_back({object, deleter});
  if (t.reclaiming || t.retired.size() < kScanThreshold) return;
  t.reclaiming = true;
  std::vector<Retired> batch = std::move(t.retired);
  t.retired.clear();
  {
    Domain& d = TheDomain();
    std::lock_guard<std::mutex> lock(d.orphans_mu);
    batch.insert(batch.end(), d.orphans.begin(), d.orphans.end());
    d.orphans.clear();
  }
  Reclaim(batch);
  t.retired.insert(t.retired.end(), batch.begin(), batch.end());
  t.reclaiming = false;
}

}  // namespace divi::core::xmap::internal
