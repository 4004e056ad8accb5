// Persistent state of the control server: networks, nodes, their memberships
// (with the address each node holds in each network), routed subnets and
// login records, in one SQLite file.
//
// The admin commands open the same file while a server runs, so nothing here
// caches rows: every answer is read from the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct sqlite3;

namespace divi::server {

// Error codes of the store, so that callers can map them onto their protocol.
enum StoreCode : int {
  kInternal = 1,
  kNotFound = 2,
  kInvalid = 3,
  kExhausted = 4,
  kExists = 5,
};

struct Network {
  int64_t id = 0;
  std::string uuid;
  std::string identifier;  // 9 characters, what users type
  std::string name;
  std::string cidr;
  std::string status;
  std::string created_at;
};

// What a node says about itself with every call.
struct NodeInfo {
  std::string node_id;
  std::string name;
  std::string arch;
  std::string os;
  std::string version;
  std::string mac;

  bool operator==(const NodeInfo&) const = default;
};

struct Member {
  int64_t id = 0;
  int64_t network_id = 0;
  int64_t peer_id = 0;  // the node's row
  NodeInfo node;
  std::string ip;  // without prefix length
  std::string p2p_id;
  std::string state;  // "online" or "offline"
  std::string remark;
  std::string public_ip;
  std::string created_at;
  std::string updated_at;
};

struct Route {
  std::string cidr;
  std::string gateway;  // the routing member's address
  std::string p2p_id;
  std::string node_id;
};

struct Joined {
  Network network;
  Member member;
  int prefix_len = 0;
  int64_t log_record_id = 0;
};

inline constexpr std::string_view kOnline = "online";
inline constexpr std::string_view kOffline = "offline";

class Store {
 public:
  // Opens (creating when needed) the database file.
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  Result<Network> CreateNetwork(std::string_view name, std::string_view cidr);
  Result<std::vector<Network>> Networks();
  Result<Network> NetworkByUuid(std::string_view uuid);
  Result<Network> NetworkByIdentifier(std::string_view identifier);
  Result<Network> NetworkById(int64_t id);
  // An operator's reference to a network: its UUID, identifier or name.
  Result<Network> FindNetwork(std::string_view key);

  // Records the node's self-description; returns its row id.
  Result<int64_t> SaveNode(const NodeInfo& node);
  Status SetNodeName(int64_t peer_id, std::string_view name);
  Status SetNodeVersion(int64_t peer_id, std::string_view version);

  // Admits the node to the network as online. A node keeps the address it was
  // first given in a network for good. The peer ID is forgotten until the node
  // names its new one: a rejoining node may run a new engine.
  Result<Joined> Join(int64_t peer_id, std::string_view network_uuid, std::string_view public_ip,
                      std::string_view mac);
  Result<Member> MemberOf(int64_t peer_id, int64_t network_id);
  Status SetP2PId(int64_t peer_id, int64_t network_id, std::string_view p2p_id);
  // Moves the node's membership to `state`; going offline also closes the
  // node's open login records for that network.
  Status SetState(int64_t peer_id, int64_t network_id, std::string_view state);
  // The node's last connection is gone: its memberships go offline, except
  // those it reported on after `unless_updated_after` (a Timestamp), which
  // come from a newer connection.
  Status SetNodeOffline(int64_t peer_id, std::string_view unless_updated_after);
  // The form of the times the store records, comparable as text.
  static std::string Timestamp(std::chrono::system_clock::time_point t);

  Result<std::vector<Member>> Members(int64_t network_id);
  // Online members that have told their peer ID: the ones others can reach.
  Result<std::vector<Member>> ReachableMembers(int64_t network_id);
  // Routes whose gateway member is reachable.
  Result<std::vector<Route>> ReachableRoutes(int64_t network_id);
  Result<std::vector<Route>> Routes(int64_t network_id);

  // `member` is the gateway's node id, address or peer ID.
  Status AddRoute(int64_t network_id, std::string_view cidr, std::string_view member);
  Status DeleteRoute(int64_t network_id, std::string_view cidr);

  // A login without a network (the Login call); returns the record id.
  Result<int64_t> AddLoginRecord(int64_t peer_id, int64_t network_id, std::string_view ip,
                                 std::string_view mac);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status Migrate();
  Result<Member> MemberWhere(std::string_view where, int64_t a, int64_t b);

  std::mutex mu_;  // one connection, one statement at a time
  sqlite3* db_;
};

}  // namespace divi::server
