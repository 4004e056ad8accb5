// Noise handshake messages from the peer: the responder fed an arbitrary
// first and third message, the initiator an arbitrary second one, and the
// handshake payload decoder.
#include <cstddef>
#include <cstdint>

#include "libp2p/net/noise.h"
#include "libp2p/net/noise_handshake.h"

using namespace libp2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView in(data, size);
  (void)DecodeNoisePayload(in);
  if (size < 1) return 0;
  size_t split = std::min<size_t>(data[0] * 4, size - 1);
  BytesView first = in.subspan(1, split), third = in.subspan(1 + split);

  auto responder = noise::XXHandshake::Create(false);
  if (responder && responder->ReadMessage(first).ok() && responder->WriteMessage(first).ok()) {
    (void)responder->ReadMessage(third);
  }
  auto initiator = noise::XXHandshake::Create(true);
  if (initiator && initiator->WriteMessage({}).ok()) (void)initiator->ReadMessage(in);
  return 0;
}
