// IP prefixes as the control plane stores them: canonical CIDR text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace divi::server {

// An IPv4 network from which member addresses are handed out.
struct Ipv4Net {
  uint32_t base = 0;  // host order, host bits zero
  int bits = 0;

  uint32_t Broadcast() const { return bits == 0 ? 0xffffffffu : base | (0xffffffffu >> bits); }
  std::string ToString() const;
};

// Parses "a.b.c.d/n". Host bits must be zero so that what an operator typed is
// what the members see.
Result<Ipv4Net> ParseIpv4Net(std::string_view text);

Result<uint32_t> ParseIpv4(std::string_view text);
std::string Ipv4ToString(uint32_t addr);

// Canonical text of an IPv4 or IPv6 prefix (routed subnets); host bits must be
// zero.
Result<std::string> CanonicalPrefix(std::string_view text);

}  // namespace divi::server
