/*
 * Implements the gRPC Peer service over the Store. Every call except Login first resolves its
 * caller from request metadata through Identify. Identify caches each node's NodeInfo, so an
 * unchanged identity does not rewrite the node row. Handlers then validate fields and turn store
 * errors into gRPC codes with ToGrpc. Stream counts open streams per node, answers each request
 * with a snapshot of reachable members and routes, and marks the node offline when its last stream
 * closes. mu_ guards both nodes_ and open_streams_, and store calls run outside it.
 */
#include "server/control/peer_service.h"

#include <charconv>
#include <string_view>

#include <spdlog/spdlog.h>

namespace divi::server {

namespace {

// The limits are in bytes, not characters.
constexpr size_t kMaxIdLen = 128;
constexpr size_t kMaxTextLen = 256;

// Codes not listed here are logged, and the caller sees only "internal error".
grpc::Status ToGrpc(const Error& e) {
  switch (e.code()) {
    case kNotFound:
      return {grpc::StatusCode::NOT_FOUND, e.message()};
    case kInvalid:
      return {grpc::StatusCode::INVALID_ARGUMENT, e.message()};
    case kExhausted:
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, e.message()};
    case kExists:
      return {grpc::StatusCode::ALREADY_EXISTS, e.message()};
    default:
      spdlog::error("control: {}", e.message());
      return {grpc::StatusCode::INTERNAL, "internal error"};
  }
}

grpc::Status Invalid(std::string message) { return {grpc::StatusCode::INVALID_ARGUMENT, std::move(message)}; }

// A missing key yields an empty string, which IdentifyNode treats as no identity when it is the
// node id.
std::string Metadata(const grpc::ServerContext* ctx, std::string_view key) {
  const auto& md = ctx->client_metadata();
  auto it = md.find(grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return {};
  return std::string(it->second.data(), it->second.size());
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For example, "1.0" counts 3, and
// a two-character CJK string of 6 bytes counts 2.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

bool IsBase58(std::string_view s) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  for (char c : s) {
    if (kAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

void Fill(const Member& m, pb::OnlineMember* out) {
  out->set_p2p_id(m.p2p_id);
  out->set_ip(m.ip);
  out->set_remark(m.remark);
  out->set_name(m.node.name);
  out->set_version(m.node.version);
  out->set_arch(m.node.arch);
  out->set_os(m.node.os);
  out->set_node_id(m.node.node_id);
  out->set_create_at(m.created_at);
  out->set_update_at(m.updated_at);
}

}  // namespace

// A cache hit needs all six metadata fields equal to the cached NodeInfo; any change saves the
// node again and replaces the entry. mu_ is released across SaveNode, so the store write does not
// hold up other callers.
Result<int64_t> PeerService::IdentifyNode(const grpc::ServerContext* ctx) {
  NodeInfo info{Metadata(ctx, kNodeIdKey), Metadata(ctx, kNameKey),    Metadata(ctx, kArchKey),
                Metadata(ctx, kOsKey),     Metadata(ctx, kVersionKey), Metadata(ctx, kMacKey)};
  // These errors carry no code, which Identify turns into UNAUTHENTICATED; errors from the store
  // keep their own code.
  if (info.node_id.empty()) return Error(fmt::format("missing caller identity ({} metadata)", kNodeIdKey));
  if (info.node_id.size() > kMaxIdLen)
    return Error(fmt::format("{} longer than {} bytes", kNodeIdKey, kMaxIdLen));
  for (const std::string* s : {&info.name, &info.arch, &info.os, &info.version, &info.mac}) {
    if (s->size() > kMaxTextLen)
      return Error(fmt::format("identity metadata longer than {} bytes", kMaxTextLen));
  }
  {
    std::lock_guard lock(mu_);
    auto it = nodes_.find(info.node_id);
    if (it != nodes_.end() && it->second.first == info) return it->second.second;
  }
  auto id = store_.SaveNode(info);
  if (!id) return id.error();
  std::lock_guard lock(mu_);
  nodes_[info.node_id] = {info, *id};
  return *id;
}

grpc::Status PeerService::Identify(const grpc::ServerContext* ctx, int64_t* peer_id) {
  auto id = IdentifyNode(ctx);
  if (!id) {
    if (id.error().code() != 0) return ToGrpc(id.error());
    return {grpc::StatusCode::UNAUTHENTICATED, id.error().message()};
  }
  *peer_id = *id;
  return grpc::Status::OK;
}

grpc::Status PeerService::Login(grpc::ServerContext* ctx, const pb::LoginRequest* req,
                                pb::LoginResponse* resp) {
  // Login takes the identity from the request body, not metadata, and records a login with network
  // 0 and no IP.
  if (CodePoints(req->version()) < 3) {
    return Invalid("invalid LoginRequest.Version: value length must be at least 3 runes");
  }
  if (req->node_id().empty() || req->node_id().size() > kMaxIdLen) {
    return Invalid(fmt::format("node_id must have 1 to {} bytes", kMaxIdLen));
  }
  for (const std::string* s : {&req->name(), &req->arch(), &req->os(), &req->version(), &req->mac()}) {
    if (s->size() > kMaxTextLen) return Invalid(fmt::format("fields are limited to {} bytes", kMaxTextLen));
  }
  auto id =
      store_.SaveNode({req->node_id(), req->name(), req->arch(), req->os(), req->version(), req->mac()});
  if (!id) return ToGrpc(id.error());
  auto record = store_.AddLoginRecord(*id, 0, "", req->mac());
  if (!record) return ToGrpc(record.error());
  resp->set_peer_id(*id);
  resp->set_log_record_id(*record);
  return grpc::Status::OK;
}

void PeerService::StreamOpened(int64_t peer_id) {
  std::lock_guard lock(mu_);
  // operator[] creates a zero entry for a node's first stream; latest holds the time the most
  // recent stream opened.
  auto& open = open_streams_[peer_id];
  ++open.count;
  open.latest = Store::Timestamp(std::chrono::system_clock::now());
}

void PeerService::StreamClosed(int64_t peer_id) {
  std::string latest;
  {
    std::lock_guard lock(mu_);
    auto it = open_streams_.find(peer_id);
    // The entry exists because StreamClosed only follows a StreamOpened for the same peer_id. A
    // count still above zero means other streams remain.
    if (--it->second.count > 0) return;
    latest = std::move(it->second.latest);
    open_streams_.erase(it);
  }
  // A client that reconnects reports itself online before it opens its new
  // stream, possibly before the old one is seen to end; that report stands.
  spdlog::info("control: node {} closed its last member stream", peer_id);
  if (auto st = store_.SetNodeOffline(peer_id, latest); !st) {
    spdlog::error("control: node {} left, but marking it offline failed: {}", peer_id, st.error().message());
  }
}

pb::StreamResponse PeerService::MemberUpdate(int64_t peer_id, int64_t network_id) {
  pb::StreamResponse resp;
  // Errors go inside the response with the gRPC code, so the stream stays open. Clear removes any
  // partly filled members or routes.
  auto fail = [&](const Error& e) {
    const grpc::Status s = ToGrpc(e);
    resp.Clear();
    resp.set_code(s.error_code());
    resp.set_err_msg(s.error_message());
    return resp;
  };
  // A caller outside the network gets NotFound before any member data is read.
  if (auto self = store_.MemberOf(peer_id, network_id); !self) {
    if (self.error().code() == kNotFound) return fail(Error("not a member of this network", kNotFound));
    return fail(self.error());
  }
  auto members = store_.ReachableMembers(network_id);
  if (!members) return fail(members.error());
  auto routes = store_.ReachableRoutes(network_id);
  if (!routes) return fail(routes.error());
  // Members are keyed by node id and routes by CIDR, so a repeated key keeps the last row.
  for (const Member& m : *members) Fill(m, &(*resp.mutable_members())[m.node.node_id]);
  for (const Route& r : *routes) {
    auto& info = (*resp.mutable_routes())[r.cidr];
    info.set_gateway(r.gateway);
    info.set_p2p_id(r.p2p_id);
  }
  return resp;
}

grpc::Status PeerService::Stream(grpc::ServerContext* ctx,
                                 grpc::ServerReaderWriter<pb::StreamResponse, pb::StreamRequest>* stream) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  StreamOpened(peer_id);
  pb::StreamRequest req;
  // Each request gets one answer. The loop ends when the client stops sending or a write fails,
  // and the stream then counts as closed with status OK.
  while (stream->Read(&req)) {
    if (!stream->Write(MemberUpdate(peer_id, req.network_id()))) break;
  }
  StreamClosed(peer_id);
  return grpc::Status::OK;
}

grpc::Status PeerService::JoinNetwork(grpc::ServerContext* ctx, const pb::JoinNetworkRequest* req,
                                      pb::JoinNetworkResponse* resp) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  if (req->uuid().empty()) return Invalid("uuid is required");
  if (req->public_ip().size() > 64) return Invalid("public_ip is too long");
  auto joined = store_.Join(peer_id, req->uuid(), req->public_ip(), Metadata(ctx, kMacKey));
  if (!joined) return ToGrpc(joined.error());
  resp->set_ip(fmt::format("{}/{}", joined->member.ip, joined->prefix_len));
  resp->set_network_id(joined->network.id);
  resp->set_status(std::string(kOnline));
  resp->set_name(joined->network.name);
  resp->set_log_record_id(joined->log_record_id);
  spdlog::info("control: node {:?} joined network {} as {}", joined->member.node.node_id,
               joined->network.uuid, resp->ip());
  return grpc::Status::OK;
}

grpc::Status PeerService::UpdateMemberP2PID(grpc::ServerContext* ctx, const pb::UpdateMemberP2PIDRequest* req,
                                            pb::UpdateMemberP2PIDResponse*) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  // The id must be 1 to 128 bytes, all Base58.
  if (req->p2p_id().empty() || req->p2p_id().size() > kMaxIdLen || !IsBase58(req->p2p_id())) {
    return Invalid("p2p_id must be a Base58 peer ID");
  }
  if (auto st = store_.SetP2PId(peer_id, req->network_id(), req->p2p_id()); !st) return ToGrpc(st.error());
  return grpc::Status::OK;
}

grpc::Status PeerService::GetNetworkByIdentifier(grpc::ServerContext* ctx,
                                                 const pb::GetNetworkByIdentifierRequest* req,
                                                 pb::GetNetworkByIdentifierResponse* resp) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  auto network = store_.NetworkByIdentifier(req->identifier());
  if (!network) return ToGrpc(network.error());
  resp->set_uuid(network->uuid);
  resp->set_name(network->name);
  return grpc::Status::OK;
}

grpc::Status PeerService::GetNetworkByUUID(grpc::ServerContext* ctx, const pb::GetNetworkByUUIDRequest* req,
                                           pb::GetNetworkByUUIDResponse* resp) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  auto network = store_.NetworkByUuid(req->uuid());
  if (!network) return ToGrpc(network.error());
  auto* out = resp->mutable_network();
  out->set_id(network->id);
  out->set_identifier(network->identifier);
  out->set_name(network->name);
  out->set_status(network->status);
  return grpc::Status::OK;
}

grpc::Status PeerService::UpdateName(grpc::ServerContext* ctx, const pb::UpdateNameRequest* req,
                                     pb::UpdateNameResponse*) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  if (req->name().size() > kMaxTextLen) return Invalid("name is too long");
  if (auto st = store_.SetNodeName(peer_id, req->name()); !st) return ToGrpc(st.error());
  return grpc::Status::OK;
}

grpc::Status PeerService::UpdateVersion(grpc::ServerContext* ctx, const pb::UpdateVersionRequest* req,
                                        pb::UpdateVersionResponse*) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  if (req->version().size() > kMaxTextLen) return Invalid("version is too long");
  if (auto st = store_.SetNodeVersion(peer_id, req->version()); !st) return ToGrpc(st.error());
  return grpc::Status::OK;
}

grpc::Status PeerService::UpdateStatus(grpc::ServerContext* ctx, const pb::UpdateStatusRequest* req,
                                       pb::UpdateStatusResponse*) {
  int64_t peer_id = 0;
  if (auto s = Identify(ctx, &peer_id); !s.ok()) return s;
  std::string_view state;
  switch (req->status()) {
    // A client reports "unspecified" when its connection comes back while it
    // is still joined: it is there again.
    case pb::PEER_STATUS_UNSPECIFIED:
    case pb::PEER_STATUS_ONLINE:
      state = kOnline;
      break;
    case pb::PEER_STATUS_OFFLINE:
      state = kOffline;
      break;
    default:
      return Invalid("a node can only report itself online or offline");
  }
  // The network is looked up by uuid, and an unknown uuid returns the store's error code.
  auto network = store_.NetworkByUuid(req->uuid());
  if (!network) return ToGrpc(network.error());
  if (auto st = store_.SetState(peer_id, network->id, state); !st) return ToGrpc(st.error());
  spdlog::info("control: node {} is {} in network {}", peer_id, state, network->uuid);
  return grpc::Status::OK;
}

}  // namespace divi::server
