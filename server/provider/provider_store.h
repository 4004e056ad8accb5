// The provider server's records: the latest address record each peer posted,
// bounded in count. When full, the peer whose last post is the oldest makes
// room, so a flood of new peer IDs cannot lock out the members that keep
// posting.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace divi::server {

class ProviderStore {
 public:
  explicit ProviderStore(size_t max_records) : max_records_(max_records == 0 ? 1 : max_records) {}

  // Keeps `record` as the peer's latest, replacing any earlier one.
  void Put(const std::string& peer_id, nlohmann::json record);
  std::optional<nlohmann::json> Get(const std::string& peer_id) const;
  size_t size() const;

 private:
  struct Entry {
    nlohmann::json record;
    std::list<std::string>::iterator age;  // position in order_
  };

  const size_t max_records_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> records_;
  std::list<std::string> order_;  // oldest post first
};

}  // namespace divi::server
