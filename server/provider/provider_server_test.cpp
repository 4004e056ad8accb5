// The provider server over real HTTPS on loopback, with a test CA.
#include "server/provider/provider_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "tests/support/process.h"
#include "tests/support/tls.h"

namespace divi::server {
namespace {

using nlohmann::json;

// Generates a fresh Ed25519 key on each call, so each test gets a peer ID that no earlier post has
// used.
std::string NewPeerId() {
  auto key = libp2p::crypto::PrivateKey::GenerateEd25519();
  EXPECT_TRUE(key.ok());
  return libp2p::PeerId::FromPublicKey(key->GetPublic()).ToString();
}

class ProviderServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testing::TestPki({"IP:127.0.0.1"}); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Forces a loopback listener on port 0 so several servers never clash, and fills in the shared
  // certificate while keeping any size limits the caller set. Returns null on failure so callers
  // can assert on it.
  std::unique_ptr<ProviderServer> StartServer(ProviderServerOptions o = {}) {
    o.listen = "127.0.0.1:0";
    o.cert_file = pki_->cert_file;
    o.key_file = pki_->key_file;
    auto s = ProviderServer::Start(o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(pki_->ok());
    server_ = StartServer();
    ASSERT_TRUE(server_);
  }

  // Each client trusts only the test CA and verifies the server certificate, so every request also
  // exercises the TLS setup.
  std::unique_ptr<httplib::SSLClient> Client(int port) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(pki_->ca_file.c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  // Status and parsed body of a POST of `body` to /provider/add.
  std::pair<int, json> Add(const std::string& body, ProviderServer* s = nullptr) {
    auto c = Client((s ? s : server_.get())->port());
    auto res = c->Post("/provider/add", body, "application/json");
    // A transport failure comes back as status -1 with a null body; parsing with exceptions off
    // gives a discarded value instead of throwing when the body is not JSON.
    if (!res) return {-1, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  std::pair<int, json> Get(const std::string& query, ProviderServer* s = nullptr) {
    auto c = Client((s ? s : server_.get())->port());
    auto res = c->Get(("/provider/get" + query).c_str());
    if (!res) return {-1, json()};
    return {res->status, json::parse(res->body, nullptr, false)};
  }

  // Builds the same shape the server returns in "data", so tests can compare whole objects.
  static json Record(const std::string& id, std::vector<std::string> addrs) {
    return {{"ID", id}, {"Addrs", addrs}};
  }

  static testing::TestPki* pki_;
  std::unique_ptr<ProviderServer> server_;
};
testing::TestPki* ProviderServerTest::pki_ = nullptr;

TEST_F(ProviderServerTest, GetAnswersTheLatestRecordOfThePeer) {
  std::string id = NewPeerId();
  auto [s1, r1] = Add(Record(id, {"/ip4/10.0.0.1/tcp/4001", "/ip4/10.0.0.1/udp/4001/quic-v1"}).dump());
  ASSERT_EQ(s1, 200);
  EXPECT_EQ(r1["code"], 0);
  // The second post replaces the first; the get must return only the second address list, not
  // both.
  auto [s2, r2] = Add(Record(id, {"/ip4/10.0.0.2/tcp/4002"}).dump());
  ASSERT_EQ(s2, 200);

  auto [status, got] = Get("?id=" + id);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(got["code"], 0);
  EXPECT_EQ(got["data"], Record(id, {"/ip4/10.0.0.2/tcp/4002"}));

  // The same peer named in its CID form finds the same record.
  auto cid = libp2p::PeerId::FromString(id)->ToCid();
  // The CID spelling leads to the same key, so the store still holds a single record.
  EXPECT_EQ(Get("?id=" + cid).second["data"]["ID"], id);
  EXPECT_EQ(server_->store().size(), 1u);
}

TEST_F(ProviderServerTest, UnknownPeerGetsANonZeroCodeAndAMessage) {
  std::string id = NewPeerId();
  auto [status, got] = Get("?id=" + id);
  ASSERT_EQ(status, 200);
  EXPECT_NE(got["code"], 0);
  EXPECT_EQ(got["message"], "no record for peer " + id);
  EXPECT_TRUE(got["data"].is_null());
}

TEST_F(ProviderServerTest, MalformedInputIsRefused) {
  std::string id = NewPeerId();
  // Each body breaks one rule: empty, not JSON, not an object, no ID, an ID that is not a peer ID,
  // a bad port, Addrs not an array, Addrs not strings. All must get 400, a non-zero code and a
  // message, and none may reach the store.
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[1,2]",
      json{{"Addrs", {"/ip4/10.0.0.1/tcp/1"}}}.dump(),            // no ID
      Record("QmNotAPeerId", {}).dump(),                          // bad ID
      Record(id, {"/ip4/10.0.0.1/tcp/notaport"}).dump(),          // bad address
      json{{"ID", id}, {"Addrs", "/ip4/10.0.0.1/tcp/1"}}.dump(),  // not an array
      json{{"ID", id}, {"Addrs", {1, 2}}}.dump(),                 // not strings
  };
  for (const auto& body : bodies) {
    auto [status, got] = Add(body);
    EXPECT_EQ(status, 400) << body;
    EXPECT_NE(got["code"], 0) << body;
    EXPECT_FALSE(got["message"].get<std::string>().empty()) << body;
  }
  EXPECT_EQ(server_->store().size(), 0u);
  // A missing id gives code 1 and a null data field alongside the 400.
  EXPECT_EQ(Get(""), (std::pair<int, json>{
                         400, {{"code", 1}, {"message", "missing query parameter id"}, {"data", nullptr}}}));
  // An empty id, one that is not a peer ID and one with control bytes all count as malformed, not
  // as an unknown peer.
  for (const char* q : {"?id=", "?id=garbage", "?id=%00%01"}) {
    auto [status, got] = Get(q);
    EXPECT_EQ(status, 400) << q;
    EXPECT_NE(got["code"], 0) << q;
  }
}

TEST_F(ProviderServerTest, SizesAreBounded) {
  ProviderServerOptions o;
  o.max_body = 2048;
  o.max_records = 2;
  o.max_addrs = 3;
  auto small = StartServer(o);
  ASSERT_TRUE(small);

  std::string id = NewPeerId();
  std::vector<std::string> many(100, "/ip4/10.0.0.1/tcp/4001");
  // Each address is 22 characters, 25 with quotes and comma, so 100 of them make about 2500 bytes,
  // over the 2048-byte limit; the body is refused with 413 before the count is checked.
  auto [big_status, big] = Add(Record(id, many).dump(), small.get());
  EXPECT_EQ(big_status, 413);
  // Four addresses fit in the body but exceed max_addrs of 3, giving 400 with the limit in the
  // message.
  auto [four_status, four] = Add(Record(id, {many.begin(), many.begin() + 4}).dump(), small.get());
  EXPECT_EQ(four_status, 400);
  EXPECT_EQ(four["message"], "more than 3 addresses");
  EXPECT_EQ(small->store().size(), 0u);

  // Two records at most; the peer whose last post is oldest makes room.
  std::string a = NewPeerId(), b = NewPeerId(), c = NewPeerId();
  ASSERT_EQ(Add(Record(a, {"/ip4/10.0.0.1/tcp/1"}).dump(), small.get()).first, 200);
  ASSERT_EQ(Add(Record(b, {"/ip4/10.0.0.2/tcp/1"}).dump(), small.get()).first, 200);
  // Trace: after a and b the order is a, b; reposting a makes it b, a; adding c then evicts b,
  // leaving a and c.
  ASSERT_EQ(Add(Record(a, {"/ip4/10.0.0.3/tcp/1"}).dump(), small.get()).first, 200);  // a is fresh again
  ASSERT_EQ(Add(Record(c, {"/ip4/10.0.0.4/tcp/1"}).dump(), small.get()).first, 200);
  EXPECT_EQ(small->store().size(), 2u);
  EXPECT_NE(Get("?id=" + b, small.get()).second["code"], 0);
  EXPECT_EQ(Get("?id=" + a, small.get()).second["data"], Record(a, {"/ip4/10.0.0.3/tcp/1"}));
  EXPECT_EQ(Get("?id=" + c, small.get()).second["code"], 0);
}

TEST_F(ProviderServerTest, StopRightAfterStartEndsTheServer) {
  // Repeated to catch a Stop that races a serving thread which has not yet started listening.
  for (int i = 0; i < 20; ++i) {
    auto s = StartServer();
    ASSERT_TRUE(s);
    s->Stop();  // returns only once the serving thread has ended
    // After Stop the port must refuse connections, so the client returns an empty result.
    EXPECT_FALSE(Client(s->port())->Get("/provider/get?id=x"));
  }
}

TEST_F(ProviderServerTest, ClientsThatDoNotTrustTheCAAreRefused) {
  // A second, unrelated CA: the client must reject the server's certificate, and the error must be
  // a verification failure, not a connection failure.
  testing::TestPki other({"IP:127.0.0.1"});
  ASSERT_TRUE(other.ok());
  httplib::SSLClient c("127.0.0.1", server_->port());
  c.set_ca_cert_path(other.ca_file.c_str());
  c.enable_server_certificate_verification(true);
  auto res = c.Get("/provider/get?id=x");
  EXPECT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
}

TEST_F(ProviderServerTest, IpEchoAnswersTheCallersAddress) {
  auto res = Client(server_->port())->Get("/ip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "127.0.0.1");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain");

  // The same through a dual-stack listener: an IPv4 caller is still written
  // as IPv4, an IPv6 caller as IPv6.
  testing::TestPki dual({"IP:127.0.0.1", "IP:::1"});
  ASSERT_TRUE(dual.ok());
  ProviderServerOptions o;
  // [::]:0 listens on both stacks, so an IPv4 caller arrives as an IPv4-mapped IPv6 address and
  // must be written back as plain IPv4.
  o.listen = "[::]:0";
  o.cert_file = dual.cert_file;
  o.key_file = dual.key_file;
  auto s = ProviderServer::Start(o);
  // Skipped rather than failed on hosts without IPv6.
  if (!s.ok()) GTEST_SKIP() << "no IPv6 here: " << s.error().message();
  // curl, not httplib's client: httplib 0.11 compares an IPv6 host with
  // every IP name of the certificate over 16 bytes, reading past IPv4 names.
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    // -g keeps curl from reading the brackets as a glob, and -w "\n" ends the output with one
    // newline.
    auto r = testing::RunCapture({"curl", "-sSg", "-w", "\\n", "--cacert", dual.ca_file,
                                  fmt::format("https://{}:{}/ip", host, (*s)->port())});
    ASSERT_EQ(r.status, 0) << host << ": " << r.output;
    // For [::1] the answer drops the brackets.
    EXPECT_EQ(r.output, (host == "[::1]" ? "::1" : host) + "\n");
  }
}

TEST(ProviderServerEcho, MappedAddressesAreWrittenAsIpv4) {
  struct Case {
    const char* remote;
    const char* answer;
  } cases[] = {{"::ffff:10.77.0.3", "10.77.0.3"}, {"::ffff:127.0.0.1", "127.0.0.1"},
               {"10.77.0.3", "10.77.0.3"},        {"2001:db8::1", "2001:db8::1"},
               {"::ffff:abcd", "::ffff:abcd"},    {"::1", "::1"}};
  // Only a mapped dotted IPv4 address is shortened; "::ffff:abcd" has no dotted part and stays as
  // it is, and plain IPv4 and other IPv6 pass through unchanged.
  for (const auto& c : cases) EXPECT_EQ(EchoAddress(c.remote), c.answer) << c.remote;
}

TEST(ProviderServerStart, BadSettingsFail) {
  ProviderServerOptions o;
  o.listen = "127.0.0.1:0";
  o.cert_file = "/nonexistent/cert.pem";
  o.key_file = "/nonexistent/key.pem";
  auto s = ProviderServer::Start(o);
  ASSERT_FALSE(s.ok());
  // A missing certificate must fail Start, naming the certificate path in the error.
  EXPECT_NE(s.error().message().find("/nonexistent/cert.pem"), std::string::npos);
  // The bad strings lack a port, have a port above 65535, lack a host, or have a non-numeric port.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", ":80", "[::1]:x"})
    EXPECT_FALSE(SplitHostPort(bad).ok()) << bad;
  auto v6 = SplitHostPort("[::1]:8443");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, 8443);
}

}  // namespace
}  // namespace divi::server
