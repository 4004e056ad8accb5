/*
 * Serves and runs the ping protocol. The client writes 32 random bytes, the server echoes back
 * each 32-byte block it reads, and the client times each round trip. The server loops until a read
 * or a write fails and then closes. Ping reuses one stream for all count rounds, records each
 * round trip in the peer store, and ends with CloseAfterPeer.
 */
#include "libp2p/protocols/ping.h"

#include <array>
#include <cstring>

#include <openssl/rand.h>

#include "libp2p/log/log.h"
#include "libp2p/protocols/stream_util.h"

namespace libp2p {
namespace {

awaitable<void> Serve(std::shared_ptr<Stream> stream) {
  std::array<uint8_t, kPingSize> buf;
  for (;;) {
    auto read = co_await stream->ReadExact(buf);
    if (!read.ok()) break;
    auto written = co_await stream->Write(BytesView(buf));
    if (!written.ok()) break;
  }
  co_await stream->Close();
}

}  // namespace

PingService::PingService(Host& host) : host_(host) {
  host_.SetStreamHandler(std::string(kPingProtocol), [](std::shared_ptr<Stream> s) { return Serve(std::move(s)); });
}

PingService::~PingService() { host_.RemoveStreamHandler(kPingProtocol); }

awaitable<divi::Result<std::vector<Clock::duration>>> Ping(Host& host, const PeerId& peer, int count) {
  auto stream = co_await host.NewStream(peer, std::string(kPingProtocol));
  if (!stream) co_return stream.error();
  std::vector<Clock::duration> rtts;
  std::array<uint8_t, kPingSize> out;
  std::array<uint8_t, kPingSize> in;
  // A count of zero or less runs no rounds and returns an empty list after closing the stream.
  for (int i = 0; i < count; i++) {
    // New random bytes in each round mean an echo of an earlier round fails the comparison.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) co_return divi::Error("ping: no random bytes");
    auto start = Clock::now();
    if (auto st = co_await (*stream)->Write(BytesView(out)); !st) co_return st.error().Wrap("ping");
    if (auto st = co_await (*stream)->ReadExact(in); !st) co_return st.error().Wrap("ping");
    auto rtt = Clock::now() - start;
    // A mismatch resets the stream and returns a protocol error. Round trips already measured are
    // not returned.
    if (in != out) {
      (*stream)->Reset();
      co_return divi::Error("ping: the peer echoed other bytes", kNetProtocol);
    }
    host.peer_store().RecordLatency(peer, rtt);
    rtts.push_back(rtt);
  }
  // Closes our write side, which ends the server's read loop, and waits for its end of stream.
  co_await CloseAfterPeer(**stream);
  co_return rtts;
}

}  // namespace libp2p
