// The little the engine reads of each packet: IP version, source and
// destination. Nothing else is checked, so options, extension headers,
// trailing bytes and bad checksums pass through untouched.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"
#include "core/pkgs/util/netip.h"
#include "core/pkgs/xpool/pool.h"

namespace divi::core::util {

class IP {
 public:
  virtual ~IP() = default;
  virtual int Version() const = 0;  // 4 or 6
  virtual Addr Src() const = 0;
  virtual Addr Dst() const = 0;
};

// Records are pooled and reused without clearing; a parse overwrites every
// field.
class IPPacket final : public IP {
 public:
  int Version() const override { return version; }
  Addr Src() const override { return src; }
  Addr Dst() const override { return dst; }

  int version = 0;
  Addr src;
  Addr dst;
};

// The process-wide pool of parse results.
xpool::Pool<IPPacket>& IPPacketPool();

// Hands a record back to the pool when its owner lets go of it.
struct IPPacketReturner {
  void operator()(IPPacket* p) const;
};
using IPPacketRef = std::unique_ptr<IPPacket, IPPacketReturner>;

// The one error of ParseIP, text "invalid IP packet".
const Error& ErrInvalidIPPacket();

// Reads version and addresses from the start of `packet`. The record returns
// to the pool when the result is dropped.
Result<IPPacketRef> ParseIP(std::span<const uint8_t> packet);

}  // namespace divi::core::util
