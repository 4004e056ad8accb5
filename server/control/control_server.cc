/*
 * Starts the control server. Start opens the store, builds a PeerService on it and binds a gRPC
 * listener with the keepalive policy; the builder writes the bound port into port_ during
 * BuildAndStart. Stop runs once however often it is called, and the destructor stops and waits for
 * a built server.
 */
#include "server/control/control_server.h"

#include <chrono>

#include <grpcpp/security/server_credentials.h>
#include <spdlog/spdlog.h>

namespace divi::server {

void ApplyKeepalivePolicy(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Clients may ping as often as once a second on a connection with no data.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // No strike limit: a client that pings more often than we like is still a
  // client we want to keep.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // The server pings every 30 s and gives up after 10 s without an acknowledgement.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
}

Result<std::unique_ptr<ControlServer>> ControlServer::Start(const ControlServerOptions& options) {
  std::unique_ptr<ControlServer> s(new ControlServer());
  auto store = Store::Open(options.db_path);
  if (!store) return store.error().Wrap("control server");
  s->store_ = std::move(*store);
  s->service_ = std::make_unique<PeerService>(*s->store_);

  grpc::ServerBuilder builder;
  builder.AddListeningPort(options.listen, grpc::InsecureServerCredentials(), &s->port_);
  builder.RegisterService(s->service_.get());
  ApplyKeepalivePolicy(builder);
  s->server_ = builder.BuildAndStart();
  // A port_ of 0 means no port was bound, even if a server object was built.
  if (!s->server_ || s->port_ == 0) return Errorf("control server: cannot listen on {}", options.listen);
  spdlog::info("control: listening on {} (port {}), state in {}", options.listen, s->port_, options.db_path);
  return s;
}

void ControlServer::Stop() {
  // The exchange lets only the first caller shut down, so the destructor may call Stop after an
  // explicit Stop.
  if (stopped_.exchange(true)) return;
  // Open calls get 500 ms to finish before gRPC cancels them.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
}

void ControlServer::Wait() { server_->Wait(); }

ControlServer::~ControlServer() {
  // server_ is null only when Start failed before BuildAndStart produced a server.
  if (server_) {
    Stop();
    server_->Wait();
  }
}

}  // namespace divi::server
