// Identify messages come from any peer that connects: parsing must never
// crash, and what parses must encode and parse back to the same thing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "libp2p/protocols/identify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = libp2p::ParseIdentify(libp2p::BytesView(data, size));
  if (!m) return 0;
  auto again = libp2p::ParseIdentify(libp2p::EncodeIdentify(*m));
  using Addrs = std::vector<libp2p::Multiaddr>;
  // An address list whose entries were all unknown encodes as no list.
  if (!again || again->listen_addrs.value_or(Addrs{}) != m->listen_addrs.value_or(Addrs{}) ||
      again->protocols != m->protocols || again->public_key != m->public_key ||
      again->agent_version != m->agent_version || again->observed_addr != m->observed_addr) {
    std::abort();
  }
  return 0;
}
