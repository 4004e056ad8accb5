// Datagrams from the network as STUN binding responses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/stun_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::array<uint8_t, 16> txid{};
  // Take the message's own transaction id half the time, so that parsing
  // goes past the header.
  if (size >= 20 && (data[size - 1] & 1) != 0) std::memcpy(txid.data(), data + 4, 16);
  auto r = divi::utils::stun_detail::ParseResponse(data, size, txid);
  if (r && r->mapped) (void)r->mapped->Ip();
  return 0;
}
