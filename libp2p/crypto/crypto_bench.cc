// Figures for signing and checking: one of each per handshake (Noise
// identity proof) and per signed record.
#include <benchmark/benchmark.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace libp2p {
namespace {

void BM_Ed25519Sign(benchmark::State& state) {
  auto key = PrivateKey::GenerateEd25519().value();
  Bytes data(64, 7);
  for (auto _ : state) benchmark::DoNotOptimize(key.Sign(data));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = PrivateKey::GenerateEd25519().value();
  Bytes data(64, 7);
  Bytes sig = key.Sign(data).value();
  PublicKey pub = key.GetPublic();
  for (auto _ : state) benchmark::DoNotOptimize(pub.Verify(data, sig));
}
BENCHMARK(BM_Ed25519Verify);

void BM_PublicKeyUnmarshalAndPeerId(benchmark::State& state) {
  Bytes record = PrivateKey::GenerateEd25519().value().GetPublic().Marshal();
  for (auto _ : state) {
    auto key = PublicKey::Unmarshal(record);
    benchmark::DoNotOptimize(PeerId::FromPublicKey(*key));
  }
}
BENCHMARK(BM_PublicKeyUnmarshalAndPeerId);

}  // namespace
}  // namespace libp2p
