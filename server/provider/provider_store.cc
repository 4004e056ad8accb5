/*
 * Holds each peer's latest JSON record under one mutex, with a list beside the map that orders
 * peer IDs by their last post, oldest first.
 */
#include "server/provider/provider_store.h"

namespace divi::server {

void ProviderStore::Put(const std::string& peer_id, nlohmann::json record) {
  std::lock_guard lock(mu_);
  if (auto it = records_.find(peer_id); it != records_.end()) {
    it->second.record = std::move(record);
    // Splice moves the existing list node to the end without invalidating the iterator kept in the
    // entry, so a repost makes the peer the newest.
    order_.splice(order_.end(), order_, it->second.age);
    return;
  }
  while (records_.size() >= max_records_) {
    records_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(peer_id);
  records_.emplace(peer_id, Entry{std::move(record), std::prev(order_.end())});
}

std::optional<nlohmann::json> ProviderStore::Get(const std::string& peer_id) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(peer_id);
  if (it == records_.end()) return std::nullopt;
  return it->second.record;
}

size_t ProviderStore::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace divi::server
