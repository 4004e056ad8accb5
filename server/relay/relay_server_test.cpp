// The network's relay as divi-server runs it, on loopback.
#include "server/relay/relay_server.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "libp2p/host/testing.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/relay/client.h"
#include "tests/support/process.h"

namespace divi::server {
namespace {

using namespace std::chrono_literals;

// Creates a unique directory under /tmp and removes it with everything inside when destroyed.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/divi-relay-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The first call creates the key with owner-only mode; the second reads the same file and must
// give the same peer ID; a file of junk must fail instead of being replaced.
TEST(RelayKey, MadeOnceOwnerOnlyThenReused) {
  TempDir dir;
  auto path = dir.File("relay.key");
  auto first = LoadOrCreateKey(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto again = LoadOrCreateKey(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(libp2p::PeerId::FromPublicKey(first->GetPublic()),
            libp2p::PeerId::FromPublicKey(again->GetPublic()));

  std::ofstream(dir.File("bad.key")) << "not a key";
  EXPECT_FALSE(LoadOrCreateKey(dir.File("bad.key")).ok());
}

// Two of our nodes meet through the server's relay.
void ExpectCircuitThrough(const libp2p::AddrInfo& relay) {
  // Host b reserves a slot on the relay, then a dials b only through the relayed addresses from
  // that reservation, so the connection must be relayed and a ping must cross it.
  libp2p::testing::RunTest([&](asio::any_io_executor ex) -> libp2p::awaitable<void> {
    auto a = libp2p::testing::MakeHost(ex), b = libp2p::testing::MakeHost(ex);
    libp2p::RelayClient ca(*a), cb(*b);
    libp2p::PingService pb(*b);
    auto rsvp = co_await cb.Reserve(relay);
    if (!rsvp) ADD_FAILURE() << rsvp.error().message();
    CO_ASSERT_TRUE(rsvp.ok());
    libp2p::AddrInfo info{b->id(), libp2p::RelayedAddrs(*rsvp)};
    auto st = co_await a->Connect(info);
    CO_ASSERT_TRUE(st.ok());
    EXPECT_TRUE(a->BestConnection(b->id())->IsRelayed());
    auto rtt = co_await libp2p::Ping(*a, b->id(), 2);
    EXPECT_TRUE(rtt.ok());
    co_await a->Close();
    co_await b->Close();
  });
}

// Splits a full address ending in /p2p/<id> into the peer ID and its transport address, as a
// dialer needs them.
libp2p::AddrInfo InfoFrom(const std::string& p2p_addr) {
  auto m = libp2p::Multiaddr::FromString(p2p_addr);
  EXPECT_TRUE(m.ok()) << p2p_addr;
  auto info = libp2p::AddrInfoFromP2pAddr(*m);
  EXPECT_TRUE(info.ok()) << p2p_addr;
  return *info;
}

// The first server is destroyed at the end of the block, which stops it; a restart with the same
// key file must keep the same peer ID.
TEST(RelayServer, KeepsItsPeerIdAndRelays) {
  TempDir dir;
  RelayServerOptions options;
  options.listen = "/ip4/127.0.0.1/tcp/0";
  options.key_file = dir.File("relay.key");
  std::string id;
  {
    auto server = RelayServer::Start(options);
    ASSERT_TRUE(server.ok()) << server.error().message();
    ASSERT_FALSE((*server)->addrs().empty());
    id = (*server)->peer_id();
    EXPECT_NE((*server)->addrs()[0].find("/p2p/" + id), std::string::npos);
    ExpectCircuitThrough(InfoFrom((*server)->addrs()[0]));
  }
  auto again = RelayServer::Start(options);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->peer_id(), id);
}

#ifdef DIVI_SERVER_BIN
// The relay here is started by divi-server's own flags; the key file it creates must also be
// owner-only.
TEST(RelayServer, RunsInsideDiviServer) {
  TempDir dir;
  testing::Process server({DIVI_SERVER_BIN, "--db", dir.File("state.db"), "serve", "--listen", "127.0.0.1:0",
                           "--relay-listen", "/ip4/127.0.0.1/tcp/0", "--relay-key", dir.File("relay.key")});
  ASSERT_TRUE(server.running());
  auto line = server.WaitFor("relay listening on ", 60s);
  ASSERT_TRUE(line) << "no relay announced";
  // The announced address is the last word of the log line and already ends in /p2p/<id>.
  ExpectCircuitThrough(InfoFrom(line->substr(line->rfind(' ') + 1)));
  struct stat st {};
  ASSERT_EQ(stat(dir.File("relay.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}
#endif

}  // namespace
}  // namespace divi::server
