// The engine's view of its TUN interface: packet I/O plus the three things the
// engine needs from the operating system beyond it — the node's VPN address on
// the interface, system routes that point into the interface, and their
// removal. One implementation per operating system lives under platform/.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/pkgs/util/netip.h"

namespace divi::core::device {

// What the interface reports about itself after creation.
enum class Event {
  kUp,         // the interface went (or is) administratively up
  kDown,       // the interface went down
  kMTUUpdate,  // the interface MTU changed
};

using EventHandler = std::function<void(Event)>;

// The outcome of a batched Read or Write: `count` packets were handled even
// when `status` carries an error (see Read).
struct BatchResult {
  size_t count = 0;
  Status status;
};

// The error text of a Read that dropped some packets of a multi-segment read;
// the packets counted are still valid and the device is still usable.
inline constexpr std::string_view kTooManySegments = "too many segments";

// The error of AddRoute/DelRoute before any AddAddress.
inline constexpr std::string_view kLocalNotValid = "local is not valid";

class Device {
 public:
  virtual ~Device() = default;

  // Puts `prefix` on the interface as a unicast address. On success it becomes
  // the local address (the next hop of later routes) and is appended to
  // Addresses(); on failure nothing is recorded.
  virtual Status AddAddress(const util::Prefix& prefix) = 0;

  // Routes `dst` (exactly as passed) into the interface with the given metric,
  // via the local address (where the system refuses its own address as a
  // gateway, as Linux does for IPv6, the route goes through the interface
  // with the local address as source). Adding the same route again replaces
  // it. Fails with kLocalNotValid before any AddAddress; a system error comes
  // back as "dst: <dst>, addr: <next hop>: <system text>".
  virtual Status AddRoute(const util::Prefix& dst, uint32_t metric) = 0;

  // Every prefix put on the interface, in call order.
  virtual std::vector<util::Prefix> Addresses() const = 0;

  // The largest number of packets one Read or Write handles.
  virtual size_t BatchSize() const = 0;

  // Ends packet I/O and removes the interface (its addresses and routes go
  // with it). A Read blocked at that moment returns an error, as does every
  // later Read or Write. Safe to call more than once.
  virtual Status Close() = 0;

  // Deletes this interface's route whose destination is exactly `dst`
  // (address and length). No such route: success, nothing changes. Routes of
  // other interfaces are never touched. Fails with kLocalNotValid before any
  // AddAddress; a deletion failure is wrapped as in AddRoute.
  virtual Status DelRoute(const util::Prefix& dst) = 0;

  // Brings the interface down / up.
  virtual Status Down() = 0;
  virtual Status Up() = 0;
  // Whether the device is usable for packet I/O.
  virtual bool State() const = 0;

  // Registers the receiver of interface events (replacing any earlier one):
  // it first gets the link's present state (kUp or kDown), then every change,
  // called from the device's own thread. An empty handler unregisters.
  virtual void Events(EventHandler handler) = 0;

  // The operating system handle of the packet device (a file descriptor on
  // Linux), or -1 where there is none.
  virtual int File() const = 0;

  virtual Result<int> MTU() const = 0;
  virtual Result<std::string> Name() const = 0;

  // Reads up to min(BatchSize(), bufs.size()) packets; packet i is placed at
  // byte `offset` of bufs[i] and its length stored in sizes[i] (sizes.size()
  // >= bufs.size()). A packet longer than the space after `offset` is cut to
  // that space. Blocks until at least one packet arrives or the device is
  // closed. An error other than kTooManySegments means the device is gone.
  // Called by one reader at a time.
  virtual BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                           size_t offset) = 0;

  // Read without the wait: with nothing queued it returns no packets and no
  // error, so a caller can wait for File() to become readable on its own
  // event loop. Devices without a pollable File() do not support it.
  virtual BatchResult ReadNow(std::span<const std::span<uint8_t>> /*bufs*/, std::span<size_t> /*sizes*/,
                              size_t /*offset*/) {
    return {0, Error("reading without waiting is not supported", ENOTSUP)};
  }

  // Writes each buffer from byte `offset` to its end as one packet. Called by
  // one writer at a time (concurrently with the reader). A device that joins
  // TCP segments may keep the last run of a batch back, to go on with the
  // next batch (Holding() then says so); the next Write or Flush puts it in.
  virtual BatchResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) = 0;

  // Whether the last Write kept packets back. Writer only.
  virtual bool Holding() const { return false; }
  // Writes what the last Write kept back. Writer only.
  virtual Status Flush() { return {}; }
};

// Creates the platform's TUN interface named `name` with the given MTU (1420
// when `mtu` <= 0). The interface starts down, without addresses.
Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu);

}  // namespace divi::core::device
