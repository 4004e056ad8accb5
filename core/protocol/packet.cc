#include "core/protocol/packet.h"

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
  // Reserve a place first so the ring never holds more than capacity_.
  if (count_.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
    count_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }
  size_t pos = push_pos_.load(std::memory_order_relaxed);
  for (;;) {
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
      // Cannot happen while count_ bounds the ring below its size.
      count_.fetch_sub(1, std::memory_order_acq_rel);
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
        count_.fetch_sub(1, std::memory_order_acq_rel);
        return p;
      }
    } else if (diff < 0) {
      return nullptr;
    } else {
      pos = pop_pos_.load(std::memory_order_relaxed);
    }
  }
}

size_t PacketQueue::size() const { return count_.load(std::memory_order_relaxed); }

}  // namespace divi::core::protocol
