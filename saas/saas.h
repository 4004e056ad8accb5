// The control-plane facade: the only way the rest of the client talks to the
// control server.
//
// It owns the process's one control-plane Client (CloudClient), prepares the
// node's identity from the configuration store at start (node identifier,
// display name, node key), keeps trying to connect in the background, and
// offers plain operations to the start-up sequence and the management API.
// It updates the process's session state (data::Session()) as it goes.
//
// Every facade value is read and replaced whole under the facade's lock; no
// operation relies on two of them changing together. A Client replaced by
// ConnectSaas is shut down: its monitor, prober, stream loops and connection
// end.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cloud/client.h"

namespace divi::saas {

// Error texts callers may compare against.
inline constexpr char kNilClient[] = "saas cli is nil";
inline constexpr char kNilId[] = "id is nil";

// Labels of GetPeerStatusStr.
inline constexpr char kLabelConnected[] = "已连接";
inline constexpr char kLabelNotJoined[] = "当前网络未连接";
inline constexpr char kLabelUnknown[] = "未知";

// Reads (and creates where missing) saas_id, client_name and private_key from
// the configuration store (config::Default()), points the control-plane
// client's log at ./data/logs/saasLog.log, adds the engine's file output
// ./data/logs/p2pCore.log, and starts the background connect task (up to 500
// ConnectSaas attempts, 2 seconds apart; SaasState 1 on success, 2 when it
// gives up). Returns once the task is started. A failure to create or save
// the identity ends the process.
void InitSaas();

// Creates a new Client to the control server (settings::SaasUrl()) with the
// identity read by InitSaas, makes it CloudClient (shutting the previous one
// down) and reports the build version. SaasState becomes 1 on success.
Status ConnectSaas();

// A token of exactly 36 characters is a network UUID already (name empty);
// any other token is a short identifier that the control server resolves.
struct NetworkRef {
  std::string uuid;
  std::string name;
};
Result<NetworkRef> Token2Id(const std::string& token);

// Joins the network: ConnState 1 while joining (left at 1 on success; the
// caller sets 2), 0 on failure. On success JoinedNetworkId, LocalNodeName,
// LocalAddress and LocalOsName of the session are set. A join the server did
// not admit (no network became current) fails naming the answer's status.
Status Join(const std::string& uuid);

// Leaves the network of the last successful Join.
Status Close();

// Renames this node at the control server. The name read at start stays the
// one a later ConnectSaas uses.
Status UpdateName(const std::string& name);

// One map per member of the current network with the keys "name", "ip",
// "OsName", "configAddTime", "configDelTime", "configUpdateTime", "status"
// and "mode". Empty with no client or no current network.
std::vector<std::map<std::string, std::string>> GetList();

// The member's state ("p2p", "relay", "Not Connected" or empty) and its label.
struct PeerStatusStr {
  std::string state;
  std::string label;
};
PeerStatusStr GetPeerStatusStr(const std::string& peer_id);

// The network's name; "id is nil" for an empty UUID.
Result<std::string> GetNetworkNameByUUID(const std::string& uuid);

// Facade state, each value read whole.
std::shared_ptr<cloud::Client> CloudClient();  // null before the first ConnectSaas
std::string CloudNodeId();
std::string CloudClientName();
std::string JoinedNetworkId();

// Ends the connect task and shuts CloudClient down (process end, tests).
void Shutdown();

// Seams, set before InitSaas/ConnectSaas. The engine factory builds the
// engine of a joined network (the real engine when never set); the name
// source gives the display name when the configuration has none (the host
// name by default); the connect pause is the wait between two attempts of the
// connect task (2 seconds by default).
void SetEngineFactory(cloud::EngineFactory factory);
void SetRandomNameSource(std::function<std::string()> source);
void SetConnectPause(std::chrono::milliseconds pause);

}  // namespace divi::saas
