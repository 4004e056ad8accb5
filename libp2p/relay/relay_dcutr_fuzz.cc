// DCUtR messages from untrusted peers.
#include <cstddef>
#include <cstdint>

#include "libp2p/relay/holepunch.h"
#include "libp2p/relay/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  libp2p::BytesView bytes(data, size);
  // The input is tried as both message types. Any addresses that get through are passed to
  // IsPublicAddr and ToString, which must cope with whatever the parser accepted.
  for (auto want : {holepunch::pb::HolePunch::CONNECT, holepunch::pb::HolePunch::SYNC}) {
    if (auto addrs = libp2p::relay_msg::ParseHolePunch(bytes, want)) {
      for (const auto& a : *addrs) {
        (void)libp2p::IsPublicAddr(a);
        (void)a.ToString();
      }
    }
  }
  return 0;
}
