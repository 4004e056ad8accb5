// Circuit relay v2: what the client, the relay service and hole punching
// share. A relayed connection is a Noise + yamux connection run over one
// stream of the relay; its remote address names the relay and ends in
// "/p2p-circuit".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/net/stream.h"

namespace libp2p {

inline constexpr std::string_view kRelayHopProtocol = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kRelayStopProtocol = "/libp2p/circuit/relay/0.2.0/stop";
// Control messages of relay and hole punching are far smaller.
inline constexpr size_t kMaxRelayMessage = 4096;

// Whether the address runs through a circuit relay: it has a p2p-circuit
// component (code 290).
bool IsRelay(const Multiaddr& addr);

// A relay's limits on one relayed connection; absent fields are unlimited.
struct RelayLimit {
  std::optional<uint32_t> duration_seconds;
  std::optional<uint64_t> data_bytes;  // each direction
};

// One length-prefixed message, read without taking a byte more from the
// stream: what follows a control message belongs to the relayed connection.
awaitable<divi::Result<Bytes>> ReadRelayMessage(ReadWriter& rw, size_t max_size = kMaxRelayMessage);
awaitable<divi::Status> WriteRelayMessage(ReadWriter& rw, BytesView message);

// A relay stream seen as a raw connection, to be upgraded like a TCP one.
// Closing it resets the stream. With a data limit it ends itself once either
// direction would pass it.
class CircuitConnection final : public RawConnection {
 public:
  CircuitConnection(std::shared_ptr<Stream> stream, Multiaddr local, Multiaddr remote, RelayLimit limit);

  awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  awaitable<divi::Status> Write(std::span<const BytesView> bufs) override;
  using ReadWriter::Write;
  void Close() override;
  const Multiaddr& local_addr() const override { return local_; }
  const Multiaddr& remote_addr() const override { return remote_; }

 private:
  std::shared_ptr<Stream> stream_;
  Multiaddr local_;
  Multiaddr remote_;
  RelayLimit limit_;
  uint64_t read_ = 0;
  uint64_t written_ = 0;
};

}  // namespace libp2p
