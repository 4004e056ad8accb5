// Which addresses could be reached from the internet. Hole punching offers
// and dials only these; AutoNAT dials back only these.
#pragma once

#include <optional>

#include <asio/ip/address.hpp>

#include "libp2p/multiformats/multiaddr.h"

namespace libp2p {

// The IP address a multiaddr starts with; nothing for /dns, /unix and the
// like.
std::optional<asio::ip::address> IpOf(const Multiaddr& addr);

// Not unspecified, loopback, multicast, private (RFC 1918, IPv6 unique and
// site local), shared (CGNAT 100.64/10), link-local or reserved (240/4).
bool IsPublicIp(const asio::ip::address& ip);

// A multiaddr that starts with a public IP address.
bool IsPublicAddr(const Multiaddr& addr);

}  // namespace libp2p
