/*
 * Pins the protobuf contract of the peer and tag services using the generated descriptor pool.
 * Each message is rendered by reflection into a one-line field list and compared with the
 * hand-written Schema table. Every top-level message of the two .proto files must also have a row
 * in that table. Further tests check the PeerStatus values, each service's methods with their
 * request and response types and streaming flags, a map round trip, the exact serialized bytes of
 * one message, and that decoding tolerates an unknown field.
 */
#include <map>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "cloud/api/peer/service/v1/peer.grpc.pb.h"
#include "cloud/api/peer/service/v1/peer.pb.h"
#include "cloud/api/tag/service/v1/tag.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// Only string, int64, enum and message fields appear in the schema. Any other type, such as sint64
// or bytes, renders as "unexpected:" plus its type name, so changing a field's encoding fails with
// a readable difference.
std::string TypeName(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
      return "string";
    case FieldDescriptor::TYPE_INT64:
      return "int64";
    case FieldDescriptor::TYPE_ENUM:
      // Enum and message types are given by full name with package, so moving a type to another
      // package is caught.
      return f->enum_type()->full_name();
    case FieldDescriptor::TYPE_MESSAGE:
      return f->message_type()->full_name();
    default:
      return std::string("unexpected:") + f->type_name();
  }
}

// One line per message: "1 uuid string; 2 status peer.service.v1.PeerStatus".
std::string Render(const Descriptor* d) {
  // Fields come in declaration order, so reordering declarations changes the string even when
  // numbers stay the same. A message without fields renders as "".
  std::string out;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (!out.empty()) out += "; ";
    out += std::to_string(f->number()) + " " + f->name() + " ";
    // A map field also counts as repeated, so it is tested first. Its key and value types come
    // from the generated entry message, as in "3 members map<string,
    // peer.service.v1.OnlineMember>".
    if (f->is_map()) {
      out += "map<" + TypeName(f->message_type()->map_key()) + ", " +
             TypeName(f->message_type()->map_value()) + ">";
    } else if (f->is_repeated()) {
      out += "repeated " + TypeName(f);
    } else {
      out += TypeName(f);
    }
  }
  return out;
}

// Shorthand for messages whose fields are all strings: {{1, "name"}, {2, "arch"}} gives "1 name
// string; 2 arch string".
std::string Strings(std::vector<std::pair<int, std::string>> fields) {
  std::string out;
  for (const auto& [n, name] : fields) {
    if (!out.empty()) out += "; ";
    out += std::to_string(n) + " " + name + " string";
  }
  return out;
}

const std::map<std::string, std::string>& Schema() {
  // Keys are full message names, and an empty value means the message has no fields. The table is
  // built on the first call. GetResponse deliberately has no field 5, which
  // DecodersSkipUnknownFields relies on.
  static const std::map<std::string, std::string> schema = {
      {"peer.service.v1.UpdateStatusRequest", "1 uuid string; 2 status peer.service.v1.PeerStatus"},
      {"peer.service.v1.UpdateStatusResponse", ""},
      {"peer.service.v1.UpdateVersionRequest", "1 version string"},
      {"peer.service.v1.UpdateVersionResponse", ""},
      {"peer.service.v1.UpdateNameRequest", "1 name string"},
      {"peer.service.v1.UpdateNameResponse", ""},
      {"peer.service.v1.GetNetworkByIdentifierRequest", "1 identifier string"},
      {"peer.service.v1.GetNetworkByIdentifierResponse", "1 uuid string; 2 name string"},
      {"peer.service.v1.GetNetworkByUUIDRequest", "1 uuid string"},
      {"peer.service.v1.GetNetworkByUUIDResponse", "1 network peer.service.v1.Network"},
      {"peer.service.v1.Network", "1 id int64; 2 identifier string; 3 name string; 4 status string"},
      {"peer.service.v1.JoinNetworkRequest", "1 uuid string; 2 public_ip string"},
      {"peer.service.v1.JoinNetworkResponse",
       "1 ip string; 2 network_id int64; 3 status string; 4 name string; 5 log_record_id int64"},
      {"peer.service.v1.UpdateMemberP2PIDRequest", "1 network_id int64; 2 p2p_id string"},
      {"peer.service.v1.UpdateMemberP2PIDResponse", ""},
      {"peer.service.v1.StreamRequest", "1 network_id int64"},
      {"peer.service.v1.StreamResponse",
       "1 code int64; 2 err_msg string; 3 members map<string, peer.service.v1.OnlineMember>; "
       "4 routes map<string, peer.service.v1.RouteInfo>"},
      {"peer.service.v1.OnlineMember", Strings({{1, "p2p_id"},
                                                {2, "ip"},
                                                {3, "remark"},
                                                {4, "name"},
                                                {5, "version"},
                                                {6, "arch"},
                                                {7, "os"},
                                                {8, "node_id"},
                                                {9, "create_at"},
                                                {10, "update_at"},
                                                {11, "delete_at"}})},
      {"peer.service.v1.RouteInfo", "1 gateway string; 2 p2p_id string"},
      {"peer.service.v1.UpdateNodeStatusRequest", "1 node_id string; 2 uuid string; 3 status string"},
      {"peer.service.v1.UpdateNodeStatusResponse", ""},
      {"peer.service.v1.GetNetworksRequest", ""},
      {"peer.service.v1.GetNetworksResponse", "1 networks repeated peer.service.v1.Network"},
      {"peer.service.v1.GetNodeNetworksRequest", "1 node_id string"},
      {"peer.service.v1.GetNodeNetworksResponse", "1 networks repeated peer.service.v1.Network"},
      {"peer.service.v1.NodeOnlineMember", "1 node_id string; 2 members peer.service.v1.OnlineMember"},
      {"peer.service.v1.RouteMember", "1 routeCIDR string; 2 memberIP string; 3 p2p_id string"},
      {"peer.service.v1.GetOnlineRoutesMemberRequest", "1 peer_id int64; 2 network_id int64"},
      {"peer.service.v1.GetOnlineRoutesMemberResponse",
       "1 nodeOnlineMembers repeated peer.service.v1.NodeOnlineMember; "
       "2 routeMembers repeated peer.service.v1.RouteMember"},
      {"peer.service.v1.UpdateNodeMemberP2PIDRequest",
       "1 peer_id int64; 2 network_id int64; 3 p2p_id string"},
      {"peer.service.v1.UpdateNodeMemberP2PIDResponse", ""},
      {"peer.service.v1.JoinNodeNetworkRequest", Strings({{1, "node_id"},
                                                          {2, "node_name"},
                                                          {3, "node_os"},
                                                          {4, "node_arch"},
                                                          {5, "node_version"},
                                                          {6, "node_mac"},
                                                          {7, "uuid"},
                                                          {8, "public_ip"}})},
      {"peer.service.v1.JoinNodeNetworkResponse",
       "1 ip string; 2 network_id int64; 3 status string; 4 name string; 5 log_record_id int64"},
      {"peer.service.v1.GetRequest", "1 peer_id int64; 2 network_id int64"},
      {"peer.service.v1.GetResponse",
       "1 id int64; 2 name string; 3 ip string; 4 p2p_id string; 6 status string; 7 create_at string; "
       "8 update_at string; 9 tags repeated tag.service.v1.BaseTag; 10 os string; 11 arch string; "
       "12 version string; 13 last_online string; 14 remark string; 15 node_id string; 16 peer_id int64; "
       "17 network_id int64"},
      {"peer.service.v1.LoginRequest",
       Strings({{1, "name"}, {2, "arch"}, {3, "os"}, {4, "version"}, {5, "node_id"}, {6, "mac"}})},
      {"peer.service.v1.LoginResponse",
       "1 peer_id int64; 2 log_record_id int64; 3 token string; 4 expire int64"},
      {"peer.service.v1.LogoutRequest", "1 peer_id int64"},
      {"peer.service.v1.LogoutResponse", ""},
      {"peer.service.v1.HeartbeatRequest", "1 peer_id int64"},
      {"peer.service.v1.HeartbeatResponse", ""},
      {"peer.service.v1.GetLoginRecordRequest", "1 peer_id int64; 2 limit int64; 3 offset int64"},
      {"peer.service.v1.GetLoginRecordResponse",
       "1 login_records repeated peer.service.v1.LoginRecord; 2 total int64; 3 limit int64; 4 offset int64"},
      {"peer.service.v1.LoginRecord",
       "1 id int64; 2 peer_id int64; 3 login_at string; 4 logout_at string; 5 ip string; 6 mac string; "
       "7 ip_info string"},
      {"tag.service.v1.BaseTag", "1 id int64; 2 name string; 3 network_id int64"},
      {"tag.service.v1.CreateRequest", "1 network_id int64; 2 name string"},
      {"tag.service.v1.CreateResponse", ""},
      {"tag.service.v1.DeleteRequest", "1 id int64"},
      {"tag.service.v1.DeleteResponse", ""},
      {"tag.service.v1.ListRequest", "1 network_id int64"},
      {"tag.service.v1.ListResponse", "1 tags repeated tag.service.v1.BaseTag"},
      {"tag.service.v1.BindMemberRequest", "1 tag_id int64; 2 network_id int64; 3 peer_id int64"},
      {"tag.service.v1.BindMemberResponse", ""},
      {"tag.service.v1.UnBindMemberRequest", "1 tag_id int64; 2 network_id int64; 3 peer_id int64"},
      {"tag.service.v1.UnBindMemberResponse", ""},
  };
  return schema;
}

TEST(SchemaTest, MessagesHaveTheFieldsOfTheSchema) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& [name, fields] : Schema()) {
    const Descriptor* d = pool->FindMessageTypeByName(name);
    // Stops at the first name the pool does not know, since Render would dereference null.
    ASSERT_NE(d, nullptr) << name;
    // Streaming the name identifies which message differs.
    EXPECT_EQ(Render(d), fields) << name;
  }
}

TEST(SchemaTest, NoMessageOutsideTheSchema) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // These paths must match the names the files were compiled under, or FindFileByName returns
  // null.
  for (const char* file : {"cloud/api/peer/service/v1/peer.proto", "cloud/api/tag/service/v1/tag.proto"}) {
    const auto* fd = pool->FindFileByName(file);
    ASSERT_NE(fd, nullptr) << file;
    // Only top-level messages are checked; nested types, including generated map entries, are not
    // listed in Schema.
    for (int i = 0; i < fd->message_type_count(); ++i) {
      // Together with the test above, this keeps table and files in step in both directions for
      // top-level messages.
      EXPECT_TRUE(Schema().count(fd->message_type(i)->full_name())) << fd->message_type(i)->full_name();
    }
  }
}

TEST(SchemaTest, PeerStatusValues) {
  const auto* e = peer::service::v1::PeerStatus_descriptor();
  std::vector<std::string> got;
  for (int i = 0; i < e->value_count(); ++i) {
    // Each value is written as "number NAME" in declaration order, so renumbering or renaming a
    // value fails.
    got.push_back(std::to_string(e->value(i)->number()) + " " + e->value(i)->name());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"0 PEER_STATUS_UNSPECIFIED", "1 PEER_STATUS_ONLINE",
                                           "2 PEER_STATUS_OFFLINE", "3 PEER_STATUS_FROZEN"}));
}

struct Method {
  std::string name, input, output;
  // Both flags default to false, which is the unary case.
  bool client_streaming = false, server_streaming = false;
};

void ExpectMethods(const char* service, const std::vector<Method>& want) {
  const auto* s = DescriptorPool::generated_pool()->FindServiceByName(service);
  ASSERT_NE(s, nullptr) << service;
  // Counted first because the loop only looks up the wanted names; an extra method in the service
  // is caught only here.
  ASSERT_EQ(s->method_count(), static_cast<int>(want.size())) << service;
  for (const Method& m : want) {
    // Lookup is by name, so the order of `want` need not match the declaration order.
    const auto* md = s->FindMethodByName(m.name);
    ASSERT_NE(md, nullptr) << m.name;
    // Compares short type names, without package.
    EXPECT_EQ(md->input_type()->name(), m.input) << m.name;
    EXPECT_EQ(md->output_type()->name(), m.output) << m.name;
    EXPECT_EQ(md->client_streaming(), m.client_streaming) << m.name;
    EXPECT_EQ(md->server_streaming(), m.server_streaming) << m.name;
  }
}

// "Login" gives LoginRequest and LoginResponse with no streaming, the naming every unary method
// here follows.
Method Unary(const std::string& name) { return {name, name + "Request", name + "Response"}; }

TEST(SchemaTest, PeerServiceMethods) {
  std::vector<Method> want;
  for (const char* name : {"Login", "Logout", "GetLoginRecord", "Get", "JoinNetwork", "JoinNodeNetwork",
                           "UpdateNodeMemberP2PID", "UpdateMemberP2PID", "GetNetworks", "GetNodeNetworks",
                           "GetNetworkByIdentifier", "GetNetworkByUUID", "GetOnlineRoutesMember",
                           "UpdateName", "UpdateVersion", "UpdateStatus", "UpdateNodeStatus", "Heartbeat"}) {
    want.push_back(Unary(name));
  }
  // Stream is the only streaming method, in both directions. With the 18 unary methods that makes
  // 19, which the count check in ExpectMethods requires.
  want.push_back({"Stream", "StreamRequest", "StreamResponse", true, true});
  ExpectMethods("peer.service.v1.Peer", want);
  // The full method names are what travels on the wire.
  EXPECT_STREQ(peer::service::v1::Peer::service_full_name(), "peer.service.v1.Peer");
}

TEST(SchemaTest, TagServiceMethods) {
  std::vector<Method> want;
  // Five unary methods and no streaming one.
  for (const char* name : {"Create", "Delete", "List", "BindMember", "UnBindMember"})
    want.push_back(Unary(name));
  ExpectMethods("tag.service.v1.Tag", want);
}

TEST(SchemaTest, StreamResponseRoundTrip) {
  peer::service::v1::StreamResponse in;
  // operator[] inserts a default OnlineMember under the key, which is then filled in.
  auto& m = (*in.mutable_members())["node-a"];
  m.set_p2p_id("12D3KooWA");
  m.set_ip("10.1.2.3");
  m.set_delete_at("2026-01-01");
  auto& r = (*in.mutable_routes())["192.168.7.0/24"];
  r.set_gateway("10.1.2.3");
  r.set_p2p_id("12D3KooWA");

  peer::service::v1::StreamResponse out;
  // ParseFromString returns false on malformed input; the assert keeps the checks below from
  // reading a partly parsed message.
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  // code was never set, so it reads back as 0.
  EXPECT_EQ(out.code(), 0);
  ASSERT_EQ(out.members().count("node-a"), 1u);
  EXPECT_EQ(out.members().at("node-a").ip(), "10.1.2.3");
  EXPECT_EQ(out.members().at("node-a").delete_at(), "2026-01-01");
  ASSERT_EQ(out.routes().count("192.168.7.0/24"), 1u);
  EXPECT_EQ(out.routes().at("192.168.7.0/24").gateway(), "10.1.2.3");
}

TEST(SchemaTest, JoinNetworkResponseWireBytes) {
  // Hand-encoded bytes pin the numbering independently of the generated code.
  peer::service::v1::JoinNetworkResponse in;
  in.set_ip("a");
  in.set_network_id(2);
  in.set_status("online");
  in.set_log_record_id(7);
  // The explicit length, 2 + 1 + 2 + 2 + 6 + 2 = 15, covers the concatenated pieces exactly. Each
  // set field appears as a tag byte, then a length and bytes for strings or a varint for integers,
  // in ascending field number. name is left unset and contributes nothing.
  const std::string want = std::string(
      "\x0a\x01"
      "a"
      "\x10\x02"
      "\x1a\x06"
      "online"
      "\x28\x07",
      15);
  // Renumbering or retyping ip, network_id, status or log_record_id changes these bytes.
  EXPECT_EQ(in.SerializeAsString(), want);
}

TEST(SchemaTest, DecodersSkipUnknownFields) {
  // Field 5 of GetResponse is unassigned; a sender that fills it must not
  // break the decoder, and the known fields around it survive.
  const std::string wire = std::string(
      "\x08\x2a"
      "\x2a\x03"
      "xyz"
      "\x32\x06"
      "online",
      15);
  peer::service::v1::GetResponse out;
  // Parsing must succeed despite field 5, and the known fields on either side keep their values.
  ASSERT_TRUE(out.ParseFromString(wire));
  EXPECT_EQ(out.id(), 42);
  EXPECT_EQ(out.status(), "online");
}

}  // namespace
