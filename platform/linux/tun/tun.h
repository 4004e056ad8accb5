// The Linux TUN device: /dev/net/tun for packets, rtnetlink for the link,
// its addresses and its routes.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/device/device.h"

namespace divi::platform {

struct LinuxTUNOptions {
  // Checksum and TCP segmentation offload (IFF_VNET_HDR, TUNSETOFFLOAD):
  // the kernel hands over TCP packets of up to 64 KiB, which Read cuts into
  // MTU-sized packets. Off, or where the kernel refuses, every read is one
  // packet as the kernel made it.
  bool offload = true;
};

// Creates the TUN interface `name` (IFF_TUN, no packet information header)
// in the calling thread's network namespace, sets its MTU (1420 when
// mtu <= 0) and leaves it down. Everything the device does later happens in
// that namespace. Read and Write deal in plain IP packets either way.
Result<std::unique_ptr<core::device::Device>> CreateLinuxTUN(std::string_view name, int mtu,
                                                             LinuxTUNOptions options = {});

}  // namespace divi::platform
