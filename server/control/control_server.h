// The control server: the Peer service on a gRPC listener over a store file.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "base/result.h"
#include "server/control/peer_service.h"
#include "server/control/store.h"

namespace divi::server {

struct ControlServerOptions {
  std::string listen = "0.0.0.0:9000";  // host:port; port 0 picks a free one
  std::string db_path = "divi-server.db";
};

// Lets clients keep an idle connection alive with pings (they send one every
// 10 seconds, with or without a call open) instead of answering them with
// GOAWAY "too_many_pings", and pings clients in turn so that a vanished node's
// stream ends and the node goes offline.
void ApplyKeepalivePolicy(grpc::ServerBuilder& builder);

class ControlServer {
 public:
  static Result<std::unique_ptr<ControlServer>> Start(const ControlServerOptions& options);
  ~ControlServer();

  int port() const { return port_; }
  Store& store() { return *store_; }
  // Ends every call (open streams after a short grace) and stops listening.
  void Stop();
  // Blocks until Stop.
  void Wait();

 private:
  ControlServer() = default;

  std::unique_ptr<Store> store_;
  std::unique_ptr<PeerService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  std::atomic<bool> stopped_ = false;
};

}  // namespace divi::server
