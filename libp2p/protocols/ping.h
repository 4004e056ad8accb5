// ping: 32 random bytes echoed back, timing the round trip.
#pragma once

#include <string_view>

#include "base/result.h"
#include "libp2p/host/host.h"

namespace libp2p {

inline constexpr std::string_view kPingProtocol = "/ipfs/ping/1.0.0";
inline constexpr size_t kPingSize = 32;

// Serves ping for as long as it lives.
class PingService {
 public:
  explicit PingService(Host& host);
  ~PingService();
  PingService(const PingService&) = delete;
  PingService& operator=(const PingService&) = delete;

 private:
  Host& host_;
};

// count round trips on one stream (connecting if needed); each is recorded
// in the peer store's latency average.
awaitable<divi::Result<std::vector<Clock::duration>>> Ping(Host& host, const PeerId& peer, int count = 1);

}  // namespace libp2p
