// Text multiaddrs from configuration and peers: parsing never crashes, and
// whatever parses round-trips through both forms.
#include <cstdlib>
#include <string_view>

#include "libp2p/multiformats/multiaddr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = libp2p::Multiaddr::FromString({reinterpret_cast<const char*>(data), size});
  if (!m.ok()) return 0;
  std::string text = m->ToString();
  auto again = libp2p::Multiaddr::FromString(text);
  if (!again.ok() || *again != *m || again->ToString() != text) abort();
  auto from_bytes = libp2p::Multiaddr::FromBytes(m->bytes());
  if (!from_bytes.ok() || *from_bytes != *m) abort();
  return 0;
}
