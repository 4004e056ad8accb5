// DHT messages from untrusted peers.
#include <cstddef>
#include <cstdint>

#include "libp2p/kad/messages.h"

// Every input that parses is encoded again, so the encoder also runs on each message the parser
// accepts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto m = libp2p::kad::ParseMessage(libp2p::BytesView(data, size)); m.ok()) {
    (void)libp2p::kad::EncodeMessage(*m);
  }
  return 0;
}
