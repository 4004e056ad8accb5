#include "core/pkgs/util/ip.h"

namespace divi::core::util {

xpool::Pool<IPPacket>& IPPacketPool() {
  // Never destroyed: records may be returned by threads that outlive static
  // destruction.
  static auto* pool = new xpool::Pool<IPPacket>();
  return *pool;
}

namespace {

// One spare record per thread in front of the shared pool: both packet paths
// parse and hand the record back on the same thread, so most parses touch no
// shared memory at all.
struct Spare {
  std::unique_ptr<IPPacket> record;
  ~Spare() { IPPacketPool().Put(std::move(record)); }
};
thread_local Spare spare;

IPPacketRef TakeRecord() {
  if (spare.record != nullptr) return IPPacketRef(spare.record.release());
  return IPPacketRef(IPPacketPool().Get().release());
}

}  // namespace

void IPPacketReturner::operator()(IPPacket* p) const {
  if (spare.record == nullptr) {
    spare.record.reset(p);
  } else {
    IPPacketPool().Put(std::unique_ptr<IPPacket>(p));
  }
}

const Error& ErrInvalidIPPacket() {
  static const Error* err = new Error("invalid IP packet");
  return *err;
}

Result<IPPacketRef> ParseIP(std::span<const uint8_t> packet) {
  if (packet.size() < 20) return ErrInvalidIPPacket();
  int version = packet[0] >> 4;
  if (version == 4) {
    IPPacketRef p = TakeRecord();
    p->version = 4;
    p->src.Assign4(packet.subspan<12, 4>());
    p->dst.Assign4(packet.subspan<16, 4>());
    return p;
  }
  if (version == 6 && packet.size() >= 40) {
    IPPacketRef p = TakeRecord();
    p->version = 6;
    p->src.Assign16(packet.subspan<8, 16>());
    p->dst.Assign16(packet.subspan<24, 16>());
    return p;
  }
  return ErrInvalidIPPacket();
}

}  // namespace divi::core::util
