// Packets in flight between the TUN device and the members' streams, and the
// bounded queues that carry them between threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/pkgs/util/netip.h"
#include "core/pkgs/xpool/pool.h"

namespace divi::core::protocol {

// Room in front of a packet that the device write may use.
inline constexpr size_t kHeadroom = 16;
// The usual buffer: headroom plus the largest packet read from the device.
inline constexpr size_t kPacketBufferSize = 2016;

// One packet in flight. Data() is the packet; on its way to the device it sits
// kHeadroom bytes into the buffer. Records are pooled and reused without
// clearing, so every path sets what it reads; the buffer keeps its capacity,
// which makes a recycled record cost no allocation.
struct Payload {
  util::Addr Src;
  util::Addr Dst;
  std::vector<uint8_t> buf;
  size_t off = 0;
  size_t len = 0;

  std::span<uint8_t> Data() { return {buf.data() + off, len}; }
  std::span<const uint8_t> Data() const { return {buf.data() + off, len}; }
  // Whole buffer from byte 0 to the end of the packet (headroom included).
  std::span<const uint8_t> WithHeadroom() const { return {buf.data(), off + len}; }
  // Makes room for a packet of n bytes at `offset`.
  std::span<uint8_t> Prepare(size_t offset, size_t n) {
    if (buf.size() < offset + n) buf.resize(std::max(offset + n, kPacketBufferSize));
    off = offset;
    len = n;
    return Data();
  }
};

using PayloadPool = xpool::Pool<Payload>;

// The pool of the engine: records come with a buffer of the usual size.
inline PayloadPool::New MakePayload() {
  return [] {
    auto p = std::make_unique<Payload>();
    p->buf.resize(kPacketBufferSize);
    return p;
  };
}

// A bounded queue of payloads with any number of producers and consumers
// (Vyukov's ring): Push and Pop never block and never allocate.
class PacketQueue {
 public:
  explicit PacketQueue(size_t capacity);
  ~PacketQueue();
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  // False when the queue holds `capacity` packets; the caller keeps p.
  bool Push(Payload* p);
  // Null when empty.
  Payload* Pop();
  size_t capacity() const { return capacity_; }
  // Approximate number of queued packets.
  size_t size() const;
  bool empty() const { return size() == 0; }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    Payload* item;
  };
  size_t capacity_;
  size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  // Slots beyond capacity_ in the power-of-two ring stay unused.
  alignas(64) std::atomic<size_t> push_pos_{0};
  std::atomic<size_t> pop_seen_{0};  // a past pop_pos_, kept by the producers
  alignas(64) std::atomic<size_t> pop_pos_{0};
};

}  // namespace divi::core::protocol
