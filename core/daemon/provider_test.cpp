#include "core/daemon/provider.h"

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace divi::core::daemon {
namespace {

using divi::testing::RunCommand;

constexpr const char* kPeer = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// A self-signed certificate for 127.0.0.1, trusted through DIVI_CA_FILE.
class Tls : public ::testing::Environment {
 public:
  // Shared by every Server and every ProviderTest; it is filled once in SetUp, before the first
  // test runs.
  static std::string dir;
  void SetUp() override {
    char tmpl[] = "/tmp/divi-provider-XXXXXX";
    dir = mkdtemp(tmpl);
    ASSERT_EQ(RunCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                          "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}),
              0);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
};
std::string Tls::dir;
// Registering with gtest runs SetUp before the first test and TearDown after the last; the pointer
// is kept only so that the call happens during static initialisation.
const auto* const kTls = ::testing::AddGlobalTestEnvironment(new Tls);

class Server {
 public:
  Server() : srv_((Tls::dir + "/cert.pem").c_str(), (Tls::dir + "/key.pem").c_str()) {
    // Both handlers read status and body when a request arrives, so a test may set them after
    // constructing the Server but before it calls the client.
    srv_.Get("/base/provider/get", [this](const httplib::Request& req, httplib::Response& res) {
      last_query = req.get_param_value("id");
      res.status = status;
      res.set_content(body, "application/json");
    });
    srv_.Post("/base/provider/add", [this](const httplib::Request& req, httplib::Response& res) {
      posted = req.body;
      res.status = status;
    });
    // The system picks a free port, which is kept for url().
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The thread serves requests while the constructor polls is_running, so a request made right
    // after construction cannot race the listener.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // Stopping first lets listen_after_bind return, so the join does not wait forever.
    srv_.stop();
    thread_.join();
  }
  // The default suffix gives the base URL the client is configured with; the client itself appends
  // the provider paths and query.
  std::string url(const char* suffix = "/base") const {
    return "https://127.0.0.1:" + std::to_string(port_) + suffix;
  }

  // Written by tests before a client call and by the handlers on the server thread during it;
  // tests read them only after the call returns.
  int status = 200;
  std::string body;
  std::string last_query;
  std::string posted;

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
};

// A loopback port with nothing listening.
std::string DeadURL() {
  httplib::Server s;
  int port = s.bind_to_any_port("127.0.0.1");
  // The port was free when bound and no listener is ever started on it, so connecting to it is
  // expected to fail.
  s.stop();
  return "https://127.0.0.1:" + std::to_string(port) + "/base";
}

std::string Record(const std::string& addr) {
  return std::string(R"({"code":0,"message":"","data":{"ID":")") + kPeer + R"(","Addrs":[")" + addr +
         R"("]}})";
}

class ProviderTest : public ::testing::Test {
 protected:
  // Set before each test and removed after it, so a test that unsets it early changes nothing for
  // the others.
  void SetUp() override { setenv("DIVI_CA_FILE", (Tls::dir + "/cert.pem").c_str(), 1); }
  void TearDown() override { unsetenv("DIVI_CA_FILE"); }
};

// Success shows that the dead first server's error is dropped once the second answers; last_query
// shows that the peer ID travels in the id parameter.
TEST_F(ProviderTest, FailsOverToTheNextServerAndReportsNothingOfTheFirst) {
  Server good;
  good.body = Record("/ip4/10.0.0.1/tcp/4001");
  ProviderClient c({DeadURL(), good.url()}, mlog::Logger());
  auto r = c.Get(kPeer);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->id.ToString(), kPeer);
  ASSERT_EQ((*r)->addrs.size(), 1u);
  EXPECT_EQ((*r)->addrs[0].ToString(), "/ip4/10.0.0.1/tcp/4001");
  EXPECT_EQ(good.last_query, kPeer);
}

// Two servers mean exactly one newline: the first line must name a and the second b.
TEST_F(ProviderTest, AllServersFailingGivesOneLinePerServerInOrder) {
  std::string a = DeadURL(), b = DeadURL();
  ProviderClient c({a, b}, mlog::Logger());
  auto r = c.Get(kPeer);
  ASSERT_FALSE(r.ok());
  const std::string& text = r.error().message();
  auto nl = text.find('\n');
  ASSERT_NE(nl, std::string::npos) << text;
  EXPECT_EQ(text.find('\n', nl + 1), std::string::npos) << text;
  EXPECT_NE(text.substr(0, nl).find(a), std::string::npos) << text;
  EXPECT_NE(text.substr(nl + 1).find(b), std::string::npos) << text;
}

TEST_F(ProviderTest, AnswersThatAreNotARecordGiveTheirErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want_prefix;  // "{url}" stands for the request URL
  };
  // Example: for "not found" the expected text becomes "[GET]" followed by the full request URL
  // with ?id=kPeer, then ": 404".
  const std::vector<Case> cases = {
      {"not found", 404, "", "[GET]{url}: 404"},
      {"server says no", 200, R"({"code":1,"message":"peer not found","data":null})", "peer not found"},
      {"not JSON", 200, "<html>", "failed to parse response"},
      {"bad multiaddr", 200, Record("/ip4/999.1.1.1/tcp/1"), "failed to scan response data: "},
  };
  for (const auto& c : cases) {
    Server s;
    s.status = c.status;
    s.body = c.body;
    ProviderClient client({s.url()}, mlog::Logger());
    auto r = client.Get(kPeer);
    ASSERT_FALSE(r.ok()) << c.name;
    std::string want = c.want_prefix;
    if (auto at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, s.url() + "/provider/get?id=" + kPeer);
    }
    // Only the server's own message is compared whole; the other errors are checked as prefixes
    // (rfind at 0), since what follows them is not pinned here.
    if (std::string(c.name) == "server says no") {
      EXPECT_EQ(r.error().message(), want) << c.name;
    } else {
      EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << c.name << ": " << r.error().message();
    }
  }
}

// The dead first server fails and the second answers 500, yet Add succeeds: the HTTP answer alone
// counts.
TEST_F(ProviderTest, AnnouncementCountsAnyAnswerAsSuccess) {
  Server s;
  s.status = 500;
  ProviderClient c({DeadURL(), s.url()}, mlog::Logger());
  libp2p::AddrInfo me{*libp2p::PeerId::FromString(kPeer),
                      {*libp2p::Multiaddr::FromString("/ip4/10.0.0.1/tcp/4001")}};
  ASSERT_TRUE(c.Add(me).ok());
  auto json = nlohmann::json::parse(s.posted);
  EXPECT_EQ(json["ID"], kPeer);
  EXPECT_EQ(json["Addrs"][0], "/ip4/10.0.0.1/tcp/4001");
}

TEST_F(ProviderTest, CertificatesAreVerified) {
  // Without the extra CA the self-signed certificate is rejected, so both calls fail even though
  // the server would answer.
  unsetenv("DIVI_CA_FILE");
  Server s;
  s.body = Record("/ip4/10.0.0.1/tcp/4001");
  ProviderClient c({s.url()}, mlog::Logger());
  EXPECT_FALSE(c.Get(kPeer).ok());
  EXPECT_FALSE(c.Add({*libp2p::PeerId::FromString(kPeer), {}}).ok());
}

// No request is made at all, so this test needs no Server.
TEST_F(ProviderTest, NoServersMeansNoRecordAndNoError) {
  ProviderClient c({}, mlog::Logger());
  auto r = c.Get(kPeer);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

// A trailing slash on the base is not doubled, an empty base path gives just the request path, and
// the space in the query is encoded as '+'.
TEST(JoinURLPath, OneSlashBetweenBaseAndPath) {
  EXPECT_EQ(*JoinURLPath("https://h.example/x", "/provider/get"), "https://h.example/x/provider/get");
  EXPECT_EQ(*JoinURLPath("https://h.example/x/", "/provider/get"), "https://h.example/x/provider/get");
  EXPECT_EQ(*JoinURLPath("https://h.example", "/provider/add"), "https://h.example/provider/add");
  EXPECT_EQ(*JoinURLPath("https://h.example/", "/provider/get", "id=a b"),
            "https://h.example/provider/get?id=a+b");
  auto bad = JoinURLPath("::not a url", "/provider/get");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message().rfind("failed to join URL path: ", 0), 0u);
}

}  // namespace
}  // namespace divi::core::daemon
