#include "core/protocol/packet.h"

#include <algorithm>

namespace divi::core::protocol {

PacketQueue::PacketQueue(size_t capacity) : capacity_(capacity) {
  size_t n = 2;
  while (n < capacity) n <<= 1;
  mask_ = n - 1;
  cells_ = std::make_unique<Cell[]>(n);
  for (size_t i = 0; i < n; ++i) {
    cells_[i].seq.store(i, std::memory_order_relaxed);
    cells_[i].item = nullptr;
  }
}

PacketQueue::~PacketQueue() {
  while (Payload* p = Pop()) delete p;
}

bool PacketQueue::Push(Payload* p) {
  // The bound is checked against the last consumer position the producers
  // saw, reloaded only when that one says full: producers and consumers then
  // share no counter that every packet would move between cores.
  size_t pos = push_pos_.load(std::memory_order_relaxed);
  size_t pop = pop_seen_.load(std::memory_order_relaxed);
  for (;;) {
    if (static_cast<intptr_t>(pos - pop) >= static_cast<intptr_t>(capacity_)) {
      pop = pop_pos_.load(std::memory_order_acquire);
      pop_seen_.store(pop, std::memory_order_relaxed);
      if (static_cast<intptr_t>(pos - pop) >= static_cast<intptr_t>(capacity_)) return false;
    }
    Cell* cell = &cells_[pos & mask_];
    size_t seq = cell->seq.load(std::memory_order_acquire);
    auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
    if (diff == 0) {
      if (push_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        cell->item = p;
        cell->seq.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (diff < 0) {
      // A consumer has taken the packet of this cell's last round but not
      // yet released the cell: full for this moment.
      return false;
    } else {
      pos = push_pos_.load(std::memory_order_relaxed);
    }
  }
}

Payload* PacketQueue::Pop() {
  size_t pos = pop_pos_.load(std::memory_order_relaxed);
  for (;;) {
    Cell* cell = &cells_[pos & mask_];
    size_t seq = cell->seq.load(std::memory_order_acquire);
    auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
    if (diff == 0) {
      if (pop_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        Payload* p = cell->item;
        cell->seq.store(pos + mask_ + 1, std::memory_order_release);
        return p;
      }
    } else if (diff < 0) {
      return nullptr;
    } else {
      pos = pop_pos_.load(std::memory_order_relaxed);
    }
  }
}

size_t PacketQueue::size() const {
  auto n = static_cast<intptr_t>(push_pos_.load(std::memory_order_relaxed) -
                                 pop_pos_.load(std::memory_order_relaxed));
  return n <= 0 ? 0 : std::min(static_cast<size_t>(n), capacity_);
}

}  // namespace divi::core::protocol
