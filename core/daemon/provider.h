// Provider servers: small HTTPS services where each node posts its address
// record and from which it fetches the records of members it wants to reach.
// Servers are tried in list order; the first good answer ends an operation.
//
// The calls block (one fresh HTTPS connection per request, certificates
// verified; DIVI_CA_FILE adds a CA) and return early once `stop` is set.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/mlog/logger.h"
#include "libp2p/crypto/addr_info.h"

namespace divi::core::daemon {

class ProviderClient {
 public:
  ProviderClient(std::vector<std::string> servers, mlog::Logger log, const std::atomic<bool>* stop = nullptr);

  // Posts `record` to "/provider/add". Any HTTP answer counts as success.
  Status Add(const libp2p::AddrInfo& record) const;
  // Fetches the record of `peer_id` (Base58) from "/provider/get"; nothing
  // when no server is configured. When every server fails, the error lists
  // each server's error on a line of its own, in list order.
  Result<std::optional<libp2p::AddrInfo>> Get(const std::string& peer_id) const;

  const std::vector<std::string>& servers() const { return servers_; }

 private:
  std::vector<std::string> servers_;
  mlog::Logger log_;
  const std::atomic<bool>* stop_;
};

// base joined with path: one slash between the base's own path and `path`;
// "failed to join URL path: ..." when base is not a URL.
Result<std::string> JoinURLPath(const std::string& base, const std::string& path,
                                const std::string& query = "");

}  // namespace divi::core::daemon
