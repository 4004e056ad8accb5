/*
 * Finds the IP address at the head of a multiaddr and decides whether it is public. IsPublicIp
 * checks IPv4 addresses against a table of prefixes using InV4. For IPv6 it rejects link-local,
 * site-local and unique-local addresses, and sends IPv4-mapped addresses back through the IPv4
 * rules.
 */
#include "libp2p/net/public_addr.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace libp2p {
namespace {

bool InV4(const asio::ip::address_v4& a, uint32_t net, int bits) {
  // bits == 0 is handled separately because shifting a 32-bit value by 32 is undefined; for
  // example, bits 12 gives mask 0xfff00000.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (a.to_uint() & mask) == (net & mask);
}

}  // namespace

std::optional<asio::ip::address> IpOf(const Multiaddr& addr) {
  for (const auto& c : addr.Components()) {
    if (c.code == multiaddr_code::kIp4 && c.value.size() == 4) {
      asio::ip::address_v4::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return asio::ip::address(asio::ip::address_v4(b));
    }
    if (c.code == multiaddr_code::kIp6 && c.value.size() == 16) {
      asio::ip::address_v6::bytes_type b;
      std::copy(c.value.begin(), c.value.end(), b.begin());
      return asio::ip::address(asio::ip::address_v6(b));
    }
    // Only the first component decides: an address that starts with anything else gives nothing,
    // even if an IP follows.
    return std::nullopt;  // only addresses that start with an IP
  }
  return std::nullopt;
}

bool IsPublicIp(const asio::ip::address& ip) {
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    auto v4 = ip.to_v4();
    constexpr std::pair<uint32_t, int> kNotPublic[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},
        {0xa9fe0000, 16}, {0xac100000, 12}, {0xc0a80000, 16}, {0xf0000000, 4},
    };
    for (auto [net, bits] : kNotPublic) {
      if (InV4(v4, net, bits)) return false;
    }
    return true;
  }
  auto v6 = ip.to_v6();
  if (v6.is_link_local() || v6.is_site_local()) return false;
  // An IPv4-mapped address is judged by the IPv4 address it embeds, so a mapped address that fails
  // the IPv4 table is not public.
  if (v6.is_v4_mapped()) return IsPublicIp(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  auto b = v6.to_bytes();
  if ((b[0] & 0xfe) == 0xfc) return false;  // unique local fc00::/7
  return true;
}

bool IsPublicAddr(const Multiaddr& addr) {
  auto ip = IpOf(addr);
  return ip && IsPublicIp(*ip);
}

}  // namespace libp2p
