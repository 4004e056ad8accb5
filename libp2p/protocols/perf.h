// perf: the client names how many bytes it wants back (8 bytes, big
// endian), uploads its bytes and closes its side; the server then sends the
// bytes asked for.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "libp2p/host/host.h"

namespace libp2p {

inline constexpr std::string_view kPerfProtocol = "/perf/1.0.0";

struct PerfResult {
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
  Clock::duration upload_time{};
  Clock::duration download_time{};
};

class PerfService {
 public:
  explicit PerfService(Host& host);
  ~PerfService();
  PerfService(const PerfService&) = delete;
  PerfService& operator=(const PerfService&) = delete;

 private:
  Host& host_;
};

awaitable<divi::Result<PerfResult>> RunPerf(Host& host, const PeerId& peer, uint64_t upload, uint64_t download);

}  // namespace libp2p
