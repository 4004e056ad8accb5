// Provider records: which peers said they can provide a key, until when.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <vector>

#include "libp2p/crypto/addr_info.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p::kad {

class ProviderStore {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFunction = std::function<TimePoint()>;

  // Bounded: at most max_keys keys and max_per_key providers per key (the
  // record expiring first makes room).
  ProviderStore(std::chrono::seconds ttl, size_t max_keys, size_t max_per_key, NowFunction now = {});

  // Adds or refreshes the provider's record for key.
  void Add(const Bytes& key, const AddrInfo& provider);
  // Unexpired providers of key, latest first.
  std::vector<AddrInfo> Get(const Bytes& key);
  // Drops expired records; returns how many.
  size_t Collect();
  size_t keys() const { return records_.size(); }

 private:
  struct Record {
    AddrInfo info;
    TimePoint expires;
  };
  TimePoint Now() const { return now_ ? now_() : std::chrono::steady_clock::now(); }

  std::chrono::seconds ttl_;
  size_t max_keys_;
  size_t max_per_key_;
  NowFunction now_;
  std::map<Bytes, std::vector<Record>> records_;
};

}  // namespace libp2p::kad
