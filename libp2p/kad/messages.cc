/*
 * Translates between the plain Message values and their protobuf wire form. EncodeMessage copies
 * the type, the key and both peer lists into a pb::Message and serializes it. ParseMessage parses
 * the bytes and rejects type numbers outside 0..5. It then passes each peer list through Read,
 * which bounds the counts and drops what it cannot parse. Fill and Read are the two per-peer
 * halves of that round trip.
 */
#include "libp2p/kad/messages.h"

#include "libp2p/kad/kad.pb.h"
#include "libp2p/net/errors.h"

namespace libp2p::kad {
namespace {

void Fill(pb::Message::Peer* out, const PeerEntry& in) {
  out->set_id(std::string(AsString(in.info.id.bytes())));
  for (const auto& a : in.info.addrs) out->add_addrs(std::string(AsString(a.bytes())));
  out->set_connection(static_cast<pb::Message::ConnectionType>(in.connection));
}

std::vector<PeerEntry> Read(const google::protobuf::RepeatedPtrField<pb::Message::Peer>& list) {
  std::vector<PeerEntry> out;
  for (const auto& p : list) {
    // The cap counts accepted peers only, so entries skipped for a bad id do not use up any of the
    // 64 places.
    if (out.size() >= kMaxPeersPerMessage) break;
    auto id = PeerId::FromBytes(AsBytes(p.id()));
    if (!id) continue;
    PeerEntry e;
    e.info.id = std::move(*id);
    for (const auto& raw : p.addrs()) {
      if (e.info.addrs.size() >= kMaxAddrsPerPeer) break;
      if (auto a = Multiaddr::FromBytes(AsBytes(raw))) e.info.addrs.push_back(std::move(*a));
    }
    int c = p.connection();
    // Connection numbers outside the four Connectedness values fall back to kNotConnected instead
    // of failing the whole message.
    e.connection = c >= 0 && c <= 3 ? static_cast<Connectedness>(c) : Connectedness::kNotConnected;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Bytes EncodeMessage(const Message& m) {
  pb::Message out;
  out.set_type(static_cast<pb::Message::MessageType>(m.type));
  out.set_key(std::string(AsString(m.key)));
  for (const auto& p : m.closer) Fill(out.add_closerpeers(), p);
  for (const auto& p : m.providers) Fill(out.add_providerpeers(), p);
  std::string s = out.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

divi::Result<Message> ParseMessage(BytesView data) {
  pb::Message in;
  if (!in.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return divi::Error("kad: malformed message", kNetProtocol);
  }
  int type = in.type();
  if (type < 0 || type > 5) return divi::Error("kad: unknown message type", kNetProtocol);
  Message m;
  m.type = static_cast<MessageType>(type);
  m.key = Bytes(in.key().begin(), in.key().end());
  m.closer = Read(in.closerpeers());
  m.providers = Read(in.providerpeers());
  return m;
}

}  // namespace libp2p::kad
