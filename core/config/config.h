// The engine's configuration record and node identity.
//
// The caller fills a Config (the control-plane client builds one per joined
// network), DefaultConfig completes what is missing, and the daemon runs from
// it. The node's key is kept in the libp2p key serialization and written as
// Base58 text, the form the application stores in its own configuration.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/mlog/config.h"
#include "core/pkgs/util/netip.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/multiformats/bytes.h"

namespace divi::core::config {

// A libp2p private key in its serialized form (key type and key data).
class PrivateKey {
 public:
  PrivateKey() = default;
  explicit PrivateKey(libp2p::Bytes bytes) : key(std::move(bytes)) {}

  // Base58 (Bitcoin alphabet) of the serialized key.
  std::string MarshalText() const;
  // Reads Base58 text; a bad character leaves the key unchanged. The bytes
  // are not checked to be a key until PrivKey.
  Status UnmarshalText(std::string_view text);
  // Deserializes the key; fails on an unknown key type or damaged bytes.
  Result<libp2p::PrivateKey> PrivKey() const;

  bool operator==(const PrivateKey&) const = default;

  libp2p::Bytes key;
};

// A fresh Ed25519 identity from the system's random source.
Result<PrivateKey> NewPrivateKey();

// One member of the virtual network.
struct Peer {
  std::string ID;                          // Base58 peer ID
  std::vector<util::Prefix> Addrs;         // its own VPN addresses
  std::map<util::Prefix, uint8_t> Routes;  // subnets it routes; higher priority wins

  bool operator==(const Peer&) const = default;
};

struct Config {
  std::string path;  // file that Save writes; never serialized
  std::vector<std::string> ProviderServers;
  std::string TUNName;
  int MTU = 0;
  util::Prefix LocalAddr;
  uint32_t Metric = 0;
  std::string PeerID;
  std::shared_ptr<config::PrivateKey> PrivateKey;
  std::vector<std::string> ListenAddrs;
  std::vector<std::string> Bootstraps;
  std::vector<std::string> Relays;
  int StreamNum = 0;
  bool EnableMdns = false;
  bool EnableNATMap = false;
  std::map<std::string, std::string> LogLevel;
  std::vector<Peer> Peers;
  std::vector<mlog::CoreConfig> LogConfigs;
  int TUNFileDescriptor = 0;  // never serialized
  // How long automatic relaying waits before its first reservation, so that
  // the node can learn whether it is reachable by itself. Never serialized.
  std::chrono::milliseconds RelayBootDelay{std::chrono::seconds(15)};

  // The record as JSON, indented with tabs, without path,
  // TUNFileDescriptor and RelayBootDelay.
  std::string ToJson() const;
  // Writes ToJson() to path, created or truncated, readable and writable by
  // its owner only (it holds the private key).
  Status Save() const;
};

// The public libp2p bootstrap peers, used when Bootstraps is empty.
const std::vector<std::string>& PublicBootstrapPeers();

// Fills what is missing in `config`; creates the node identity when it has no
// key. Fails only while creating the identity.
Status DefaultConfig(Config& config);

}  // namespace divi::core::config
