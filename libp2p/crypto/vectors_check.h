// Test helper: checks vectors written by tests/interop/peer_id_vectors.mjs
// (js-libp2p's own key, peer ID and multiaddr code) against ours, with
// GoogleTest assertions. Shared by the fixture test and the live interop test.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace libp2p::testing {

// The input the vectors are made from.
extern const std::vector<std::string> kVectorSeeds;
extern const char kVectorMessageHex[];
std::vector<std::string> VectorMultiaddrs();
nlohmann::json VectorInput();

void CheckPeerIdVectors(const nlohmann::json& vectors);

}  // namespace libp2p::testing
