// The Linux TUN device: /dev/net/tun for packets, rtnetlink for the link,
// its addresses and its routes.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/device/device.h"

namespace divi::platform {

// Creates the TUN interface `name` (IFF_TUN, no packet information header)
// in the calling thread's network namespace, sets its MTU (1420 when
// mtu <= 0) and leaves it down. Everything the device does later happens in
// that namespace.
Result<std::unique_ptr<core::device::Device>> CreateLinuxTUN(std::string_view name, int mtu);

}  // namespace divi::platform
