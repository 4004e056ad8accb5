// Test helpers for the control-plane client and facade: an engine that
// records what the client asks of it, a control server on 127.0.0.1 whose
// Peer service records each call's metadata and can be told to answer joins
// differently or end member streams, and waiting on conditions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "cloud/client.h"
#include "libp2p/crypto/peer_id.h"
#include "server/control/control_server.h"
#include "server/control/peer_service.h"
#include "server/control/store.h"

namespace divi::cloud::testing {

// Polls cond until it holds or a generous limit passes; the limit only keeps
// a broken build from hanging, it measures nothing.
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return cond();
}

// What engines of one test were asked, in order, as text lines:
//   "new tun0 10.8.0.2/24", "start", "add <id> [10.8.0.3/32] {}", "set ...",
//   "delete <id>", "close".
class EngineLog {
 public:
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  std::vector<std::unique_ptr<core::config::Config>>& configs() { return configs_; }

  // Peer states and ping answers the fake engines give.
  std::map<std::string, std::string> states;
  std::map<std::string, std::chrono::nanoseconds> rtts;  // absent: the ping fails
  std::mutex answers_mu;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::unique_ptr<core::config::Config>> configs_;
};

inline std::string Text(const std::vector<core::util::Prefix>& addrs) {
  std::string s = "[";
  for (size_t i = 0; i < addrs.size(); ++i) s += (i ? " " : "") + addrs[i].ToString();
  return s + "]";
}

inline std::string Text(const core::daemon::RouteMap& routes) {
  std::string s = "{";
  bool first = true;
  for (const auto& [p, prio] : routes) {
    s += fmt::format("{}{}:{}", first ? "" : " ", p.ToString(), prio);
    first = false;
  }
  return s + "}";
}

class FakeDaemon : public core::daemon::Daemon {
 public:
  FakeDaemon(std::shared_ptr<EngineLog> log, std::string id) : log_(std::move(log)), id_(std::move(id)) {}

  void AddPeerRoutes(const std::string& id, const std::vector<core::util::Prefix>& addrs,
                     const core::daemon::RouteMap& routes) override {
    log_->Add(fmt::format("add {} {} {}", id, Text(addrs), Text(routes)));
  }
  Status Close() override {
    log_->Add("close " + id_);
    return Status::Ok();
  }
  void DeletePeerRoutes(const std::string& id) override { log_->Add("delete " + id); }
  // The client never reaches the device or the host.
  core::device::Device& Device() override { std::abort(); }
  libp2p::Host& Host() override { std::abort(); }
  std::string LocalID() const override { return id_; }
  std::vector<core::config::Peer> PeerRoutes() const override { return {}; }
  Result<std::string> PeerState(const std::string& id) override {
    std::lock_guard lock(log_->answers_mu);
    auto it = log_->states.find(id);
    if (it == log_->states.end()) return std::string("Not Connected");
    return it->second;
  }
  Result<std::chrono::nanoseconds> Ping(const std::string& id, std::chrono::nanoseconds) override {
    log_->Add("ping " + id);
    std::lock_guard lock(log_->answers_mu);
    auto it = log_->rtts.find(id);
    if (it == log_->rtts.end()) return Error("no route to peer");
    return it->second;
  }
  Status Run() override { return Status::Ok(); }
  void SetLogConfig(const std::vector<mlog::CoreConfig>&) override {}
  void SetPeerRoutes(const std::string& id, const std::vector<core::util::Prefix>& addrs,
                     const core::daemon::RouteMap& routes) override {
    log_->Add(fmt::format("set {} {} {}", id, Text(addrs), Text(routes)));
  }
  Status SetRelayList(const std::vector<std::string>&) override { return Status::Ok(); }
  Status Start() override {
    log_->Add("start " + id_);
    return Status::Ok();
  }
  core::daemon::TrafficStats Traffic() const override { return {}; }

 private:
  std::shared_ptr<EngineLog> log_;
  std::string id_;
};

// The peer ID of the engine's key: the engine's identity is the node's.
inline std::string PeerIdOf(const core::config::Config& cfg) {
  auto key = cfg.PrivateKey->PrivKey();
  if (!key) return "";
  return libp2p::PeerId::FromPublicKey(key->GetPublic()).ToString();
}

inline EngineFactory FakeFactory(std::shared_ptr<EngineLog> log) {
  return [log](std::unique_ptr<core::config::Config> cfg) -> Result<std::unique_ptr<core::daemon::Daemon>> {
    std::string id = PeerIdOf(*cfg);
    log->Add(fmt::format("new {} {} {}", cfg->TUNName, cfg->LocalAddr.ToString(), id));
    log->configs().push_back(std::move(cfg));
    return std::unique_ptr<core::daemon::Daemon>(std::make_unique<FakeDaemon>(log, id));
  };
}

namespace pb = ::peer::service::v1;

// The divi-server Peer service behind a layer that records every call's
// metadata and, when told to, changes join answers or ends member streams.
class RecordingService final : public pb::Peer::Service {
 public:
  explicit RecordingService(server::Store& store) : inner_(store) {}

  struct Call {
    std::string method;
    std::multimap<std::string, std::string> metadata;  // gRPC's own keys left out
  };
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  int Count(const std::string& method) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.method == method;
    return n;
  }

  // Set before the call they change.
  std::string join_status;       // replaces the answer's status when not empty
  bool zero_log_record = false;  // answers log_record_id 0
  int end_streams_after = 0;     // ends a stream after this many answers (0: never)
  std::mutex knobs_mu;

  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<pb::StreamResponse, pb::StreamRequest>* stream) override {
    Record("Stream", ctx);
    int limit;
    {
      std::lock_guard lock(knobs_mu);
      limit = end_streams_after;
    }
    if (limit == 0) return inner_.Stream(ctx, stream);
    // Answers like the real service, then ends the stream from this side.
    pb::StreamRequest req;
    for (int sent = 0; sent < limit && stream->Read(&req);) {
      if (!stream->Write(inner_.MemberUpdate(PeerIdFor(ctx), req.network_id()))) break;
      ++sent;
    }
    return grpc::Status::OK;
  }
  grpc::Status JoinNetwork(grpc::ServerContext* ctx, const pb::JoinNetworkRequest* req,
                           pb::JoinNetworkResponse* resp) override {
    Record("JoinNetwork", ctx);
    grpc::Status st = inner_.JoinNetwork(ctx, req, resp);
    std::lock_guard lock(knobs_mu);
    if (!join_status.empty()) resp->set_status(join_status);
    if (zero_log_record) resp->set_log_record_id(0);
    return st;
  }
#define DIVI_FORWARD(Method)                                                                                \
  grpc::Status Method(grpc::ServerContext* ctx, const pb::Method##Request* req, pb::Method##Response* resp) \
      override {                                                                                            \
    Record(#Method, ctx);                                                                                   \
    return inner_.Method(ctx, req, resp);                                                                   \
  }
  DIVI_FORWARD(UpdateMemberP2PID)
  DIVI_FORWARD(GetNetworkByIdentifier)
  DIVI_FORWARD(GetNetworkByUUID)
  DIVI_FORWARD(UpdateName)
  DIVI_FORWARD(UpdateVersion)
  DIVI_FORWARD(UpdateStatus)
#undef DIVI_FORWARD

  // The node's row id as the store knows it, for streams answered here.
  std::function<int64_t(const grpc::ServerContext*)> peer_id_of;

 private:
  int64_t PeerIdFor(const grpc::ServerContext* ctx) { return peer_id_of ? peer_id_of(ctx) : 0; }
  void Record(const std::string& method, const grpc::ServerContext* ctx) {
    Call call{method, {}};
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      if (key == "user-agent" || key.rfind("grpc-", 0) == 0 || key.rfind(":", 0) == 0) continue;
      call.metadata.emplace(key, std::string(v.data(), v.size()));
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  server::PeerService inner_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "divi-cloud-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (std::filesystem::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A control server on 127.0.0.1 with the recording service over a state file.
class TestServer {
 public:
  explicit TestServer(const std::string& db_path, int port = 0) {
    auto store = server::Store::Open(db_path);
    if (!store) throw std::runtime_error(store.error().message());
    store_ = std::move(*store);
    service_ = std::make_unique<RecordingService>(*store_);
    service_->peer_id_of = [this](const grpc::ServerContext* ctx) -> int64_t {
      auto it = ctx->client_metadata().find(server::kNodeIdKey);
      if (it == ctx->client_metadata().end()) return 0;
      std::string node(it->second.data(), it->second.size());
      auto nets = store_->Networks();
      if (!nets) return 0;
      for (const auto& n : *nets) {
        auto members = store_->Members(n.id);
        if (!members) continue;
        for (const auto& m : *members) {
          if (m.node.node_id == node) return m.peer_id;
        }
      }
      return 0;
    };
    grpc::ServerBuilder builder;
    server::ApplyKeepalivePolicy(builder);
    builder.AddListeningPort(fmt::format("127.0.0.1:{}", port), grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (server_ == nullptr || port_ == 0) throw std::runtime_error("control server did not start");
  }
  ~TestServer() { Stop(); }
  void Stop() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    server_.reset();
  }

  int port() const { return port_; }
  std::string address() const { return fmt::format("127.0.0.1:{}", port_); }
  server::Store& store() { return *store_; }
  RecordingService& service() { return *service_; }

 private:
  std::unique_ptr<server::Store> store_;
  std::unique_ptr<RecordingService> service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// A loopback TCP port that nothing listens on (bound, then released).
inline int UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace divi::cloud::testing
