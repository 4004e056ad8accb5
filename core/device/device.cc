/*
 * Picks the TUN implementation for the target system at compile time; on any other system,
 * creating the device fails with an error.
 */
#include "core/device/device.h"

#if defined(__linux__)
#include "platform/linux/tun/tun.h"
#elif defined(_WIN32)
#include "platform/windows/tun/tun.h"
#endif

namespace divi::core::device {

Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu) {
#if defined(__linux__)
  return platform::CreateLinuxTUN(name, mtu);
#elif defined(_WIN32)
  return platform::CreateWindowsTUN(name, mtu);
#else
  return Error("no TUN device on this operating system");
#endif
}

}  // namespace divi::core::device
