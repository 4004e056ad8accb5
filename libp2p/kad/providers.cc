/*
 * Keeps a list of provider records with expiry times for each key, bounded both in keys and in
 * records per key. Add purges the key's expired records and any earlier record of the same peer,
 * then appends a fresh one, so each list stays in order of addition. Get reads that list backwards
 * to return the latest first. Collect sweeps expired records across all keys and drops keys left
 * empty; Add runs it when a new key would pass the key limit.
 */
#include "libp2p/kad/providers.h"

#include <algorithm>

namespace libp2p::kad {

ProviderStore::ProviderStore(std::chrono::seconds ttl, size_t max_keys, size_t max_per_key, NowFunction now)
    : ttl_(ttl), max_keys_(max_keys), max_per_key_(max_per_key), now_(std::move(now)) {}

void ProviderStore::Add(const Bytes& key, const AddrInfo& provider) {
  auto now = Now();
  auto it = records_.find(key);
  if (it == records_.end()) {
    if (records_.size() >= max_keys_) Collect();
    // Still at the limit after the sweep, so this record is silently not stored.
    if (records_.size() >= max_keys_) return;
    it = records_.emplace(key, std::vector<Record>{}).first;
  }
  auto& list = it->second;
  std::erase_if(list, [&](const Record& r) { return r.info.id == provider.id || r.expires <= now; });
  if (list.size() >= max_per_key_) {
    auto oldest = std::min_element(list.begin(), list.end(),
                                   [](const Record& a, const Record& b) { return a.expires < b.expires; });
    list.erase(oldest);
  }
  list.push_back(Record{provider, now + ttl_});
}

std::vector<AddrInfo> ProviderStore::Get(const Bytes& key) {
  std::vector<AddrInfo> out;
  auto it = records_.find(key);
  if (it == records_.end()) return out;
  auto now = Now();
  std::erase_if(it->second, [&](const Record& r) { return r.expires <= now; });
  if (it->second.empty()) {
    records_.erase(it);
    return out;
  }
  for (auto r = it->second.rbegin(); r != it->second.rend(); ++r) out.push_back(r->info);
  return out;
}

size_t ProviderStore::Collect() {
  auto now = Now();
  size_t dropped = 0;
  for (auto it = records_.begin(); it != records_.end();) {
    dropped += std::erase_if(it->second, [&](const Record& r) { return r.expires <= now; });
    it = it->second.empty() ? records_.erase(it) : std::next(it);
  }
  return dropped;
}

}  // namespace libp2p::kad
