// The control-plane client: one gRPC connection to the control server, this
// node's identity on every call, the joined network with its engine, and the
// member stream that keeps the engine's peer routes current.
//
// There is no login call: every call and the member stream carry the node's
// identity as "-bin" call metadata, and the server identifies the node from
// it. NewClient connects in the background and starts the connection monitor
// (which opens the member stream whenever the connection is ready) and the
// reachability prober. Shutdown (or the destructor) ends all of them, closes
// the engine of a joined network and drops the connection.
//
// Threading: every public operation may be called from any thread. Cur,
// streamCli and the call metadata are each read and replaced whole under the
// client's lock; the member list of the current network has a lock of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cloud/api/peer/service/v1/peer.grpc.pb.h"
#include "core/config/config.h"
#include "core/daemon/daemon.h"
#include "core/pkgs/util/netip.h"

namespace divi::cloud {

namespace pb = ::peer::service::v1;

// Builds the engine of a joined network; core::daemon::New unless replaced.
using EngineFactory =
    std::function<Result<std::unique_ptr<core::daemon::Daemon>>(std::unique_ptr<core::config::Config>)>;

// Metadata keys of the node's identity ("-bin" values travel base64-encoded).
inline constexpr char kNodeIdKey[] = "node_id-bin";
inline constexpr char kArchKey[] = "arch-bin";
inline constexpr char kOsKey[] = "os-bin";
inline constexpr char kNameKey[] = "name-bin";
inline constexpr char kVersionKey[] = "version-bin";
inline constexpr char kMacKey[] = "mac-bin";
inline constexpr char kLogRecordIdKey[] = "log_record_id";

// Error texts callers compare against.
inline constexpr char kNotJoined[] = "current network not connected";
inline constexpr char kNoDaemon[] = "current network daemon not connected";

// One member's wanted routing as handed to the engine.
struct addPeerRoutesHelper {
  std::string id;                         // the member's peer ID
  std::vector<core::util::Prefix> addrs;  // its own addresses, /32 each
  core::daemon::RouteMap routes;          // subnets through it, priority 200

  // Same id, same counts, every address of this entry among old's, every
  // subnet of this entry in old with the same priority.
  bool Equal(const addPeerRoutesHelper& old) const;
};
// -1 when a's id sorts before or equal to b's (byte-wise), 1 otherwise.
int sortFunc(const addPeerRoutesHelper& a, const addPeerRoutesHelper& b);

// The joined network. Its identity and engine are fixed at join; the member
// and route maps of the last applied stream update change under their lock.
class CurrentNetwork {
 public:
  std::string Uid;  // network UUID
  int64_t id = 0;   // the server's numeric network id
  std::shared_ptr<core::daemon::Daemon> Daemon;
  std::string Ip;    // this node's address, "a.b.c.d/32"
  std::string Name;  // the network's name

  std::map<std::string, pb::OnlineMember> LocalPeers() const;
  std::map<std::string, pb::RouteInfo> Routes() const;
  bool HasPeers() const;
  void SetMembers(std::map<std::string, pb::OnlineMember> peers, std::map<std::string, pb::RouteInfo> routes);

 private:
  mutable std::mutex mu_;
  std::map<std::string, pb::OnlineMember> peers_;
  std::map<std::string, pb::RouteInfo> routes_;
};

// Pauses of the client's background work. The defaults are the product's;
// tests shorten them.
struct Timings {
  std::chrono::milliseconds call_deadline{10000};  // every unary call
  std::chrono::milliseconds stream_period{10000};  // member-stream request interval
  std::chrono::milliseconds retry_pause{1000};     // after a failed status report or stream open
  std::chrono::milliseconds reopen_pause{3000};    // after the server closed the stream
  std::chrono::milliseconds probe_period{30000};   // periodic probe pass
};

class Client;
using Option = std::function<Status(Client&)>;

Option WithAddress(std::string address);  // host:port
Option WithNodeID(std::string node_id);
Option WithVersion(std::string version);
Option WithName(std::string name);
Option WithPrivateKey(std::string key_text);  // Base58 of the serialized key
Option WithEngineFactory(EngineFactory factory);
Option WithTimings(Timings timings);

// Connects (in the background) and starts the monitor and the prober. Fails
// with "nodeId is required" without a node identifier and with the key
// option's error; an unreachable server does not fail it.
Result<std::shared_ptr<Client>> NewClient(const std::vector<Option>& options);

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Node identity.
  std::string Name() const;
  std::string version() const;
  const std::string& nodeId() const { return nodeId_; }
  const std::string& address() const { return address_; }
  Status UpdateName(const std::string& name);
  Status UpdateVersion(const std::string& version);
  // Holds a fresh node key.
  Status NewPrivateKey();
  // Loads Base58 key text into the held key; "private key not initialized"
  // when none is held.
  Status UnmarshalTextPrivateKey(const std::string& text);
  std::shared_ptr<const core::config::PrivateKey> privateKey() const;

  // The call metadata sent with the next call, in table order.
  std::vector<std::pair<std::string, std::string>> Metadata() const;

  // Joining and leaving.
  Status JointNetwork(const std::string& uuid);
  Status CloseNetwork(const std::string& uuid);
  std::shared_ptr<CurrentNetwork> Cur() const;
  // The status text of the last join answer ("online" when admitted).
  std::string JoinStatus() const;
  std::vector<addPeerRoutesHelper> OldRoute() const;

  // Network look-ups.
  Result<std::pair<std::string, std::string>> GetNetworkByIdentifier(const std::string& identifier);
  Result<std::string> GetNetworkNameByUUID(const std::string& uuid);

  // Reachability.
  Result<std::string> GetPeerStatus(const std::string& peer_id);
  void PingAndSore(const std::string& peer_id, std::chrono::nanoseconds timeout);
  // The last round-trip time measured per peer ID.
  std::map<std::string, std::chrono::nanoseconds> Pings() const;

  // Applies one member-stream answer (the receive loop calls this).
  void ApplyUpdate(const pb::StreamResponse& resp);

  // Ends the monitor, the prober, the stream loops and the probes, closes the
  // engine of the current network and drops the connection. Idempotent.
  void Shutdown();

  // Connection state as gRPC reports it (0 idle ... 4 shutdown).
  int ConnState() const;

 private:
  friend Result<std::shared_ptr<Client>> NewClient(const std::vector<Option>& options);
  friend Option WithAddress(std::string);
  friend Option WithNodeID(std::string);
  friend Option WithVersion(std::string);
  friend Option WithName(std::string);
  friend Option WithPrivateKey(std::string);
  friend Option WithEngineFactory(EngineFactory);
  friend Option WithTimings(Timings);

  struct StreamCall;
  using Md = std::vector<std::pair<std::string, std::string>>;

  Client();

  void setMd(const std::string& key, const std::string& value);
  std::unique_ptr<grpc::ClientContext> CallContext(bool deadline) const;
  std::string getMacForConn() const;

  void monitorConnection();
  void EnsureLoops();
  void streamSend();
  void streamRecv();
  void StartPingOffline();
  void doPing();
  void Spawn(std::function<void()> task);

  std::shared_ptr<StreamCall> stream() const;
  void ForgetStream(const std::shared_ptr<StreamCall>& call);
  void SetCur(std::shared_ptr<CurrentNetwork> cur);
  Status CloseEngine(const std::shared_ptr<CurrentNetwork>& cur);
  // Sleeps up to d; false when the client is shutting down.
  bool Sleep(std::chrono::nanoseconds d) const;

  std::string nodeId_;
  std::string address_;
  Timings timings_;
  EngineFactory factory_;

  std::shared_ptr<grpc::Channel> conn_;
  std::unique_ptr<pb::Peer::Stub> peerCli_;

  mutable std::mutex mu_;  // the fields below, each read and replaced whole
  std::string name_;
  std::string version_;
  std::shared_ptr<core::config::PrivateKey> privateKey_;
  std::shared_ptr<const Md> md_;  // what streamCtx carries
  std::shared_ptr<StreamCall> streamCli_;
  std::shared_ptr<CurrentNetwork> cur_;
  std::string joinStatus_;

  std::mutex join_mu_;           // one join or close at a time
  mutable std::mutex route_mu_;  // OldRoute and the update being applied
  std::vector<addPeerRoutesHelper> oldRoute_;

  mutable std::mutex ping_mu_;
  std::map<std::string, std::chrono::nanoseconds> ping_;

  // Lifetime: set once by Shutdown; Sleep wakes on it.
  std::atomic<bool> done_{false};
  mutable std::mutex sleep_mu_;
  mutable std::condition_variable sleep_cv_;

  std::mutex tasks_mu_;
  std::thread monitor_, prober_, send_, recv_;
  std::atomic<bool> send_running_{false}, recv_running_{false};
  std::vector<std::thread> probes_;
  std::vector<std::thread::id> probes_done_;
};

}  // namespace divi::cloud
