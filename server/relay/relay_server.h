// The network's own circuit relay: a libp2p host that lets members behind
// NATs reserve a slot and be reached through it, on a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "libp2p/relay/service.h"

namespace divi::server {

struct RelayServerOptions {
  std::string listen = "/ip4/0.0.0.0/tcp/4001";  // a multiaddr; port 0 picks a free one
  // The host's Ed25519 key (libp2p's key encoding), so that the relay's peer
  // ID stays the same across restarts; created, readable by the owner only,
  // when missing. Empty: a new identity on every start.
  std::string key_file;
  libp2p::RelayServiceOptions service;
};

class RelayServer {
 public:
  static Result<std::unique_ptr<RelayServer>> Start(const RelayServerOptions& options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The relay's addresses, each ending in /p2p/<its peer ID>.
  const std::vector<std::string>& addrs() const { return addrs_; }
  const std::string& peer_id() const { return peer_id_; }
  // Closes the host and waits for its thread. Safe to call twice.
  void Stop();

 private:
  struct Impl;
  RelayServer() = default;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  std::vector<std::string> addrs_;
  std::string peer_id_;
};

// Reads the key in path, or makes a new one and writes it there (mode 0600).
Result<libp2p::PrivateKey> LoadOrCreateKey(const std::string& path);

}  // namespace divi::server
