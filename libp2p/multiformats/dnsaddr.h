// /dnsaddr resolution: "_dnsaddr.<host>" TXT records of the form
// "dnsaddr=<multiaddr>", followed recursively (a record may name another
// /dnsaddr) up to a depth limit. When the address ends in /p2p/<id>, only
// records for that peer are kept.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "libp2p/multiformats/multiaddr.h"

namespace libp2p {

struct DnsaddrOptions {
  // "host:port" list for c-ares (ares_set_servers_ports_csv format); empty
  // means the system resolver configuration.
  std::string servers;
  // For the whole resolution, all queries included.
  std::chrono::milliseconds timeout{5000};
  int max_depth = 4;
  size_t max_results = 64;
};

// Blocks for at most options.timeout; call it off the I/O threads. An
// address that does not start with /dnsaddr comes back as the only result.
// The remainder of the address after /dnsaddr/<host> (such as /p2p/<id>) is
// used as the filter and is not appended to the results. Only the first
// query can fail the call (a missing name gives no addresses, not an error);
// a failing nested name or an unparsable record just contributes nothing.
// Each address appears once. Target libp2p::dnsaddr.
divi::Result<std::vector<Multiaddr>> ResolveDnsaddr(const Multiaddr& addr,
                                                    const DnsaddrOptions& options = {});

// Whether the address starts with /dns, /dns4 or /dns6.
bool IsDnsMultiaddr(const Multiaddr& addr);

// /dns, /dns4 and /dns6: the host name's A and AAAA records (A only, AAAA
// only), each address found taking the name's place in front of the rest of
// the address. Blocks like ResolveDnsaddr; a name without such records gives
// no addresses. Any other address comes back as the only result.
divi::Result<std::vector<Multiaddr>> ResolveDns(const Multiaddr& addr, const DnsaddrOptions& options = {});

}  // namespace libp2p
