// The control plane's Peer service over the store.
//
// Nodes never log in: each call carries the node's identity as call metadata
// and the service records it as it comes. A node counts as connected while it
// holds a member stream open; when its last stream ends (the process died or
// the connection broke) its memberships go offline, so that others stop
// routing to it without waiting for a goodbye that may never come.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "cloud/api/peer/service/v1/peer.grpc.pb.h"
#include "server/control/store.h"

namespace divi::server {

namespace pb = ::peer::service::v1;

// Metadata keys of the caller's identity; binary ("-bin") keys travel base64
// encoded and arrive decoded.
inline constexpr char kNodeIdKey[] = "node_id-bin";
inline constexpr char kArchKey[] = "arch-bin";
inline constexpr char kOsKey[] = "os-bin";
inline constexpr char kNameKey[] = "name-bin";
inline constexpr char kVersionKey[] = "version-bin";
inline constexpr char kMacKey[] = "mac-bin";
inline constexpr char kLogRecordIdKey[] = "log_record_id";

class PeerService final : public pb::Peer::Service {
 public:
  explicit PeerService(Store& store) : store_(store) {}

  grpc::Status Login(grpc::ServerContext* ctx, const pb::LoginRequest* req, pb::LoginResponse* resp) override;
  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<pb::StreamResponse, pb::StreamRequest>* stream) override;
  grpc::Status JoinNetwork(grpc::ServerContext* ctx, const pb::JoinNetworkRequest* req,
                           pb::JoinNetworkResponse* resp) override;
  grpc::Status UpdateMemberP2PID(grpc::ServerContext* ctx, const pb::UpdateMemberP2PIDRequest* req,
                                 pb::UpdateMemberP2PIDResponse* resp) override;
  grpc::Status GetNetworkByIdentifier(grpc::ServerContext* ctx, const pb::GetNetworkByIdentifierRequest* req,
                                      pb::GetNetworkByIdentifierResponse* resp) override;
  grpc::Status GetNetworkByUUID(grpc::ServerContext* ctx, const pb::GetNetworkByUUIDRequest* req,
                                pb::GetNetworkByUUIDResponse* resp) override;
  grpc::Status UpdateName(grpc::ServerContext* ctx, const pb::UpdateNameRequest* req,
                          pb::UpdateNameResponse* resp) override;
  grpc::Status UpdateVersion(grpc::ServerContext* ctx, const pb::UpdateVersionRequest* req,
                             pb::UpdateVersionResponse* resp) override;
  grpc::Status UpdateStatus(grpc::ServerContext* ctx, const pb::UpdateStatusRequest* req,
                            pb::UpdateStatusResponse* resp) override;

  // The answer to one member-stream request of `peer_id` about `network_id`.
  pb::StreamResponse MemberUpdate(int64_t peer_id, int64_t network_id);

 private:
  // Identifies the caller from its metadata: the node's row id, or an error
  // without code when the metadata does not name a node.
  Result<int64_t> IdentifyNode(const grpc::ServerContext* ctx);
  grpc::Status Identify(const grpc::ServerContext* ctx, int64_t* peer_id);
  void StreamOpened(int64_t peer_id);
  void StreamClosed(int64_t peer_id);

  Store& store_;

  std::mutex mu_;
  // What each node said last, so that unchanged identities cost no write.
  std::unordered_map<std::string, std::pair<NodeInfo, int64_t>> nodes_;
  struct OpenStreams {
    int count = 0;
    std::string latest;  // when the newest one opened (Store::Timestamp)
  };
  std::map<int64_t, OpenStreams> open_streams_;
};

}  // namespace divi::server
