// The Windows TUN device: a Wintun adapter and its packet session, with
// addresses and routes through the IP helper API.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/device/device.h"

namespace divi::platform {

// Creates a Wintun adapter named `name` (a new adapter GUID each time),
// starts its packet session and fixes the interface MTU at `mtu` (1420 when
// mtu <= 0). The adapter is removed when the device is closed.
Result<std::unique_ptr<core::device::Device>> CreateWindowsTUN(std::string_view name, int mtu);

}  // namespace divi::platform
