/*
 * Tests the AddrInfo conversions: a JSON round trip with its exact text, a table of accepted and
 * rejected JSON inputs, and splitting, grouping and rebuilding /p2p addresses. kEd and kRsa are
 * two peer IDs used as fixtures, and Ma assumes its text is a valid multiaddr.
 */
#include "libp2p/crypto/addr_info.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace libp2p {
namespace {

constexpr char kEd[] = "12D3KooWLGuL93z6dPNUmTAFaWvoVe6NW22igSpLf81qKZWrjCqd";
constexpr char kRsa[] = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

Multiaddr Ma(const std::string& text) { return Multiaddr::FromString(text).value(); }

TEST(AddrInfo, JsonRoundTrip) {
  AddrInfo info{PeerId::FromString(kEd).value(),
                {Ma("/ip4/192.0.2.1/tcp/4001"), Ma("/ip6/::1/udp/1/quic-v1")}};
  nlohmann::json j = AddrInfoToJson(info);
  // The expected text has "Addrs" first because nlohmann::json sorts object keys.
  EXPECT_EQ(j.dump(), std::string(R"({"Addrs":["/ip4/192.0.2.1/tcp/4001","/ip6/::1/udp/1/quic-v1"],"ID":")") +
                          kEd + "\"}");
  auto back = AddrInfoFromJson(j);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, info);
}

// Each case gives the number of addresses expected, or -1 when the record must be rejected,
// covering a missing ID, an ID that is not a string, "Addrs" that is not an array and an address
// that is not a string or not valid.
TEST(AddrInfo, JsonInputs) {
  std::string id = kEd;
  struct {
    std::string json;
    int addrs;  // -1: rejected
  } cases[] = {
      {R"({"ID":")" + id + R"("})", 0},
      {R"({"ID":")" + id + R"(","Addrs":null})", 0},
      {R"({"ID":")" + id + R"(","Addrs":["/dns4/a.example/tcp/1"]})", 1},
      {R"({"ID":"bafzaajaiaejcbg3bgsgipq2ultkdo734du6zul2pm2mwvmyxcv5iyh47dy72xcsq","Addrs":[]})", 0},
      {R"({"Addrs":[]})", -1},
      {R"({"ID":"nope"})", -1},
      {R"({"ID":7})", -1},
      {R"({"ID":")" + id + R"(","Addrs":"/ip4/1.2.3.4"})", -1},
      {R"({"ID":")" + id + R"(","Addrs":["/ip4/1.2.3"]})", -1},
      {R"({"ID":")" + id + R"(","Addrs":[5]})", -1},
      {R"(["x"])", -1},
  };
  // Every accepted case must yield the kEd peer, so the case whose ID is written in another text
  // form is expected to name that same peer.
  for (const auto& c : cases) {
    auto info = AddrInfoFromJson(nlohmann::json::parse(c.json));
    ASSERT_EQ(info.ok(), c.addrs >= 0) << c.json;
    if (info.ok()) {
      EXPECT_EQ(info->id.ToString(), kEd);
      EXPECT_EQ(static_cast<int>(info->addrs.size()), c.addrs);
    }
  }
}

TEST(AddrInfo, FromP2pAddrs) {
  // The relayed address holds two /p2p parts; the test expects the peer to be the last one and the
  // relay's /p2p part to stay inside the kept address.
  auto relayed =
      AddrInfoFromP2pAddr(Ma(std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kRsa + "/p2p-circuit/p2p/" + kEd));
  ASSERT_TRUE(relayed.ok());
  EXPECT_EQ(relayed->id.ToString(), kEd);
  ASSERT_EQ(relayed->addrs.size(), 1u);
  EXPECT_EQ(relayed->addrs[0].ToString(), std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kRsa + "/p2p-circuit");

  auto bare = AddrInfoFromP2pAddr(Ma(std::string("/p2p/") + kEd));
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->addrs.empty());
  // An address with no /p2p at all, and one where /p2p is followed by more components, must both
  // be rejected.
  EXPECT_FALSE(AddrInfoFromP2pAddr(Ma("/ip4/192.0.2.1/tcp/1")).ok());
  EXPECT_FALSE(AddrInfoFromP2pAddr(Ma(std::string("/p2p/") + kEd + "/tcp/1")).ok());

  std::vector<Multiaddr> list = {Ma(std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kEd),
                                 Ma(std::string("/ip4/192.0.2.2/tcp/1/p2p/") + kRsa),
                                 Ma(std::string("/ip4/192.0.2.3/udp/1/quic-v1/p2p/") + kEd),
                                 Ma(std::string("/ip4/192.0.2.1/tcp/1/p2p/") + kEd)};
  // Four addresses over two peers give two entries; kEd gets two addresses because the fourth
  // input repeats the first.
  auto grouped = AddrInfosFromP2pAddrs(list);
  ASSERT_TRUE(grouped.ok());
  ASSERT_EQ(grouped->size(), 2u);
  EXPECT_EQ((*grouped)[0].id.ToString(), kEd);
  EXPECT_EQ((*grouped)[0].addrs.size(), 2u);
  EXPECT_EQ((*grouped)[1].id.ToString(), kRsa);

  // Rebuilding kEd's entry must give back the first and third inputs in their original order.
  auto back = AddrInfoToP2pAddrs((*grouped)[0]);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], list[0]);
  EXPECT_EQ(back[1], list[2]);
  // A peer with no addresses rebuilds to the bare /p2p/<id>.
  EXPECT_EQ(AddrInfoToP2pAddrs(*bare), std::vector<Multiaddr>{Ma(std::string("/p2p/") + kEd)});
}

}  // namespace
}  // namespace libp2p
