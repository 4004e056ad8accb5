// Byte strings as the multiformats and the rest of the libp2p stack pass them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace libp2p {

using Bytes = std::vector<uint8_t>;
using BytesView = std::span<const uint8_t>;

inline BytesView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string_view AsString(BytesView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace libp2p
