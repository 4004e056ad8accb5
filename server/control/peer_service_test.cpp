#include <chrono>
#include <functional>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "server/control/control_server.h"
#include "server/control/test_util.h"

namespace divi::server {
namespace {

using namespace std::chrono_literals;
using testing::ContextFor;
using testing::TestNode;

// Two distinct P2P IDs that members report. Stream answers must return each one unchanged for its
// own node, so the tests compare against these constants.
constexpr char kPeerA[] = "12D3KooWMUn7tFbwtwRtwPLx74Kt3jabVsVXM3PTALHh9RM9uj82";
constexpr char kPeerB[] = "12D3KooWCiohneT49QSX95ceHxBrBq2aYQp3Q1iwjhQqDkt79gfW";

class PeerServiceTest : public testing::ControlServerTest {
 protected:
  void SetUp() override {
    ControlServerTest::SetUp();
    // The network exists before any node calls in, so each test can join it by net_.uuid or look
    // it up by identifier.
    auto n = server_->store().CreateNetwork("office", "10.7.0.0/24");
    ASSERT_TRUE(n.ok()) << n.error().message();
    net_ = *n;
  }

  // Joins `node` to the test network. When `p2p_id` is given, it also reports that ID, because
  // only members with a P2P ID appear in stream answers. Without one, the node is joined but
  // unreachable.
  pb::JoinNetworkResponse Join(const TestNode& node, const std::string& p2p_id = "") {
    pb::JoinNetworkRequest req;
    req.set_uuid(net_.uuid);
    req.set_public_ip("198.51.100.7");
    pb::JoinNetworkResponse resp;
    grpc::Status s = Call(&pb::Peer::Stub::JoinNetwork, node, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    // UpdateMemberP2PID names the network by the numeric id that the join returned, not by its
    // UUID.
    if (!p2p_id.empty()) {
      pb::UpdateMemberP2PIDRequest p;
      p.set_network_id(resp.network_id());
      p.set_p2p_id(p2p_id);
      pb::UpdateMemberP2PIDResponse presp;
      s = Call(&pb::Peer::Stub::UpdateMemberP2PID, node, p, &presp);
      EXPECT_TRUE(s.ok()) << s.error_message();
    }
    return resp;
  }

  // Reports a status for the calling node in the test network, and returns the gRPC status so
  // tests can expect a failure.
  grpc::Status SetStatus(const TestNode& node, pb::PeerStatus status) {
    pb::UpdateStatusRequest req;
    req.set_uuid(net_.uuid);
    req.set_status(status);
    pb::UpdateStatusResponse resp;
    return Call(&pb::Peer::Stub::UpdateStatus, node, req, &resp);
  }

  // A member stream of `node`, as the client keeps one open.
  struct MemberStream {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::ClientReaderWriter<pb::StreamRequest, pb::StreamResponse>> rw;

    // Sends one request and reads one response. The server answers each request on the stream, so
    // the two steps must stay paired, or later reads get the wrong answer.
    pb::StreamResponse Ask(int64_t network_id) {
      pb::StreamRequest req;
      req.set_network_id(network_id);
      pb::StreamResponse resp;
      EXPECT_TRUE(rw->Write(req));
      EXPECT_TRUE(rw->Read(&resp));
      return resp;
    }
  };

  MemberStream Open(const TestNode& node) {
    MemberStream s;
    s.ctx = ContextFor(node);
    // The deadline bounds a test whose stream the server never answers or closes, so it does not
    // hang forever.
    s.ctx->set_deadline(std::chrono::system_clock::now() + 60s);
    s.rw = stub_->Stream(s.ctx.get());
    return s;
  }

  Network net_;
  const TestNode a_{"node-a", "alpha"};
  const TestNode b_{"node-b", "beta"};
  const TestNode c_{"node-c", "gamma"};
};

TEST_F(PeerServiceTest, JoinByIdentifierOrUuid) {
  pb::GetNetworkByIdentifierRequest by_id;
  by_id.set_identifier(net_.identifier);
  pb::GetNetworkByIdentifierResponse found;
  ASSERT_TRUE(Call(&pb::Peer::Stub::GetNetworkByIdentifier, a_, by_id, &found).ok());
  EXPECT_EQ(found.uuid(), net_.uuid);
  EXPECT_EQ(found.name(), "office");

  pb::GetNetworkByUUIDRequest by_uuid;
  by_uuid.set_uuid(net_.uuid);
  pb::GetNetworkByUUIDResponse network;
  ASSERT_TRUE(Call(&pb::Peer::Stub::GetNetworkByUUID, a_, by_uuid, &network).ok());
  EXPECT_EQ(network.network().name(), "office");
  EXPECT_EQ(network.network().identifier(), net_.identifier);
  EXPECT_EQ(network.network().id(), net_.id);

  const auto joined_a = Join(a_);
  EXPECT_EQ(joined_a.status(), "online");
  EXPECT_EQ(joined_a.ip(), "10.7.0.1/24");
  EXPECT_EQ(joined_a.network_id(), net_.id);
  EXPECT_EQ(joined_a.name(), "office");
  // Each join writes a login record, and its row id is returned. Two joins give two different ids.
  EXPECT_NE(joined_a.log_record_id(), 0);

  const auto joined_b = Join(b_);
  EXPECT_EQ(joined_b.ip(), "10.7.0.2/24");
  EXPECT_NE(joined_b.log_record_id(), joined_a.log_record_id());
}

TEST_F(PeerServiceTest, UnknownNetworksAreNotFound) {
  const std::vector<std::pair<const char*, std::function<grpc::Status()>>> cases = {
      {"identifier",
       [&] {
         pb::GetNetworkByIdentifierRequest req;
         // An identifier that no network in this store has.
         req.set_identifier("zzzzzzzzz");
         pb::GetNetworkByIdentifierResponse resp;
         return Call(&pb::Peer::Stub::GetNetworkByIdentifier, a_, req, &resp);
       }},
      {"uuid",
       [&] {
         pb::GetNetworkByUUIDRequest req;
         req.set_uuid("00000000-0000-4000-8000-000000000000");
         pb::GetNetworkByUUIDResponse resp;
         return Call(&pb::Peer::Stub::GetNetworkByUUID, a_, req, &resp);
       }},
      {"join",
       [&] {
         pb::JoinNetworkRequest req;
         req.set_uuid("00000000-0000-4000-8000-000000000000");
         pb::JoinNetworkResponse resp;
         return Call(&pb::Peer::Stub::JoinNetwork, a_, req, &resp);
       }},
      {"peer id of a network never joined",
       [&] {
         pb::UpdateMemberP2PIDRequest req;
         req.set_network_id(net_.id);
         req.set_p2p_id("12D3KooWA");
         pb::UpdateMemberP2PIDResponse resp;
         return Call(&pb::Peer::Stub::UpdateMemberP2PID, a_, req, &resp);
       }},
  };
  for (const auto& [name, call] : cases) {
    EXPECT_EQ(call().error_code(), grpc::StatusCode::NOT_FOUND) << name;
  }
}

TEST_F(PeerServiceTest, AddressesAreStableAcrossRejoinAndRestart) {
  const std::string a = Join(a_).ip();
  const std::string b = Join(b_).ip();
  ASSERT_NE(a, b);

  // Going offline keeps the member row, so rejoining reuses it and its address. A new address is
  // only picked when no row exists.
  ASSERT_TRUE(SetStatus(a_, pb::PEER_STATUS_OFFLINE).ok());
  EXPECT_EQ(Join(a_).ip(), a);

  // The restarted server opens the same database file, so addresses come from the stored member
  // rows, and the new node c gets an address neither a nor b holds.
  RestartServer();
  EXPECT_EQ(Join(b_).ip(), b);
  EXPECT_EQ(Join(a_).ip(), a);
  const std::string c = Join(c_).ip();
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
}

TEST_F(PeerServiceTest, StreamAnswersWithReachableMembersAndRoutes) {
  const std::string a = Join(a_, kPeerA).ip();
  const std::string b = Join(b_, kPeerB).ip();
  // The join clears any P2P ID, and c reports none. ReachableMembers requires a non-empty P2P ID,
  // so c is left out of every answer below.
  Join(c_);  // has not told its peer ID yet: nobody can reach it
  {
    // Routes come from the admin commands, which open the file beside the
    // running server.
    auto admin = Store::Open(dir_.File("state.db"));
    ASSERT_TRUE(admin.ok());
    // The route's gateway is named by node_id here. AddRoute also accepts the member's address or
    // its P2P ID.
    ASSERT_TRUE((*admin)->AddRoute(net_.id, "192.168.50.0/24", b_.node_id).ok());
  }

  auto stream = Open(a_);
  // The second round checks that an answer is not a one-time delta. Each request returns the full
  // member and route set again.
  for (int round = 0; round < 2; ++round) {  // every request gets the whole picture again
    const auto resp = stream.Ask(net_.id);
    EXPECT_EQ(resp.code(), 0);
    ASSERT_EQ(resp.members_size(), 2);
    EXPECT_EQ(resp.members().at("node-a").p2p_id(), kPeerA);
    // Member addresses in stream answers carry no prefix length, so "/24" is added before
    // comparing with the join's "ip/bits" text.
    EXPECT_EQ(resp.members().at("node-a").ip() + "/24", a);
    EXPECT_EQ(resp.members().at("node-b").p2p_id(), kPeerB);
    EXPECT_EQ(resp.members().at("node-b").ip() + "/24", b);
    EXPECT_EQ(resp.members().at("node-b").name(), "beta");
    EXPECT_EQ(resp.members().at("node-b").os(), "windows");
    ASSERT_EQ(resp.routes_size(), 1);
    // The gateway of a route is its member's address, again without prefix length.
    EXPECT_EQ(resp.routes().at("192.168.50.0/24").gateway() + "/24", b);
    EXPECT_EQ(resp.routes().at("192.168.50.0/24").p2p_id(), kPeerB);
  }

  // A network this node is not in fails inside the response, with a non-zero code and a message,
  // and the stream stays usable.
  const auto other = stream.Ask(net_.id + 1000);
  EXPECT_NE(other.code(), 0);
  EXPECT_FALSE(other.err_msg().empty());
  EXPECT_EQ(other.members_size(), 0);

  // Half-closing and then finishing ends the stream cleanly, and the server returns OK.
  stream.rw->WritesDone();
  EXPECT_TRUE(stream.rw->Finish().ok());
}

TEST_F(PeerServiceTest, OfflineMembersLeaveOthersAnswers) {
  Join(a_, kPeerA);
  Join(b_, kPeerB);
  // Here the gateway is named by its P2P ID, which matches because b reported kPeerB on joining.
  ASSERT_TRUE(server_->store().AddRoute(net_.id, "192.168.50.0/24", kPeerB).ok());
  auto stream = Open(a_);
  ASSERT_EQ(stream.Ask(net_.id).members_size(), 2);

  ASSERT_TRUE(SetStatus(b_, pb::PEER_STATUS_OFFLINE).ok());
  auto resp = stream.Ask(net_.id);
  EXPECT_EQ(resp.members_size(), 1);
  EXPECT_EQ(resp.members().count("node-b"), 0u);
  // A route is reachable only while its gateway member is online with a P2P ID, so b going offline
  // also removes the route.
  EXPECT_EQ(resp.routes_size(), 0);

  // The client reports "unspecified" when its connection is back while joined.
  ASSERT_TRUE(SetStatus(b_, pb::PEER_STATUS_UNSPECIFIED).ok());
  resp = stream.Ask(net_.id);
  EXPECT_EQ(resp.members_size(), 2);
  EXPECT_EQ(resp.routes_size(), 1);

  // FROZEN is not a status a node may report for itself.
  EXPECT_EQ(SetStatus(b_, pb::PEER_STATUS_FROZEN).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
}

TEST_F(PeerServiceTest, NodeGoesOfflineWhenItsLastStreamEnds) {
  Join(a_, kPeerA);
  Join(b_, kPeerB);
  auto observer = Open(a_);
  auto first = Open(b_);
  auto second = Open(b_);
  ASSERT_EQ(first.Ask(net_.id).members_size(), 2);
  ASSERT_EQ(second.Ask(net_.id).members_size(), 2);

  // Cancelling one of b's two streams must not mark b offline, because b still holds the second
  // stream.
  first.ctx->TryCancel();
  (void)first.rw->Finish();
  // The fixed wait gives the server time to handle the cancellation before checking that nothing
  // changed.
  std::this_thread::sleep_for(300ms);  // time for the server to see the cancellation
  EXPECT_EQ(second.Ask(net_.id).members_size(), 2) << "b still holds a stream";

  second.ctx->TryCancel();
  (void)second.rw->Finish();
  // The server learns of the cancellation asynchronously.
  int members = -1;
  // Polls for up to five seconds until the observer sees only itself, since the moment b goes
  // offline is not known.
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    members = observer.Ask(net_.id).members_size();
    if (members == 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(members, 1);
}

TEST_F(PeerServiceTest, OnlineReportOutlivesAnOlderStream) {
  // A reconnecting client reports itself online on its new connection before
  // the server notices that the old connection's stream is gone.
  Join(a_, kPeerA);
  Join(b_, kPeerB);
  auto observer = Open(a_);
  auto old_stream = Open(b_);
  ASSERT_EQ(old_stream.Ask(net_.id).members_size(), 2);
  // Moves the status report into a later millisecond than the stream's opening. The offline check
  // then sees the report as newer, because it compares millisecond timestamps and keeps members
  // updated after the stream opened.
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(SetStatus(b_, pb::PEER_STATUS_UNSPECIFIED).ok());

  old_stream.ctx->TryCancel();
  (void)old_stream.rw->Finish();
  std::this_thread::sleep_for(300ms);  // time for the server to see the cancellation
  // b stays online because its UNSPECIFIED report came after the cancelled stream opened.
  EXPECT_EQ(observer.Ask(net_.id).members_size(), 2);
}

TEST_F(PeerServiceTest, NameAndVersionShowInMemberAnswers) {
  Join(a_, kPeerA);
  pb::UpdateNameRequest name;
  name.set_name("renamed");
  pb::UpdateNameResponse name_resp;
  ASSERT_TRUE(Call(&pb::Peer::Stub::UpdateName, a_, name, &name_resp).ok());
  pb::UpdateVersionRequest version;
  version.set_version("2.0.0");
  pb::UpdateVersionResponse version_resp;
  ASSERT_TRUE(Call(&pb::Peer::Stub::UpdateVersion, a_, version, &version_resp).ok());

  auto stream = Open(a_);
  // A member's name and version are stored on its node row, so they show in every network that
  // node is in.
  const auto member = stream.Ask(net_.id).members().at("node-a");
  EXPECT_EQ(member.name(), "renamed");
  EXPECT_EQ(member.version(), "2.0.0");
}

TEST_F(PeerServiceTest, CallsWithoutNodeIdAreUnauthenticated) {
  // A node with an empty node ID, so its calls carry no usable identity.
  const TestNode anonymous{""};
  // a joins first, so the last check can show that the rejected calls did not disturb a named
  // node.
  Join(a_);
  const std::vector<std::pair<const char*, std::function<grpc::Status()>>> cases = {
      {"JoinNetwork",
       [&] {
         pb::JoinNetworkRequest req;
         req.set_uuid(net_.uuid);
         pb::JoinNetworkResponse resp;
         return Call(&pb::Peer::Stub::JoinNetwork, anonymous, req, &resp);
       }},
      {"GetNetworkByIdentifier",
       [&] {
         pb::GetNetworkByIdentifierRequest req;
         req.set_identifier(net_.identifier);
         pb::GetNetworkByIdentifierResponse resp;
         return Call(&pb::Peer::Stub::GetNetworkByIdentifier, anonymous, req, &resp);
       }},
      {"GetNetworkByUUID",
       [&] {
         pb::GetNetworkByUUIDRequest req;
         req.set_uuid(net_.uuid);
         pb::GetNetworkByUUIDResponse resp;
         return Call(&pb::Peer::Stub::GetNetworkByUUID, anonymous, req, &resp);
       }},
      {"UpdateMemberP2PID",
       [&] {
         pb::UpdateMemberP2PIDRequest req;
         req.set_network_id(net_.id);
         req.set_p2p_id("12D3KooWA");
         pb::UpdateMemberP2PIDResponse resp;
         return Call(&pb::Peer::Stub::UpdateMemberP2PID, anonymous, req, &resp);
       }},
      {"UpdateStatus", [&] { return SetStatus(anonymous, pb::PEER_STATUS_OFFLINE); }},
      {"UpdateName",
       [&] {
         pb::UpdateNameRequest req;
         pb::UpdateNameResponse resp;
         return Call(&pb::Peer::Stub::UpdateName, anonymous, req, &resp);
       }},
      {"UpdateVersion",
       [&] {
         pb::UpdateVersionRequest req;
         pb::UpdateVersionResponse resp;
         return Call(&pb::Peer::Stub::UpdateVersion, anonymous, req, &resp);
       }},
      {"Stream",
       [&] {
         auto s = Open(anonymous);
         pb::StreamRequest req;
         req.set_network_id(net_.id);
         s.rw->Write(req);
         pb::StreamResponse resp;
         // The anonymous stream is closed with UNAUTHENTICATED instead of being answered, so the
         // read fails and Finish returns that status.
         EXPECT_FALSE(s.rw->Read(&resp));
         return s.rw->Finish();
       }},
  };
  for (const auto& [name, call] : cases) {
    EXPECT_EQ(call().error_code(), grpc::StatusCode::UNAUTHENTICATED) << name;
  }
  auto stream = Open(a_);
  EXPECT_EQ(stream.Ask(net_.id).code(), 0) << "a named node is still served";
}

// Login checks that the version has at least three characters, counted as code points, not bytes.
// The multibyte cases below pass or fail on character count.
TEST_F(PeerServiceTest, LoginVersionNeedsThreeCharacters) {
  const struct {
    const char* version;
    grpc::StatusCode want;
  } cases[] = {
      {"", grpc::StatusCode::INVALID_ARGUMENT},
      {"v1", grpc::StatusCode::INVALID_ARGUMENT},
      {"\xe7\x89\x88\xe6\x9c\xac", grpc::StatusCode::INVALID_ARGUMENT},  // two characters, six bytes
      {"1.0", grpc::StatusCode::OK},
      {"\xe7\x89\x88\xe6\x9c\xac\xe5\x8f\xb7", grpc::StatusCode::OK},  // three characters
  };
  for (const auto& c : cases) {
    pb::LoginRequest req;
    // The node ID travels in the request here, and the context carries no identity metadata.
    req.set_node_id("node-login");
    req.set_version(c.version);
    pb::LoginResponse resp;
    grpc::ClientContext ctx;
    const grpc::Status s = stub_->Login(&ctx, req, &resp);
    EXPECT_EQ(s.error_code(), c.want) << c.version;
    if (s.ok()) {
      EXPECT_NE(resp.peer_id(), 0);
      EXPECT_NE(resp.log_record_id(), 0);
    } else {
      // A rejected version must name the rule it broke in the error message.
      EXPECT_NE(s.error_message().find("value length must be at least 3 runes"), std::string::npos);
    }
  }
}

// Clients ping every few seconds, also with no call open. The server must
// let them; a server with gRPC's defaults closes such connections with
// GOAWAY "too_many_pings", which the second case shows the check notices.
TEST(KeepaliveTest, IdleClientPingsKeepTheConnection) {
  // Runs once with the server's keep-alive policy and once with gRPC's defaults. The second run
  // shows that the check can tell the two apart.
  for (const bool policy : {true, false}) {
    testing::TempDir dir;
    auto store = Store::Open(dir.File("state.db"));
    ASSERT_TRUE(store.ok());
    PeerService service(**store);
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&service);
    if (policy) ApplyKeepalivePolicy(builder);
    auto server = builder.BuildAndStart();
    ASSERT_NE(port, 0);

    grpc::ChannelArguments args;
    // The client asks for a ping every 200 ms, allows pings with no call open, and puts no limit
    // on pings without data.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 200);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    // gRPC's client spaces pings at least a second apart whatever we ask.
    args.SetInt(GRPC_ARG_HTTP2_MIN_SENT_PING_INTERVAL_WITHOUT_DATA_MS, 100);
    auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                             grpc::InsecureChannelCredentials(), args);
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 5s));
    // Waits up to five seconds for the channel to leave READY. With the policy, the channel should
    // stay READY and the wait should time out, returning false.
    const bool changed =
        channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + 5s);
    EXPECT_EQ(changed, !policy) << (policy ? "connection dropped despite the keep-alive policy"
                                           : "default server kept a pinging idle client");
    // A deadline of now cancels anything pending, so the next loop round starts with a fresh
    // server.
    server->Shutdown(std::chrono::system_clock::now());
  }
}

}  // namespace
}  // namespace divi::server
