/*
 * Runs a gRPC client for a control server. It keeps a two-way member stream open and turns each
 * streamed member and route list into add, set and delete calls on the network engine of the
 * joined network. NewClient applies the options, builds a channel of its own and the identifying
 * metadata, then starts a monitor thread and a probe thread. The monitor opens the stream whenever
 * the channel is ready and starts a send loop and a receive loop that share it through streamCli_.
 * The current network, metadata, stream, last applied routing and ping results are guarded by mu_,
 * route_mu_, ping_mu_ and tasks_mu_, while join_mu_ keeps join, close and shutdown from running at
 * once. Shutdown sets done_, wakes every Sleep, cancels the stream, joins the threads in a fixed
 * order and then closes the engine.
 */
#include "cloud/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "applog/applog.h"
#include "cloud/lookup.h"
#include "settings/settings.h"

namespace divi::cloud {
namespace {

applog::Logger& Log() { return applog::Saas(); }

// A call on a client that was shut down (one replaced by a newer client).
Error ShutDownError() { return Error("the control server client was shut down"); }

// The name comes from compiler macros, so it gives the architecture the binary was built for, with
// "unknown" for any other target.
const char* BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string HostName() {
  // The buffer is zeroed and one byte is held back, so the name is NUL-terminated even when
  // gethostname truncates it. A failing call gives an empty name.
  char buf[256] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Renders the map for log lines as "map[k1:{…} k2:{…}]", in key order. The tripled braces in the
// format string produce literal braces around each value.
std::string MemberMapText(const std::map<std::string, pb::OnlineMember>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += fmt::format("{}{}:{{{}}}", first ? "" : " ", k, v.ShortDebugString());
    first = false;
  }
  return out + "]";
}

std::string RouteMapText(const std::map<std::string, pb::RouteInfo>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += fmt::format("{}{}:{{{}}}", first ? "" : " ", k, v.ShortDebugString());
    first = false;
  }
  return out + "]";
}

// The receive errors after which the server is taken to have ended the stream
// on purpose (or to be going away): a new one is opened once it is reachable.
bool ClosedByServer(const grpc::Status& st) {
  // An ok status at this point means the server ended the stream normally.
  if (st.ok()) return true;  // end of stream
  const std::string& msg = st.error_message();
  // Any UNAVAILABLE code counts, and so does either transport message, whatever its code.
  return st.error_code() == grpc::StatusCode::UNAVAILABLE ||
         msg.find("forcibly closed") != std::string::npos ||
         msg.find("transport is closing") != std::string::npos;
}

// The local address of a TCP connection to host:port, or nothing.
std::optional<sockaddr_storage> LocalAddressTowards(const std::string& address,
                                                    std::chrono::milliseconds timeout) {
  // Splits at the last colon, so "[::1]:443" gives host "[::1]" and port "443", and the brackets
  // are stripped on the next line. An address without a colon gives nothing.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // The hints leave the family open, so IPv4 and IPv6 results are both tried, in resolver order.
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  std::optional<sockaddr_storage> out;
  for (addrinfo* ai = res; ai != nullptr && !out; ai = ai->ai_next) {
    // The socket is non-blocking so that connect can be bounded by the timeout through poll.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // When the connect is pending, the fd becomes writable once the connect ends. SO_ERROR of 0
    // then means it succeeded. A timeout or an error leaves rc nonzero, and the next address is
    // tried.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof(err);
      if (poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
        rc = 0;
      }
    }
    if (rc == 0) {
      sockaddr_storage local{};
      socklen_t len = sizeof(local);
      // getsockname reports the local address the kernel picked for the route to the server. The
      // socket serves only to learn that address and is closed at once.
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) out = local;
    }
    close(fd);
  }
  freeaddrinfo(res);
  return out;
}

// Compares addresses only, never ports. Families other than IPv4 and IPv6 never match.
bool SameIp(const sockaddr* a, const sockaddr_storage& b) {
  if (a == nullptr || a->sa_family != b.ss_family) return false;
  if (a->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&b)->sin_addr.s_addr;
  }
  if (a->sa_family == AF_INET6) {
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
  }
  return false;
}

}  // namespace

// ---- records ----

std::map<std::string, pb::OnlineMember> CurrentNetwork::LocalPeers() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so callers can iterate without holding the lock.
  return peers_;
}

std::map<std::string, pb::RouteInfo> CurrentNetwork::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

bool CurrentNetwork::HasPeers() const {
  std::lock_guard lock(mu_);
  return !peers_.empty();
}

void CurrentNetwork::SetMembers(std::map<std::string, pb::OnlineMember> peers,
                                std::map<std::string, pb::RouteInfo> routes) {
  // Both maps are replaced under one lock, so a reader never sees peers from one update with
  // routes from another.
  std::lock_guard lock(mu_);
  peers_ = std::move(peers);
  routes_ = std::move(routes);
}

// Addresses are matched without regard to order, after their counts are compared. Routes must
// match prefix by prefix, with the same priority.
bool addPeerRoutesHelper::Equal(const addPeerRoutesHelper& old) const {
  if (id != old.id || addrs.size() != old.addrs.size() || routes.size() != old.routes.size()) return false;
  for (const auto& a : addrs) {
    if (std::find(old.addrs.begin(), old.addrs.end(), a) == old.addrs.end()) return false;
  }
  for (const auto& [prefix, priority] : routes) {
    auto it = old.routes.find(prefix);
    if (it == old.routes.end() || it->second != priority) return false;
  }
  return true;
}

// Returns -1 when a's id sorts at or before b's and 1 otherwise, so it never returns 0.
int sortFunc(const addPeerRoutesHelper& a, const addPeerRoutesHelper& b) { return a.id <= b.id ? -1 : 1; }

// ---- the open member stream ----

struct Client::StreamCall {
  // Declared before rw, so it is destroyed after the stream that uses it.
  std::unique_ptr<grpc::ClientContext> ctx;
  std::unique_ptr<grpc::ClientReaderWriter<pb::StreamRequest, pb::StreamResponse>> rw;
  std::mutex mu;  // writes, closing the sending side and finishing
  // Set once WritesDone has been called. Write refuses from then on.
  bool send_closed = false;
  bool finished = false;
  grpc::Status status;

  bool Write(const pb::StreamRequest& req) {
    std::lock_guard lock(mu);
    if (send_closed || finished) return false;
    // False also when the stream is broken, which the send loop treats as the end of the stream.
    return rw->Write(req);
  }
  bool CloseSend() {
    std::lock_guard lock(mu);
    // A second close, or a close after Finish, reports success without touching the stream.
    if (send_closed || finished) return true;
    send_closed = true;
    return rw->WritesDone();
  }
  // Only after Read has returned false.
  grpc::Status Finish() {
    std::lock_guard lock(mu);
    // Finish runs at most once. Later calls return the stored status.
    if (!finished) {
      status = rw->Finish();
      finished = true;
    }
    return status;
  }
  ~StreamCall() {
    // Cancelling first makes the drain loop's Read return quickly. The call is then finished, so
    // it is not released while still open.
    ctx->TryCancel();
    if (rw != nullptr && !finished) {
      pb::StreamResponse drop;
      while (rw->Read(&drop)) {
      }
      rw->Finish();
    }
  }
};

// ---- options and construction ----

Option WithAddress(std::string address) {
  // Each Option is a function that NewClient applies to the new client in the order given, so a
  // later option overrides an earlier one.
  return [a = std::move(address)](Client& c) {
    c.address_ = a;
    return Status::Ok();
  };
}
Option WithNodeID(std::string node_id) {
  return [v = std::move(node_id)](Client& c) {
    c.nodeId_ = v;
    return Status::Ok();
  };
}
Option WithVersion(std::string version) {
  return [v = std::move(version)](Client& c) {
    c.version_ = v;
    return Status::Ok();
  };
}
Option WithName(std::string name) {
  return [v = std::move(name)](Client& c) {
    c.name_ = v;
    return Status::Ok();
  };
}
Option WithPrivateKey(std::string key_text) {
  return [v = std::move(key_text)](Client& c) -> Status {
    // UnmarshalTextPrivateKey works on a copy of the held key and refuses when there is none, so a
    // fresh key is made first.
    if (c.privateKey() == nullptr) {
      if (auto st = c.NewPrivateKey(); !st) return st;
    }
    return c.UnmarshalTextPrivateKey(v);
  };
}
Option WithEngineFactory(EngineFactory factory) {
  return [f = std::move(factory)](Client& c) {
    c.factory_ = f;
    return Status::Ok();
  };
}
Option WithTimings(Timings timings) {
  return [timings](Client& c) {
    c.timings_ = timings;
    return Status::Ok();
  };
}

Client::Client() : name_(HostName()) {
  // The name defaults to the host name. This default factory builds the engine through
  // core::daemon::New, and WithEngineFactory replaces it.
  factory_ = [](std::unique_ptr<core::config::Config> cfg) { return core::daemon::New(std::move(cfg)); };
}

Result<std::shared_ptr<Client>> NewClient(const std::vector<Option>& options) {
  std::shared_ptr<Client> c(new Client());
  for (const auto& opt : options) {
    // The first failing option ends construction with its error.
    if (auto st = opt(*c); !st) return st.error();
  }
  // The node ID is the only required option.
  if (c->nodeId_.empty()) return Error("nodeId is required");

  grpc::ChannelArguments args;
  // Reconnect attempts wait 1 s at first and grow to at most 120 s.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 0);  // no minimum connect time-out
  // A keepalive ping is sent every 10 s and must be acknowledged within 3 s. Pings are allowed
  // with no call active, and 0 removes the cap on pings without data.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // Every client gets a connection of its own, so that a replaced client
  // takes its connection with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  c->conn_ = grpc::CreateCustomChannel(c->address_, grpc::InsecureChannelCredentials(), args);
  if (c->conn_ == nullptr) return Errorf("cannot open a connection to {}", c->address_);

  // Built after the options, so the name and version include their values. getMacForConn opens a
  // test connection to address_ and can take up to call_deadline.
  auto md = std::make_shared<Client::Md>(Client::Md{
      {kNodeIdKey, c->nodeId_},
      {kArchKey, BuildArch()},
      {kOsKey, "windows"},
      {kNameKey, c->Name()},
      {kVersionKey, c->version()},
      {kMacKey, c->getMacForConn()},
  });
  {
    std::lock_guard lock(c->mu_);
    // md_ is only ever replaced as a whole pointer. Readers copy the shared_ptr and never see a
    // list being changed.
    c->md_ = std::move(md);
  }
  c->peerCli_ = pb::Peer::NewStub(c->conn_);
  // tasks_mu_ is held while the threads start, so Shutdown cannot move monitor_ or prober_ while
  // they are being set.
  std::lock_guard lock(c->tasks_mu_);
  // The threads hold a raw pointer. This stays valid because the destructor's Shutdown joins them
  // before the members go.
  c->monitor_ = std::thread([raw = c.get()] { raw->monitorConnection(); });
  c->prober_ = std::thread([raw = c.get()] { raw->StartPingOffline(); });
  return c;
}

Client::~Client() { Shutdown(); }

// ---- identity ----

std::string Client::Name() const {
  std::lock_guard lock(mu_);
  return name_;
}

std::string Client::version() const {
  std::lock_guard lock(mu_);
  return version_;
}

// Changes swap in a new object, so a pointer already handed out stays unchanged.
std::shared_ptr<const core::config::PrivateKey> Client::privateKey() const {
  std::lock_guard lock(mu_);
  return privateKey_;
}

Status Client::NewPrivateKey() {
  auto key = core::config::NewPrivateKey();
  if (!key) return key.error();
  std::lock_guard lock(mu_);
  privateKey_ = std::make_shared<core::config::PrivateKey>(std::move(*key));
  return Status::Ok();
}

Status Client::UnmarshalTextPrivateKey(const std::string& text) {
  std::lock_guard lock(mu_);
  if (privateKey_ == nullptr) return Error("private key not initialized");
  // The text is parsed into a copy, so a failed parse leaves the current key as it was.
  auto next = std::make_shared<core::config::PrivateKey>(*privateKey_);
  if (auto st = next->UnmarshalText(text); !st) return st;
  privateKey_ = std::move(next);
  return Status::Ok();
}

std::vector<std::pair<std::string, std::string>> Client::Metadata() const {
  std::lock_guard lock(mu_);
  // Gives an empty list until NewClient has set md_.
  return md_ ? *md_ : Md{};
}

void Client::setMd(const std::string& key, const std::string& value) {
  std::string k = key;
  // Keys are lower-cased, so "Name" and "name" share one entry.
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char ch) { return std::tolower(ch); });
  std::lock_guard lock(mu_);
  if (md_ == nullptr) return;
  // Copy on write: contexts built earlier keep their snapshot. An existing key is overwritten in
  // place and a new key is appended.
  auto next = std::make_shared<Md>(*md_);
  auto it = std::find_if(next->begin(), next->end(), [&](const auto& kv) { return kv.first == k; });
  if (it != next->end()) {
    it->second = value;
  } else {
    next->emplace_back(k, value);
  }
  md_ = std::move(next);
}

std::unique_ptr<grpc::ClientContext> Client::CallContext(bool deadline) const {
  auto ctx = std::make_unique<grpc::ClientContext>();
  // Only unary calls get a deadline of now plus call_deadline. The stream passes false because it
  // stays open indefinitely.
  if (deadline) ctx->set_deadline(std::chrono::system_clock::now() + timings_.call_deadline);
  std::shared_ptr<const Md> md;
  {
    std::lock_guard lock(mu_);
    // The metadata is snapshotted under the lock and added to the context after the lock is
    // released.
    md = md_;
  }
  if (md) {
    for (const auto& [k, v] : *md) ctx->AddMetadata(k, v);
  }
  return ctx;
}

// Finds the local address used to reach the server, then the interface that holds that address,
// then that interface's AF_PACKET entry. Returns an empty string when any step fails.
std::string Client::getMacForConn() const {
  std::optional<sockaddr_storage> local = LocalAddressTowards(address_, timings_.call_deadline);
  if (!local) return "";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string iface;
  // The first interface whose address matches wins.
  for (ifaddrs* i = list; i != nullptr && iface.empty(); i = i->ifa_next) {
    if (SameIp(i->ifa_addr, *local)) iface = i->ifa_name;
  }
  std::string mac;
  for (ifaddrs* i = list; i != nullptr && !iface.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || iface != i->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    bool nonzero = std::any_of(ll->sll_addr, ll->sll_addr + ll->sll_halen, [](uint8_t b) { return b != 0; });
    if (!nonzero) break;  // no hardware address (loopback, tunnels)
    // Formats lower-case hex joined by colons, so bytes 0x0a, 0x1b give "0a:1b".
    for (int b = 0; b < ll->sll_halen; ++b) mac += fmt::format("{}{:02x}", b ? ":" : "", ll->sll_addr[b]);
    break;
  }
  freeifaddrs(list);
  return mac;
}

Status Client::UpdateName(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    // The name and its metadata change before the call, so they keep the new value even if the
    // call fails or the client has been shut down.
    name_ = name;
  }
  setMd(kNameKey, name);
  // Built after setMd, so the request already carries the new name in its metadata.
  auto ctx = CallContext(true);
  pb::UpdateNameRequest req;
  req.set_name(name);
  pb::UpdateNameResponse resp;
  // done_ is checked right before the call, so a shut-down client returns an error and makes no
  // call.
  if (done_) return ShutDownError();
  grpc::Status st = peerCli_->UpdateName(ctx.get(), req, &resp);
  if (!st.ok()) return GrpcError(st);
  return Status::Ok();
}

Status Client::UpdateVersion(const std::string& version) {
  {
    std::lock_guard lock(mu_);
    version_ = version;
  }
  setMd(kVersionKey, version);
  auto ctx = CallContext(true);
  pb::UpdateVersionRequest req;
  req.set_version(version);
  pb::UpdateVersionResponse resp;
  if (done_) return ShutDownError();
  grpc::Status st = peerCli_->UpdateVersion(ctx.get(), req, &resp);
  if (!st.ok()) return GrpcError(st);
  return Status::Ok();
}

int Client::ConnState() const {
  // GetState(false) does not trigger a connect. A client without a channel, or one after Shutdown,
  // reports the shutdown state.
  return conn_ && !done_ ? static_cast<int>(conn_->GetState(false)) : GRPC_CHANNEL_SHUTDOWN;
}

// ---- shared fields ----

std::shared_ptr<CurrentNetwork> Client::Cur() const {
  std::lock_guard lock(mu_);
  return cur_;
}

void Client::SetCur(std::shared_ptr<CurrentNetwork> cur) {
  std::lock_guard lock(mu_);
  cur_ = std::move(cur);
}

std::string Client::JoinStatus() const {
  std::lock_guard lock(mu_);
  return joinStatus_;
}

std::vector<addPeerRoutesHelper> Client::OldRoute() const {
  std::lock_guard lock(route_mu_);
  return oldRoute_;
}

std::shared_ptr<Client::StreamCall> Client::stream() const {
  std::lock_guard lock(mu_);
  // Hands out a shared copy, so a loop's call stays alive after it has been forgotten.
  return streamCli_;
}

void Client::ForgetStream(const std::shared_ptr<StreamCall>& call) {
  {
    std::lock_guard lock(mu_);
    // The slot is cleared only if it still holds this call, so a newer stream opened by the
    // monitor is kept. The given call is cancelled either way, so its pending Read returns.
    if (streamCli_ == call) streamCli_.reset();
  }
  if (call) call->ctx->TryCancel();
}

bool Client::Sleep(std::chrono::nanoseconds d) const {
  std::unique_lock lock(sleep_mu_);
  // True when the full time passed without shutdown. False when done_ is set, at once if it was
  // already set.
  return !sleep_cv_.wait_for(lock, d, [this] { return done_.load(); });
}

// ---- connection monitor and member stream ----

void Client::monitorConnection() {
  using namespace std::chrono_literals;
  std::chrono::nanoseconds backoff = 1s;
  while (true) {
    if (done_) {
      Log().Info("stream canceled");
      return;
    }
    // GetState(true) also asks an idle channel to connect.
    grpc_connectivity_state state = conn_->GetState(true);
    Log().Info("grpc state: {}", static_cast<int>(state));
    if (state == GRPC_CHANNEL_READY) {
      // Each time the channel is ready with a network joined, its status is reported. On failure
      // the round pauses and starts over.
      if (auto cur = Cur()) {
        auto ctx = CallContext(true);
        pb::UpdateStatusRequest req;
        req.set_uuid(cur->Uid);
        pb::UpdateStatusResponse resp;
        grpc::Status st = peerCli_->UpdateStatus(ctx.get(), req, &resp);
        if (!st.ok()) {
          Log().Error("Failed to update status: {}", GrpcError(st).message());
          Sleep(timings_.retry_pause);
          backoff = 1s;
          continue;
        }
      }
      // A stream opens only when none is held. Its context has no deadline.
      if (stream() == nullptr) {
        auto call = std::make_shared<StreamCall>();
        call->ctx = CallContext(false);
        call->rw = peerCli_->Stream(call->ctx.get());
        if (call->rw == nullptr) {
          Log().Error("Failed to create stream: {}", "no stream");
          Sleep(timings_.retry_pause);
          backoff = 1s;
          continue;
        }
        {
          std::lock_guard lock(mu_);
          streamCli_ = call;
        }
        // Called after streamCli_ is published, so loops that start here find the stream.
        EnsureLoops();
      }
      backoff = 1s;
    } else {
      // Each not-ready round multiplies the wait by 1.5, giving 1.5 s, then 2.25 s, then 3.375 s,
      // capped at 30 s. A ready round resets it to 1 s.
      backoff = std::min<std::chrono::nanoseconds>(
          std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(backoff.count()) * 1.5)), 30s);
      Log().Warn("Connection not ready, waiting {} before retry", DurationText(backoff));
      Sleep(backoff);
    }
    // Wait for the state to change. A stream the server ended while the
    // connection stayed ready is reopened too, without waiting for the
    // connection to drop first.
    while (!done_) {
      // Waits in 200 ms steps, so done_ is noticed within one step.
      if (conn_->WaitForStateChange(state, std::chrono::system_clock::now() + 200ms)) break;
      if (state == GRPC_CHANNEL_READY && stream() == nullptr) break;
    }
  }
}

void Client::EnsureLoops() {
  // Runs under tasks_mu_ and refuses after done_. Each flag is set before its thread starts, so a
  // second call never starts a second loop of the same kind, and a finished thread object is
  // joined before it is reused.
  std::lock_guard lock(tasks_mu_);
  if (done_) return;
  if (!send_running_) {
    if (send_.joinable()) send_.join();
    send_running_ = true;
    send_ = std::thread([this] {
      streamSend();
      // The thread clears its own flag as its last step. EnsureLoops then restarts it for the next
      // stream.
      send_running_ = false;
    });
  }
  if (!recv_running_) {
    if (recv_.joinable()) recv_.join();
    recv_running_ = true;
    recv_ = std::thread([this] {
      streamRecv();
      recv_running_ = false;
    });
  }
}

void Client::streamSend() {
  // Every stream_period, the network id is written as a heartbeat. The loop ends when Sleep
  // reports shutdown.
  while (Sleep(timings_.stream_period)) {
    auto call = stream();
    auto cur = Cur();
    // With no stream or no joined network, it waits a further retry_pause and tries again.
    if (call == nullptr || cur == nullptr) {
      if (!Sleep(timings_.retry_pause)) break;
      continue;
    }
    pb::StreamRequest req;
    req.set_network_id(cur->id);
    if (call->Write(req)) continue;
    // A failed write closes the sending side and forgets the stream, so the monitor opens a new
    // one. Only a failed WritesDone ends this thread.
    Log().Error("streamCli send error : {}", "EOF");
    bool closed = call->CloseSend();
    ForgetStream(call);
    if (!closed) {
      Log().Error("Stream send error: {}", "close send failed");
      return;
    }
  }
  // On shutdown, the sending side of any remaining stream is closed.
  if (auto call = stream()) {
    call->CloseSend();
    ForgetStream(call);
  }
}

void Client::streamRecv() {
  while (!done_) {
    auto call = stream();
    if (call == nullptr) {
      Sleep(timings_.retry_pause);
      continue;
    }
    pb::StreamResponse resp;
    // Read blocks until a message arrives, the stream ends or the call is cancelled.
    if (call->rw->Read(&resp)) {
      ApplyUpdate(resp);
      continue;
    }
    if (done_) break;
    if (stream() != call) continue;  // forgotten by the send loop meanwhile
    // Finish is called only after Read has returned false, as StreamCall requires.
    grpc::Status st = call->Finish();
    // A stream ended by the server is forgotten, and the loop waits reopen_pause for the monitor's
    // next stream. Any other error ends this thread, which EnsureLoops restarts.
    if (ClosedByServer(st)) {
      Log().Warn("Connection closed by server, will retry: {}", st.ok() ? "EOF" : GrpcError(st).message());
      call->CloseSend();
      ForgetStream(call);
      Sleep(timings_.reopen_pause);
      continue;
    }
    Log().Error("Stream receive error: {}", GrpcError(st).message());
    return;
  }
  if (auto call = stream()) {
    call->CloseSend();
    ForgetStream(call);
  }
}

void Client::ApplyUpdate(const pb::StreamResponse& resp) {
  // Responses with a nonzero code, or with no members and no routes, are dropped, so they never
  // remove routes.
  if (resp.code() != 0) return;
  if (resp.members().empty() && resp.routes().empty()) return;
  // Copied into std::map, so logs and later passes run in key order.
  std::map<std::string, pb::OnlineMember> members(resp.members().begin(), resp.members().end());
  std::map<std::string, pb::RouteInfo> routes(resp.routes().begin(), resp.routes().end());
  Log().Info("members: {}", MemberMapText(members));
  Log().Info("routes: {}", RouteMapText(routes));

  // The wanted routing, one entry per peer ID.
  std::vector<addPeerRoutesHelper> wanted;
  for (const auto& [key, m] : members) {
    auto addr = core::util::Prefix::Parse(m.ip() + "/32");
    if (!addr) {
      Log().Error("member {} has a malformed address \"{}\"", m.p2p_id(), m.ip());
      continue;
    }
    wanted.push_back({m.p2p_id(), {*addr}, {}});
  }
  for (const auto& [subnet, info] : routes) {
    auto gw = core::util::Prefix::Parse(info.gateway() + "/32");
    auto net = core::util::Prefix::Parse(subnet);
    if (!gw || !net) {
      Log().Error("route \"{}\" via \"{}\": malformed prefix", subnet, info.gateway());
      continue;
    }
    // Each route becomes an entry for its gateway peer, holding the gateway as a /32 address and
    // the subnet at priority 200.
    wanted.push_back({info.p2p_id(), {*gw}, {{*net, 200}}});
  }
  std::vector<addPeerRoutesHelper> merged;
  for (auto& e : wanted) {
    auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.id == e.id; });
    if (it == merged.end()) {
      merged.push_back(std::move(e));
      continue;
    }
    it->addrs.insert(it->addrs.end(), e.addrs.begin(), e.addrs.end());
    for (const auto& r : e.routes) it->routes.insert(r);  // the first entry's priority stays
  }
  // Sorting by ID makes the result independent of the order in the maps.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.id < b.id; });

  // route_mu_ is held from the diff until oldRoute_ is replaced. JointNetwork, CloseNetwork and
  // Shutdown take it too, so the engine and oldRoute_ always change together.
  std::lock_guard lock(route_mu_);
  std::vector<const addPeerRoutesHelper*> added, changed;
  std::vector<std::string> deleted;
  // Added means an ID not in oldRoute_, and changed means one present but not Equal. The pointers
  // into merged stay valid until merged is moved at the end.
  for (const auto& e : merged) {
    auto old = std::find_if(oldRoute_.begin(), oldRoute_.end(), [&](const auto& o) { return o.id == e.id; });
    if (old == oldRoute_.end()) {
      added.push_back(&e);
    } else if (!e.Equal(*old)) {
      changed.push_back(&e);
    }
  }
  for (const auto& o : oldRoute_) {
    if (std::none_of(merged.begin(), merged.end(), [&](const auto& e) { return e.id == o.id; })) {
      deleted.push_back(o.id);
    }
  }
  auto cur = Cur();
  // With no engine or no changes, oldRoute_ and the stored members are left as they were, and the
  // next update is compared against the same baseline.
  if (cur == nullptr || cur->Daemon == nullptr) return;
  if (added.empty() && deleted.empty() && changed.empty()) return;

  for (const auto* e : added) {
    std::string line = fmt::format("add peer route id: {},routes:", e->id);
    for (const auto& [p, prio] : e->routes) line += p.ToString() + ",";
    line += "addrs :";
    for (const auto& a : e->addrs) line += a.ToString() + ",";
    Log().Info("{}", line);
    cur->Daemon->AddPeerRoutes(e->id, e->addrs, e->routes);
    // Each newly added peer is pinged once on its own thread, bounded by probe_period, so it gets
    // a ping entry without waiting for a probe pass.
    Spawn([this, id = e->id] { PingAndSore(id, timings_.probe_period); });
  }
  for (const auto& id : deleted) {
    Log().Info("delete peer route {}", id);
    cur->Daemon->DeletePeerRoutes(id);
  }
  for (const auto* e : changed) {
    std::string line = fmt::format("set peer route id:{} routes:", e->id);
    for (const auto& [p, prio] : e->routes) line += p.ToString() + ",";
    line += "addrs :";
    for (const auto& a : e->addrs) line += " " + a.ToString() + ",";
    Log().Info("{}", line);
    cur->Daemon->SetPeerRoutes(e->id, e->addrs, e->routes);
  }
  // Becomes the baseline for the next diff.
  oldRoute_ = std::move(merged);
  cur->SetMembers(std::move(members), std::move(routes));
}

// ---- joining and leaving ----

Status Client::CloseEngine(const std::shared_ptr<CurrentNetwork>& cur) {
  // Having nothing to close counts as success.
  if (cur == nullptr || cur->Daemon == nullptr) return Status::Ok();
  return cur->Daemon->Close();
}

Status Client::JointNetwork(const std::string& uuid) {
  std::lock_guard join(join_mu_);
  // Shutdown marks the client before it closes the engine under this lock:
  // a join either ends before that (and its engine is closed) or is refused.
  if (done_) return ShutDownError();
  // The public address is looked up from the configured echo URLs before the join request is sent.
  std::string public_ip = LookupPublicIp(settings::IpEchoUrls());

  pb::JoinNetworkRequest req;
  req.set_uuid(uuid);
  req.set_public_ip(public_ip);
  pb::JoinNetworkResponse resp;
  {
    auto ctx = CallContext(true);
    grpc::Status st = peerCli_->JoinNetwork(ctx.get(), req, &resp);
    if (!st.ok()) return GrpcError(st);
  }
  {
    std::lock_guard lock(mu_);
    // Stored whatever the status is, before it is checked for "online".
    joinStatus_ = resp.status();
  }

  {
    // The engine of the network joined before goes, also when the same
    // network is joined again: it would run on unreachable otherwise, and
    // the new engine must learn every member afresh.
    std::lock_guard routes(route_mu_);
    if (auto old = Cur()) {
      // If the old engine fails to close, the join stops with that error and the old network stays
      // current.
      if (auto st = CloseEngine(old); !st) return st;
      Log().Info("network closed{}", old->Uid);
      SetCur(nullptr);
      oldRoute_.clear();
    }
  }

  // Any status other than "online" ends the join successfully with no network set.
  if (resp.status() != "online") return Status::Ok();
  if (resp.log_record_id() == 0) return Error("join network faild log record id is 0");
  // From here on, later calls carry the log record ID as metadata.
  setMd(kLogRecordIdKey, std::to_string(resp.log_record_id()));

  auto prefix = core::util::Prefix::Parse(resp.ip());
  if (!prefix) return Errorf("invalid CIDR address: {}", resp.ip());
  auto cur = std::make_shared<CurrentNetwork>();
  cur->Uid = uuid;
  cur->id = resp.network_id();
  // A /32 is kept as given. A wider prefix is stored as its address with /32 appended.
  cur->Ip = prefix->bits() == 32 ? resp.ip() : prefix->addr().ToString() + "/32";
  cur->Name = resp.name();

  std::shared_ptr<core::config::PrivateKey> key;
  // The engine gets its own copy of the held key. When no key is held, a fresh key is made for
  // this engine only and is not stored on the client.
  if (auto held = privateKey()) {
    key = std::make_shared<core::config::PrivateKey>(*held);
  } else {
    auto fresh = core::config::NewPrivateKey();
    if (!fresh) return fresh.error();
    key = std::make_shared<core::config::PrivateKey>(std::move(*fresh));
  }
  auto engine = factory_(BuildEngineConfig(*prefix, std::move(key)));
  if (!engine) return engine.error();
  std::shared_ptr<core::daemon::Daemon> daemon(std::move(*engine));

  // The engine's local P2P ID is reported to the server before the engine starts.
  pb::UpdateMemberP2PIDRequest p2p;
  p2p.set_network_id(resp.network_id());
  p2p.set_p2p_id(daemon->LocalID());
  pb::UpdateMemberP2PIDResponse p2p_resp;
  {
    auto ctx = CallContext(true);
    grpc::Status st = peerCli_->UpdateMemberP2PID(ctx.get(), p2p, &p2p_resp);
    if (!st.ok()) {
      (void)daemon->Close();  // never started; releases its device and host
      return GrpcError(st);
    }
  }
  cur->Daemon = daemon;
  {
    // Published under route_mu_ so that ApplyUpdate's diff, which reads Cur under the same lock,
    // sees the network and its empty baseline together.
    std::lock_guard routes(route_mu_);
    SetCur(cur);
  }
  // If Start fails, the network stays set as current.
  return daemon->Start();
}

Status Client::CloseNetwork(const std::string& uuid) {
  std::lock_guard join(join_mu_);
  std::lock_guard routes(route_mu_);
  auto cur = Cur();
  // Only the current network's UUID is closed. Any other UUID returns success and changes nothing.
  if (cur == nullptr || cur->Uid != uuid) return Status::Ok();
  Status closed = CloseEngine(cur);
  // The routing baseline is cleared even when closing fails. On failure the network stays current.
  oldRoute_.clear();
  if (!closed) return closed;
  pb::UpdateStatusRequest req;
  req.set_uuid(uuid);
  req.set_status(pb::PEER_STATUS_OFFLINE);
  pb::UpdateStatusResponse resp;
  auto ctx = CallContext(true);
  // If the offline report fails, the engine is already closed but the network stays set as
  // current.
  grpc::Status st = peerCli_->UpdateStatus(ctx.get(), req, &resp);
  if (!st.ok()) return GrpcError(st);
  Log().Info("network closed{}", uuid);
  SetCur(nullptr);
  return Status::Ok();
}

Result<std::pair<std::string, std::string>> Client::GetNetworkByIdentifier(const std::string& identifier) {
  pb::GetNetworkByIdentifierRequest req;
  req.set_identifier(identifier);
  pb::GetNetworkByIdentifierResponse resp;
  auto ctx = CallContext(true);
  if (done_) return ShutDownError();
  grpc::Status st = peerCli_->GetNetworkByIdentifier(ctx.get(), req, &resp);
  if (!st.ok()) return GrpcError(st).Wrap("get network by identifier failed");
  // Returns the network's UUID and name, in that order.
  return std::make_pair(resp.uuid(), resp.name());
}

Result<std::string> Client::GetNetworkNameByUUID(const std::string& uuid) {
  pb::GetNetworkByUUIDRequest req;
  req.set_uuid(uuid);
  pb::GetNetworkByUUIDResponse resp;
  auto ctx = CallContext(true);
  if (done_) return ShutDownError();
  grpc::Status st = peerCli_->GetNetworkByUUID(ctx.get(), req, &resp);
  if (!st.ok()) return GrpcError(st);
  // A response without a network gives an empty name.
  return resp.has_network() ? resp.network().name() : std::string();
}

// ---- reachability ----

Result<std::string> Client::GetPeerStatus(const std::string& peer_id) {
  auto cur = Cur();
  if (cur == nullptr) return Error(kNotJoined);
  if (cur->Daemon == nullptr) return Error(kNoDaemon);
  // Returns the engine's state string for the peer. doPing counts "p2p" and "relay" as connected.
  return cur->Daemon->PeerState(peer_id);
}

void Client::PingAndSore(const std::string& peer_id, std::chrono::nanoseconds timeout) {
  // Runs on probe threads, so exceptions are caught and printed instead of ending the process. A
  // failed ping keeps the peer's previous entry.
  try {
    auto cur = Cur();
    if (cur == nullptr || cur->Daemon == nullptr) return;
    auto rtt = cur->Daemon->Ping(peer_id, timeout);
    if (!rtt) return;
    std::lock_guard lock(ping_mu_);
    ping_[peer_id] = *rtt;
  } catch (const std::exception& e) {
    std::printf("PingAndSore panic: %s\n", e.what());
  } catch (...) {
    std::printf("PingAndSore panic: %s\n", "unknown");
  }
}

std::map<std::string, std::chrono::nanoseconds> Client::Pings() const {
  std::lock_guard lock(ping_mu_);
  return ping_;
}

void Client::StartPingOffline() {
  // Every probe_period, a pass runs when the joined network has peers. The loop ends on shutdown.
  while (Sleep(timings_.probe_period)) {
    auto cur = Cur();
    if (cur != nullptr && cur->HasPeers()) doPing();
  }
}

// One pass: every member the engine is connected to is pinged, one after the
// other, each with the time left until the pass's deadline.
void Client::doPing() {
  // One deadline covers the whole pass, so a slow peer shortens the time left for the peers after
  // it.
  auto deadline = std::chrono::steady_clock::now() + timings_.probe_period;
  auto cur = Cur();
  if (cur == nullptr) return;
  // Iterates a copy of the peers, so stream updates can replace them during the pass.
  for (const auto& [key, m] : cur->LocalPeers()) {
    if (done_) return;
    auto state = GetPeerStatus(m.p2p_id());
    if (!state || (*state != "p2p" && *state != "relay")) continue;
    auto left = deadline - std::chrono::steady_clock::now();
    // The pass ends once the deadline has passed.
    if (left <= std::chrono::nanoseconds::zero()) return;
    PingAndSore(m.p2p_id(), left);
  }
}

void Client::Spawn(std::function<void()> task) {
  // Before a new thread starts, threads that reported finishing are joined and removed, so probes_
  // holds mostly running threads. A finishing thread records its ID under tasks_mu_ as its last
  // step.
  std::lock_guard lock(tasks_mu_);
  if (done_) return;
  for (auto id : probes_done_) {
    auto it = std::find_if(probes_.begin(), probes_.end(), [&](const auto& t) { return t.get_id() == id; });
    if (it != probes_.end()) {
      it->join();
      probes_.erase(it);
    }
  }
  probes_done_.clear();
  probes_.emplace_back([this, task = std::move(task)] {
    task();
    std::lock_guard done(tasks_mu_);
    probes_done_.push_back(std::this_thread::get_id());
  });
}

// ---- shutdown ----

void Client::Shutdown() {
  // Only the first call goes on, so the destructor's call after an explicit Shutdown does nothing.
  if (done_.exchange(true)) return;
  { std::lock_guard lock(sleep_mu_); }
  sleep_cv_.notify_all();
  // Cancelling makes the receive loop's blocking Read return.
  if (auto call = stream()) call->ctx->TryCancel();
  std::thread monitor, prober, send, recv;
  std::vector<std::thread> probes;
  {
    std::lock_guard lock(tasks_mu_);
    monitor = std::move(monitor_);
    prober = std::move(prober_);
  }
  if (monitor.joinable()) monitor.join();  // no loop starts after this
  {
    std::lock_guard lock(tasks_mu_);
    send = std::move(send_);
    recv = std::move(recv_);
  }
  // Cancels again, to catch a stream the monitor opened between the first cancel and its join.
  if (auto call = stream()) call->ctx->TryCancel();
  // These threads end through Sleep returning false or through their done_ checks.
  for (auto* t : {&prober, &send, &recv}) {
    if (t->joinable()) t->join();
  }
  {
    std::lock_guard lock(tasks_mu_);
    // Probes are joined without the lock, because a finishing probe takes tasks_mu_.
    probes = std::move(probes_);
    probes_done_.clear();
  }
  for (auto& t : probes) t.join();
  {
    // Takes join_mu_ then route_mu_, the same order as JointNetwork and CloseNetwork. It waits for
    // a join under way, and that join's engine is closed here.
    std::lock_guard join(join_mu_);
    std::lock_guard routes(route_mu_);
    if (auto cur = Cur()) {
      (void)CloseEngine(cur);
      SetCur(nullptr);
    }
    oldRoute_.clear();
  }
  {
    std::lock_guard lock(mu_);
    // The stream is released last, after every loop that used it has been joined.
    streamCli_.reset();
  }
  // The stub and the channel stay until the client itself goes: a caller on
  // another thread may still be inside a call on them (a client replaced
  // while a join was under way), and a call after this one is refused.
}

}  // namespace divi::cloud
