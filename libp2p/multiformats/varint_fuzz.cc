// Varint-prefixed frames: decoding never reads past the input, and a decoded
// value re-encodes to exactly the bytes it came from.
#include <cstdlib>
#include <cstring>

#include "libp2p/multiformats/varint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = libp2p::DecodeUvarint({data, size});
  if (!r.ok()) {
    if (r.error().code() < libp2p::kUvarintNeedMore || r.error().code() > libp2p::kUvarintNonMinimal) abort();
    return 0;
  }
  libp2p::Bytes out;
  libp2p::EncodeUvarint(r->first, out);
  if (out.size() != r->second || r->second > size || std::memcmp(out.data(), data, out.size()) != 0) abort();
  return 0;
}
