// Binary multiaddrs from peers: parsing never crashes, and whatever parses
// prints as text that parses back to the same bytes.
#include <cstdlib>

#include "libp2p/multiformats/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = libp2p::Multiaddr::FromBytes({data, size});
  if (!m.ok()) return 0;
  auto again = libp2p::Multiaddr::FromString(m->ToString());
  if (!again.ok() || *again != *m) abort();
  for (const auto& c : m->Components()) {
    if (!m->Has(c.name) || !m->ValueFor(c.name).has_value()) abort();
    if (m->Decapsulate(c.name).bytes().size() >= m->bytes().size()) abort();
  }
  return 0;
}
