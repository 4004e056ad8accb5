/*
 * Tests for the engine configuration. They cover DefaultConfig on a zero record and on caller
 * values, the Base58 text handling of PrivateKey, key generation, and the exact bytes, permissions
 * and error codes of Save. The fixture sets two provider servers in the environment. It gives each
 * test its own temporary directory, named after the process and the test, and removes it
 * afterwards.
 */
#include "core/config/config.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/base58.h"

namespace divi::core::config {
namespace {

// Test shorthand that assumes the prefix text parses.
util::Prefix P(const char* text) { return *util::Prefix::Parse(text); }

// A deterministic key from the seed bytes 1 to 32, so keys from separate calls compare equal.
PrivateKey FixedKey() {
  libp2p::Bytes seed(32);
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i + 1);
  return PrivateKey(libp2p::PrivateKey::FromEd25519Seed(seed)->Marshal());
}

// Reads the whole file as bytes without an open check, so a missing file yields an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    // Sets two comma-separated servers with a space between them. The zero-config test expects
    // only the first to be used.
    setenv("DIVI_PROVIDER_SERVERS", "https://p1.test.example, https://p2.test.example", 1);
    // The process id and test name keep repeated or parallel runs from sharing a directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("core_config_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    unsetenv("DIVI_PROVIDER_SERVERS");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(ConfigTest, ZeroConfigGetsEveryDefaultAndAFreshIdentity) {
  Config c;
  ASSERT_TRUE(DefaultConfig(c).ok());
  EXPECT_EQ(c.TUNName, "zer2e0");
  EXPECT_EQ(c.MTU, 1420);
  EXPECT_EQ(c.StreamNum, 5);
  EXPECT_EQ(c.LocalAddr.ToString(), "172.16.0.1/32");
  EXPECT_EQ(c.ProviderServers, std::vector<std::string>{"https://p1.test.example"});
  EXPECT_EQ(c.ListenAddrs, (std::vector<std::string>{"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/tcp/0/ws",
                                                     "/ip4/0.0.0.0/udp/0/quic-v1", "/ip6/::/tcp/0",
                                                     "/ip6/::/tcp/0/ws", "/ip6/::/udp/0/quic-v1"}));
  ASSERT_EQ(c.Bootstraps.size(), 5u);
  EXPECT_EQ(c.Bootstraps.front(),
            "/dnsaddr/bootstrap.libp2p.io/p2p/QmNnooDu7bfjPFoTZYxMNLWUQJyrVwtbZg5gBMjTezGAJN");
  EXPECT_EQ(c.Bootstraps.back(),
            "/ip4/104.131.131.82/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ");
  // Each bootstrap address must end in a peer ID that parses.
  for (const std::string& b : c.Bootstraps) {
    EXPECT_TRUE(libp2p::PeerId::FromString(b.substr(b.rfind('/') + 1)).ok()) << b;
  }
  EXPECT_EQ(c.Metric, 0u);
  EXPECT_FALSE(c.EnableMdns);
  EXPECT_FALSE(c.EnableNATMap);
  EXPECT_TRUE(c.Relays.empty());
  EXPECT_TRUE(c.Peers.empty());

  ASSERT_NE(c.PrivateKey, nullptr);
  auto priv = c.PrivateKey->PrivKey();
  ASSERT_TRUE(priv.ok()) << priv.error().message();
  EXPECT_EQ(priv->type(), libp2p::KeyType::kEd25519);
  auto id = libp2p::PeerId::FromString(c.PeerID);
  ASSERT_TRUE(id.ok()) << c.PeerID;
  // PeerID must belong to the generated key, not merely parse.
  EXPECT_TRUE(id->MatchesPublicKey(priv->GetPublic()));

  // A second zero config must receive a different identity.
  Config other;
  ASSERT_TRUE(DefaultConfig(other).ok());
  EXPECT_NE(other.PeerID, c.PeerID) << "identities must be fresh";
}

TEST_F(ConfigTest, NumbersBelowOneAreDefaultedOthersKept) {
  struct Case {
    int in, mtu, streams;
  };
  // Each case sets both MTU and StreamNum to in. -5 and 0 are replaced by 1420 and 5, while 1 and
  // 1280 are kept.
  for (const Case& k : std::vector<Case>{{-5, 1420, 5}, {0, 1420, 5}, {1, 1, 1}, {1280, 1280, 1280}}) {
    SCOPED_TRACE(k.in);
    Config c;
    // With a key preset, DefaultConfig does not generate an identity.
    c.PrivateKey = std::make_shared<PrivateKey>(FixedKey());
    c.MTU = k.in;
    c.StreamNum = k.in;
    ASSERT_TRUE(DefaultConfig(c).ok());
    EXPECT_EQ(c.MTU, k.mtu);
    EXPECT_EQ(c.StreamNum, k.streams);
  }
}

TEST_F(ConfigTest, CallersValuesStayUnchanged) {
  Config c;
  auto key = std::make_shared<PrivateKey>(FixedKey());
  c.PrivateKey = key;
  c.LocalAddr = P("10.9.0.7/24");
  c.TUNName = "tun3";
  c.ProviderServers = {"https://mine.example"};
  c.Bootstraps = {"/ip4/127.0.0.1/tcp/4001/p2p/QmaCpDMGvV2BGHeYERUEnRQAwe3N8SzbUtfsmvsqQLuvuJ"};
  c.ListenAddrs = {"/ip4/127.0.0.1/tcp/0"};
  c.Metric = 500;
  c.EnableMdns = true;
  Config before = c;
  ASSERT_TRUE(DefaultConfig(c).ok());
  // Checks that the pointer is the same shared_ptr, not merely an equal key.
  EXPECT_EQ(c.PrivateKey, key);
  EXPECT_EQ(*c.PrivateKey, FixedKey());
  EXPECT_EQ(c.PeerID, "") << "a supplied key leaves PeerID alone";
  EXPECT_EQ(c.LocalAddr, before.LocalAddr);
  EXPECT_EQ(c.TUNName, before.TUNName);
  EXPECT_EQ(c.ProviderServers, before.ProviderServers);
  EXPECT_EQ(c.Bootstraps, before.Bootstraps);
  EXPECT_EQ(c.ListenAddrs, before.ListenAddrs);
  EXPECT_EQ(c.Metric, 500u);
  EXPECT_TRUE(c.EnableMdns);
}

TEST(PrivateKeyTest, TextRoundTripAndBadCharacters) {
  PrivateKey key = FixedKey();
  std::string text = key.MarshalText();
  PrivateKey back;
  ASSERT_TRUE(back.UnmarshalText(text).ok());
  EXPECT_EQ(back.key, key.key);
  ASSERT_TRUE(back.PrivKey().ok());

  // Zero, capital O, capital I and lower-case l are not in the alphabet.
  for (std::string bad : {text.substr(0, 5) + "0" + text.substr(5), std::string("O1"), std::string("I"),
                          std::string("l1"), std::string("ab c")}) {
    SCOPED_TRACE(bad);
    PrivateKey k = FixedKey();
    EXPECT_FALSE(k.UnmarshalText(bad).ok());
    // k starts as FixedKey, so any change made by the failed read would show.
    EXPECT_EQ(k.key, FixedKey().key) << "key changed by a failed read";
  }
}

TEST(PrivateKeyTest, DamagedKeyFailsOnlyWhenDeserialized) {
  PrivateKey key;
  // Valid Base58 whose bytes are not a serialized key: reading the text succeeds, but
  // deserializing fails.
  ASSERT_TRUE(key.UnmarshalText("3yZe7d").ok());
  EXPECT_FALSE(key.PrivKey().ok());
}

TEST(PrivateKeyTest, NewKeysAreDistinctEd25519) {
  auto a = NewPrivateKey();
  auto b = NewPrivateKey();
  ASSERT_TRUE(a.ok() && b.ok());
  // Two generations must give different key bytes.
  EXPECT_NE(a->key, b->key);
  auto priv = a->PrivKey();
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(priv->type(), libp2p::KeyType::kEd25519);
}

TEST_F(ConfigTest, SaveWritesTabIndentedJsonWithoutPathOrDescriptor) {
  Config c;
  c.path = (dir_ / "core.json").string();
  c.ProviderServers = {"https://provider.example"};
  c.TUNName = "tun1";
  c.MTU = 1420;
  c.LocalAddr = P("10.0.0.2/24");
  c.Metric = 500;
  c.PeerID = "12D3KooWexample";
  c.PrivateKey = std::make_shared<PrivateKey>(FixedKey());
  c.ListenAddrs = {"/ip4/0.0.0.0/tcp/0"};
  c.Bootstraps = {};
  c.Relays = {"/ip4/203.0.113.10/tcp/4001/p2p/QmRelay"};
  c.StreamNum = 5;
  c.EnableMdns = true;
  c.LogLevel = {{"swarm2", "error"}, {"dht", "warn"}};
  // The routes are listed out of text order, to show that the file sorts them.
  c.Peers = {Peer{
      "QmPeer", {P("10.0.0.3/24"), P("fd00::3/64")}, {{P("192.168.1.0/24"), 7}, {P("10.5.0.0/16"), 200}}}};
  c.LogConfigs = {mlog::CoreConfig{"file", "./data/logs/p2pCore.log", "info", "json", false}};
  c.TUNFileDescriptor = 42;

  // Start from a longer, world-readable file to see it truncated and closed.
  std::ofstream(c.path) << std::string(10000, 'x');
  // perms::all adds execute, group and other bits, which Save must clear down to owner read and
  // write.
  std::filesystem::permissions(c.path, std::filesystem::perms::all);
  ASSERT_TRUE(c.Save().ok());
  EXPECT_EQ(std::filesystem::status(c.path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Keys follow ToJson's insertion order, LogLevel keys are sorted (dht before swarm2), route keys
  // are in text order, and path and TUNFileDescriptor are absent.
  const std::string want =
      "{\n"
      "\t\"ProviderServers\": [\n\t\t\"https://provider.example\"\n\t],\n"
      "\t\"TUNName\": \"tun1\",\n"
      "\t\"MTU\": 1420,\n"
      "\t\"LocalAddr\": \"10.0.0.2/24\",\n"
      "\t\"Metric\": 500,\n"
      "\t\"PeerID\": \"12D3KooWexample\",\n"
      "\t\"PrivateKey\": \"" +
      libp2p::EncodeBase58(FixedKey().key) +
      "\",\n"
      "\t\"ListenAddrs\": [\n\t\t\"/ip4/0.0.0.0/tcp/0\"\n\t],\n"
      "\t\"Bootstraps\": [],\n"
      "\t\"Relays\": [\n\t\t\"/ip4/203.0.113.10/tcp/4001/p2p/QmRelay\"\n\t],\n"
      "\t\"StreamNum\": 5,\n"
      "\t\"EnableMdns\": true,\n"
      "\t\"EnableNATMap\": false,\n"
      "\t\"LogLevel\": {\n\t\t\"dht\": \"warn\",\n\t\t\"swarm2\": \"error\"\n\t},\n"
      "\t\"Peers\": [\n"
      "\t\t{\n"
      "\t\t\t\"ID\": \"QmPeer\",\n"
      "\t\t\t\"Addrs\": [\n\t\t\t\t\"10.0.0.3/24\",\n\t\t\t\t\"fd00::3/64\"\n\t\t\t],\n"
      "\t\t\t\"Routes\": {\n\t\t\t\t\"10.5.0.0/16\": 200,\n\t\t\t\t\"192.168.1.0/24\": 7\n\t\t\t}\n"
      "\t\t}\n"
      "\t],\n"
      "\t\"LogConfigs\": [\n"
      "\t\t{\n"
      "\t\t\t\"OutputType\": \"file\",\n"
      "\t\t\t\"OutputPath\": \"./data/logs/p2pCore.log\",\n"
      "\t\t\t\"Level\": \"info\",\n"
      "\t\t\t\"EncodeType\": \"json\",\n"
      "\t\t\t\"EncodeColor\": false\n"
      "\t\t}\n"
      "\t]\n"
      "}";
  EXPECT_EQ(ReadFile(c.path), want);
}

TEST_F(ConfigTest, SaveOfZeroConfigWritesNullKey) {
  Config c;
  c.path = (dir_ / "zero.json").string();
  ASSERT_TRUE(c.Save().ok());
  std::string got = ReadFile(c.path);
  // A zero Config has no key, written as null, and an invalid LocalAddr, written as empty text.
  EXPECT_NE(got.find("\t\"PrivateKey\": null,\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\t\"LocalAddr\": \"\",\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("TUNFileDescriptor"), std::string::npos);
  EXPECT_EQ(got.find("path"), std::string::npos);
}

TEST_F(ConfigTest, SaveReportsFileErrors) {
  // An empty path and a path under a directory that does not exist both make open fail with
  // ENOENT.
  for (std::string path : {std::string(), (dir_ / "missing" / "core.json").string()}) {
    SCOPED_TRACE(path);
    Config c;
    c.path = path;
    Status s = c.Save();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().code(), ENOENT);
  }
}

}  // namespace
}  // namespace divi::core::config
