/*
 * Tests the saas facade end to end against an in-process TestServer, with a fake engine factory
 * that records engine actions in EngineLog. SetUp points each outbound endpoint except
 * DIVI_SAAS_URL at a port nothing is expected to listen on, so only the test server can answer. It
 * also creates one network, opens the config store and resets the process-wide session. Tests call
 * InitSaas, through Start, which waits for the connected state. They then check the facade's
 * results, the config and session it writes, the application log captured by CaptureWriter, and
 * the server's store and call counters.
 */
#include "saas/saas.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "applog/applog.h"
#include "cloud/testing.h"
#include "config/config.h"
#include "core/mlog/config.h"
#include "core/mlog/testing.h"
#include "data/session.h"
#include "settings/settings.h"

namespace divi::saas {
namespace {

using namespace std::chrono_literals;
using cloud::testing::EngineLog;
using cloud::testing::Eventually;
using cloud::testing::TempDir;
using cloud::testing::TestServer;
using ::testing::HasSubstr;

// Each test runs in a fresh working directory (the facade writes
// ./data/logs) with a fresh configuration store and session state.
class SaasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    // One unused port is shared by the echo, bootstrap, relay and provider endpoints, so none of
    // those lookups reach a real service during the tests.
    int closed = cloud::testing::UnusedPort();
    setenv("DIVI_IP_ECHO_URLS", fmt::format("http://127.0.0.1:{}/", closed).c_str(), 1);
    setenv("DIVI_BOOTSTRAPS",
           fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWBootstrapPlaceholder", closed).c_str(), 1);
    setenv("DIVI_RELAYS", fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/12D3KooWRelayPlaceholder", closed).c_str(),
           1);
    setenv("DIVI_PROVIDER_SERVERS", fmt::format("https://127.0.0.1:{}", closed).c_str(), 1);
    // The server keeps its state file in the temp dir, and its address must be in DIVI_SAAS_URL
    // before InitSaas reads it.
    server_ = std::make_unique<TestServer>(dir_.File("state.db"));
    setenv("DIVI_SAAS_URL", server_->address().c_str(), 1);
    auto net = server_->store().CreateNetwork("office", "10.8.0.0/24");
    ASSERT_TRUE(net.ok());
    // net_ keeps the created network's id, uuid and identifier, which the tests pass to Join,
    // Token2Id and the store.
    net_ = *net;
    // Each test opens the config store from the same path, so
    // FirstStartCreatesTheIdentityAndLaterStartsKeepIt can reopen it to see what was written to
    // disk.
    ASSERT_TRUE(config::Init(dir_.File("conf")).ok());
    engine_ = std::make_shared<EngineLog>();
    // Every engine the facade builds is fake and logs to engine_; the fixed name source makes the
    // generated client name predictable, and the short pause keeps connect retries quick.
    SetEngineFactory(cloud::testing::FakeFactory(engine_));
    SetRandomNameSource([] { return std::string("张三42"); });
    SetConnectPause(10ms);
    // The session is a process-wide singleton, so fields a previous test moved must be reset here.
    auto& s = data::Session();
    s.ConnState = data::kIdle;
    s.SaasState = data::kSaasNotConnected;
    s.LocalNodeName.Store("");
    s.LocalAddress.Store("");
    app_ = std::make_shared<mlog::testing::CaptureWriter>();
    applog::App().SetOutput(app_);
  }
  void TearDown() override {
    // The facade is shut down while the server still runs, before the working directory changes
    // back.
    Shutdown();
    server_.reset();
    std::filesystem::current_path(old_cwd_);
  }

  // An ASSERT in a helper only returns from the helper, so callers continue even if the connected
  // state was never reached.
  void Start() {
    InitSaas();
    ASSERT_TRUE(Eventually([] { return data::Session().SaasState.load() == data::kSaasConnected; }));
  }

  // Filters captured log entries by substring, for example every entry containing a given error
  // prefix.
  std::vector<std::string> AppLines(const std::string& containing) const {
    std::vector<std::string> out;
    for (const auto& e : app_->entries()) {
      if (e.find(containing) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  TempDir dir_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<TestServer> server_;
  server::Network net_;
  std::shared_ptr<EngineLog> engine_;
  std::shared_ptr<mlog::testing::CaptureWriter> app_;
};

// With no InitSaas there is no client. Every call reports kNilClient, except that an empty uuid is
// rejected with kNilId first, so the id check comes before the client check. GetList yields
// nothing and ConnState stays idle.
TEST_F(SaasTest, WithoutAClientEveryOperationSaysSo) {
  EXPECT_EQ(Join(net_.uuid).error().message(), kNilClient);
  EXPECT_EQ(Close().error().message(), kNilClient);
  EXPECT_EQ(UpdateName("x").error().message(), kNilClient);
  EXPECT_EQ(Token2Id(net_.identifier).error().message(), kNilClient);
  EXPECT_EQ(GetNetworkNameByUUID(net_.uuid).error().message(), kNilClient);
  EXPECT_EQ(GetNetworkNameByUUID("").error().message(), kNilId);
  EXPECT_TRUE(GetList().empty());
  EXPECT_EQ(data::Session().ConnState.load(), data::kIdle);
}

// The first start must generate a version-4 UUID (fixed 4 and 8-b nibbles), a parseable private
// key and a name from the name source. A second start, after reopening the config from disk with a
// different name source, must keep all three.
TEST_F(SaasTest, FirstStartCreatesTheIdentityAndLaterStartsKeepIt) {
  Start();
  std::string id = config::Default()->GetSaasId();
  std::string key = config::Default()->GetPrivateKey();
  EXPECT_THAT(id,
              ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(config::Default()->GetClientName(), "张三42");
  core::config::PrivateKey parsed;
  ASSERT_TRUE(parsed.UnmarshalText(key).ok());
  EXPECT_TRUE(parsed.PrivKey().ok());
  EXPECT_EQ(CloudNodeId(), id);
  EXPECT_EQ(CloudClientName(), "张三42");
  EXPECT_FALSE(AppLines("saas 第[0]次尝试连接").empty());
  EXPECT_FALSE(AppLines("saas链接成功").empty());
  EXPECT_EQ(CloudClient()->nodeId(), id);
  EXPECT_EQ(CloudClient()->version(), settings::BuildVersion());
  auto outputs = mlog::CoreConfigs().Snapshot();
  ASSERT_FALSE(outputs.empty());
  // The last configured core log output must be the error-level log file under ./data/logs.
  EXPECT_EQ(outputs.back(), (mlog::CoreConfig{"file", "./data/logs/p2pCore.log", "error", "", true}));

  Shutdown();
  // The new name source would change the name only if the identity were regenerated; the checks
  // below prove it is not.
  SetRandomNameSource([] { return std::string("李四7"); });
  ASSERT_TRUE(config::Init(dir_.File("conf")).ok());  // reopened from disk
  data::Session().SaasState = data::kSaasNotConnected;
  Start();
  EXPECT_EQ(CloudNodeId(), id);
  EXPECT_EQ(CloudClientName(), "张三42");
  EXPECT_EQ(config::Default()->GetPrivateKey(), key);
}

TEST_F(SaasTest, Token2Id) {
  Start();
  // The call counter shows whether Token2Id went to the server: a uuid is answered locally with an
  // empty name, while an identifier costs exactly one GetNetworkByIdentifier call.
  int asked = server_->service().Count("GetNetworkByIdentifier");
  auto uuid = Token2Id(net_.uuid);
  ASSERT_TRUE(uuid.ok());
  EXPECT_EQ(uuid->uuid, net_.uuid);
  EXPECT_EQ(uuid->name, "");
  EXPECT_EQ(server_->service().Count("GetNetworkByIdentifier"), asked);

  auto ident = Token2Id(net_.identifier);
  ASSERT_TRUE(ident.ok()) << ident.error().message();
  EXPECT_EQ(ident->uuid, net_.uuid);
  EXPECT_EQ(ident->name, "office");
  EXPECT_EQ(server_->service().Count("GetNetworkByIdentifier"), asked + 1);

  // An unknown identifier surfaces the server's NotFound text and logs the failure line.
  auto unknown = Token2Id("nosuchnet");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().message(), HasSubstr("NotFound"));
  EXPECT_FALSE(AppLines("saas GetNetworkByIdentifier fail: ").empty());
  EXPECT_EQ(*GetNetworkNameByUUID(net_.uuid), "office");
}

// Join leaves ConnState at kJoining and fills the session. The peer list row has exactly eight
// keys, and its ip plus "/32" equals the session's LocalAddress.
TEST_F(SaasTest, JoinListRenameClose) {
  Start();
  ASSERT_TRUE(Join(net_.uuid).ok());
  auto& s = data::Session();
  EXPECT_EQ(s.ConnState.load(), data::kJoining);  // the caller moves it on
  EXPECT_EQ(JoinedNetworkId(), net_.uuid);
  EXPECT_EQ(s.LocalNodeName.Load(), "张三42");
  EXPECT_EQ(s.LocalAddress.Load(), CloudClient()->Cur()->Ip);
  EXPECT_EQ(s.LocalOsName.Load(), "windows");

  ASSERT_TRUE(Eventually([] { return GetList().size() == 1; }));
  auto row = GetList()[0];
  EXPECT_EQ(row["name"], "张三42");
  EXPECT_EQ(row["ip"] + "/32", s.LocalAddress.Load());
  EXPECT_EQ(row["OsName"], "windows");
  EXPECT_EQ(row["status"], kLabelConnected);
  EXPECT_EQ(row["mode"], "Not Connected");
  EXPECT_EQ(row.size(), 8u);
  for (const char* key : {"configAddTime", "configDelTime", "configUpdateTime"})
    EXPECT_EQ(row.count(key), 1u);

  // The rename reaches the server's member record, but CloudClientName keeps the name read at
  // start.
  ASSERT_TRUE(UpdateName("王五").ok());
  EXPECT_EQ(CloudClientName(), "张三42");
  auto members = server_->store().Members(net_.id);
  ASSERT_TRUE(members.ok());
  EXPECT_EQ((*members)[0].node.name, "王五");

  // Close drops the current network and empties the list and peer status, yet JoinedNetworkId
  // still reports the last network.
  ASSERT_TRUE(Close().ok());
  EXPECT_EQ(CloudClient()->Cur(), nullptr);
  EXPECT_EQ(JoinedNetworkId(), net_.uuid);  // kept after the close
  EXPECT_TRUE(GetList().empty());
  EXPECT_EQ(GetPeerStatusStr("x").label, kLabelNotJoined);

  // A reconnect reports the name read at start, not the rename.
  ASSERT_TRUE(ConnectSaas().ok());
  EXPECT_EQ(CloudClient()->Name(), "张三42");
}

// The server is told to answer joins with status "offline". The failed Join must leave ConnState,
// the node name and the joined id as they were, log the failure and build no engine.
TEST_F(SaasTest, AJoinTheServerDoesNotAdmitFails) {
  Start();
  {
    // knobs_mu guards the server's behaviour settings, which its handler threads read.
    std::lock_guard lock(server_->service().knobs_mu);
    server_->service().join_status = "offline";
  }
  data::Session().LocalNodeName.Store("before");
  std::string joined = JoinedNetworkId();
  auto st = Join(net_.uuid);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().message(), HasSubstr("\"offline\""));
  EXPECT_EQ(data::Session().ConnState.load(), data::kIdle);
  EXPECT_EQ(data::Session().LocalNodeName.Load(), "before");
  EXPECT_EQ(JoinedNetworkId(), joined);
  EXPECT_FALSE(AppLines("saas JointNetwork fail: ").empty());
  EXPECT_TRUE(engine_->lines().empty());
}

TEST_F(SaasTest, AReplacedClientIsShutDown) {
  Start();
  ASSERT_TRUE(Join(net_.uuid).ok());
  // A weak_ptr does not keep the client alive, so its expiry below shows that nothing still owns
  // the replaced client.
  std::weak_ptr<cloud::Client> first = CloudClient();
  std::string engine = CloudClient()->Cur()->Daemon->LocalID();
  ASSERT_TRUE(ConnectSaas().ok());
  ASSERT_NE(CloudClient(), first.lock());
  // Nothing of the old client runs on: no threads hold it, its connection
  // is gone and its engine closed.
  EXPECT_TRUE(first.expired());
  auto lines = engine_->lines();
  // The fake engine logs "close " followed by the engine's LocalID when the old client's engine is
  // closed.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "close " + engine), lines.end());
}

TEST_F(SaasTest, ConnectTaskGivesUpAfter500Attempts) {
  // The URL has no scheme and points at an unused port, so every attempt fails; with a zero pause
  // the 500 attempts fit in the 300-second wait.
  setenv("DIVI_SAAS_URL", fmt::format("127.0.0.1:{}", cloud::testing::UnusedPort()).c_str(), 1);
  SetConnectPause(0ms);
  InitSaas();
  ASSERT_TRUE(Eventually([] { return data::Session().SaasState.load() == data::kSaasGaveUp; }, 300s));
  // Exactly 500 attempt lines, numbered 0 to 499, then one give-up line; every attempt also logs a
  // version update error.
  EXPECT_EQ(AppLines("次尝试连接").size(), 500u);
  EXPECT_FALSE(AppLines("saas 第[499]次尝试连接").empty());
  EXPECT_TRUE(AppLines("saas 第[500]次尝试连接").empty());
  EXPECT_EQ(AppLines("saas 连接超过 500次,不再自动连接").size(), 1u);
  EXPECT_EQ(AppLines("saas cli update version error: ").size(), 500u);
}

}  // namespace
}  // namespace divi::saas
