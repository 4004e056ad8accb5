// Classic STUN (RFC 3489) NAT-type discovery: binding requests with
// CHANGE-REQUEST from one fresh UDP socket, following the test I / II / III
// decision tree of the RFC's section 10.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace divi::utils {

enum class NatType {
  kUnexpectedResponse,
  kNoNat,
  kUdpBlocked,
  kFullCone,
  kSymmetric,
  kRestricted,
  kPortRestricted,
  kSymmetricUdpFirewall,
};

// "Full cone NAT", "Symmetric NAT", "Not behind a NAT", ...
const char* NatTypeName(NatType type);

struct StunAddress {
  int family = 1;  // STUN address family: 1 IPv4, 2 IPv6
  std::string ip;
  uint16_t port = 0;
};

struct StunDiscovery {
  NatType nat = NatType::kUdpBlocked;
  std::optional<StunAddress> mapped;  // from the first test; absent when UDP is blocked
};

// Retransmission of each request: waits that start at initial and double up
// to max_wait, at most `requests` sends per test (the RFC's 100 ms, 1.6 s, 9).
struct StunTiming {
  std::chrono::milliseconds initial{100};
  std::chrono::milliseconds max_wait{1600};
  int requests = 9;
};

// Runs the discovery against server ("host:port", port 3478 when absent).
// Errors: the name does not resolve, the socket fails, or the server answers
// from the wrong address ("Server error: response IP/port") or names no other
// address ("Server error: no changed address.").
Result<StunDiscovery> DiscoverNat(const std::string& server, StunTiming timing = {});

// DiscoverNat against the StunServer setting (DIVI_STUN_SERVER).
Result<StunDiscovery> DiscoverNat();

}  // namespace divi::utils
