// Requests and responses from untrusted peers.
#include <cstddef>
#include <cstdint>

#include "libp2p/autonat/autonat.h"
#include "libp2p/net/public_addr.h"

// Feeds every input to both the request parser and the response parser. Whatever parses is encoded
// again, and each parsed request address also goes through the public-address check, so parsing,
// filtering and encoding all see arbitrary bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  libp2p::BytesView bytes(data, size);
  if (auto req = libp2p::autonat::ParseDialRequest(bytes); req.ok()) {
    for (const auto& a : req->addrs) (void)libp2p::IsPublicAddr(a);
    (void)libp2p::autonat::EncodeDialRequest(*req);
  }
  if (auto resp = libp2p::autonat::ParseDialResponse(bytes); resp.ok()) {
    (void)libp2p::autonat::EncodeDialResponse(*resp);
  }
  return 0;
}
