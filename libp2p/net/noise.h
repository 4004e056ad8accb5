// libp2p's Noise security handshake ("/noise"): XX over a raw connection,
// with the peers' libp2p identities bound to their Noise static keys, and the
// muxer agreed inside the handshake when both sides offer one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/net/secure.h"
#include "libp2p/net/stream.h"

namespace libp2p {

inline constexpr std::string_view kNoiseProtocolId = "/noise";

// The NoiseHandshakePayload protobuf message.
struct NoisePayload {
  Bytes identity_key;  // the libp2p public key record
  Bytes identity_sig;  // over "noise-libp2p-static-key:" + Noise static key
  std::vector<std::string> stream_muxers;
};
Bytes EncodeNoisePayload(const NoisePayload& payload);
divi::Result<NoisePayload> DecodeNoisePayload(BytesView data);

struct NoiseConfig {
  const PrivateKey* identity = nullptr;
  // Muxers to offer in the handshake, in order of preference.
  std::vector<std::string> muxers;
  // When dialling: the peer we mean to reach. A different peer fails the
  // handshake.
  std::optional<PeerId> expected_peer;
};

// Secures raw; the initiator is the side that dialled.
awaitable<divi::Result<std::shared_ptr<SecureConnection>>> NoiseSecure(std::unique_ptr<RawConnection> raw,
                                                                       bool initiator,
                                                                       const NoiseConfig& config);

}  // namespace libp2p
