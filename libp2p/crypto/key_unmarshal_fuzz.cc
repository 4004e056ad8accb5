// Keys and peer IDs from peers: unmarshalling never crashes, and whatever is
// accepted serializes back to something that reads the same.
#include <cstdlib>
#include <string_view>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

// Feeds the same bytes to every key and peer ID parser; abort() marks a failure for the fuzzer.
// Anything accepted must marshal or print back to an equal value, and a public key must match the
// peer ID made from it. Verify and ExtractPublicKey are called only to run them on odd input,
// their results ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  libp2p::BytesView in(data, size);
  if (auto pub = libp2p::PublicKey::Unmarshal(in); pub.ok()) {
    auto again = libp2p::PublicKey::Unmarshal(pub->Marshal());
    if (!again.ok() || *again != *pub) abort();
    (void)pub->Verify(in, in);
    auto id = libp2p::PeerId::FromPublicKey(*pub);
    if (!id.MatchesPublicKey(*pub)) abort();
  }
  if (auto priv = libp2p::PrivateKey::Unmarshal(in); priv.ok()) {
    auto again = libp2p::PrivateKey::Unmarshal(priv->Marshal());
    if (!again.ok() || again->GetPublic() != priv->GetPublic()) abort();
  }
  if (auto id = libp2p::PeerId::FromBytes(in); id.ok()) {
    auto text = libp2p::PeerId::FromString(id->ToString());
    // A peer ID must read back both from its usual text and from its CID text.
    auto cid = libp2p::PeerId::FromString(id->ToCid());
    if (!text.ok() || *text != *id || !cid.ok() || *cid != *id) abort();
    (void)id->ExtractPublicKey();
  }
  (void)libp2p::PeerId::FromString(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
