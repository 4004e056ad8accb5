#include "libp2p/protocols/mdns.h"

#include <gtest/gtest.h>

namespace libp2p {
namespace {

const std::string kService = "_p2p._udp.local";

PeerId NewPeer() { return PeerId::FromPublicKey(PrivateKey::GenerateEd25519()->GetPublic()); }

TEST(MdnsMessage, ResponseAnnouncesThePeerAndItsAddresses) {
  auto id = NewPeer();
  std::vector<Multiaddr> addrs = {*Multiaddr::FromString("/ip4/192.0.2.1/tcp/4001"),
                                  *Multiaddr::FromString("/ip6/2001:db8::1/tcp/4001")};
  auto wire = mdns::Encode(mdns::MakeResponse(kService, "abcdefghijabcdefghijabcdefghijab", id, addrs));
  auto parsed = mdns::Parse(wire);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  ASSERT_EQ(parsed->answers.size(), 1u);
  EXPECT_EQ(parsed->answers[0].target, "abcdefghijabcdefghijabcdefghijab." + kService);
  auto peer = mdns::PeerFromResponse(*parsed, kService);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->id, id);
  EXPECT_EQ(peer->addrs, addrs);
  // Another service's listeners ignore it.
  EXPECT_FALSE(mdns::PeerFromResponse(*parsed, "_r2idezu._udp.local").has_value());
  // A query is not an answer.
  auto query = mdns::Parse(mdns::Encode(mdns::MakeQuery(kService)));
  ASSERT_TRUE(query.ok());
  EXPECT_FALSE(query->response);
  ASSERT_EQ(query->questions.size(), 1u);
  EXPECT_EQ(query->questions[0].name, kService);
  EXPECT_EQ(query->questions[0].type, mdns::kTypePtr);
}

// What responders that compress names (js-libp2p through dns-packet) send:
// the PTR target and TXT owner point back into the question's name.
TEST(MdnsMessage, ReadsCompressedNamesAndTxtInAnswers) {
  auto id = NewPeer();
  std::string dnsaddr = "dnsaddr=/ip4/192.0.2.9/tcp/9/p2p/" + id.ToString();
  Bytes p = {0, 0, 0x84, 0, 0, 0, 0, 2, 0, 0, 0, 0};
  // answer 1: PTR _p2p._udp.local -> peer.<ptr to offset 12>
  size_t service_at = p.size();
  for (std::string_view label : {"_p2p", "_udp", "local"}) {
    p.push_back(static_cast<uint8_t>(label.size()));
    p.insert(p.end(), label.begin(), label.end());
  }
  p.push_back(0);
  p.insert(p.end(), {0, 12, 0, 1, 0, 0, 0, 120, 0, 7, 4, 'p', 'e', 'e', 'r', 0xC0, static_cast<uint8_t>(service_at)});
  size_t instance_at = p.size() - 7;
  // answer 2: TXT owned by <ptr to the instance name>
  p.insert(p.end(), {0xC0, static_cast<uint8_t>(instance_at), 0, 16, 0, 1, 0, 0, 0, 120, 0,
                     static_cast<uint8_t>(dnsaddr.size() + 1), static_cast<uint8_t>(dnsaddr.size())});
  p.insert(p.end(), dnsaddr.begin(), dnsaddr.end());

  auto parsed = mdns::Parse(p);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->answers[0].target, "peer." + kService);
  EXPECT_EQ(parsed->answers[1].name, "peer." + kService);
  auto peer = mdns::PeerFromResponse(*parsed, kService);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->addrs, (std::vector{*Multiaddr::FromString("/ip4/192.0.2.9/tcp/9")}));
}

TEST(MdnsMessage, RejectsMalformedPackets) {
  const std::vector<Bytes> bad = {
      {0, 0, 0x84},                                           // short header
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5, 'a'},           // label past the end
      {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 12},  // pointer to itself
      {0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 16, 0, 1, 0, 0, 0, 1, 0, 9, 3},  // rdata past the end
  };
  for (size_t i = 0; i < bad.size(); i++) EXPECT_FALSE(mdns::Parse(bad[i]).ok()) << i;
}

}  // namespace
}  // namespace libp2p
