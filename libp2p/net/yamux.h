// yamux (/yamux/1.0.0): many flow-controlled streams over one secured
// connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "libp2p/net/secure.h"
#include "libp2p/net/stream.h"

namespace libp2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

struct YamuxOptions {
  // Receive window of a new stream; the protocol fixes the starting point at
  // 256 KiB, and windows grow from there while the reader keeps up.
  uint32_t initial_window = 256 * 1024;
  // The most a stream's receive window grows to. Deep windows hide
  // congestion behind buffered data (latency under load), so packet carriers
  // want this small.
  uint32_t max_window = 16 * 1024 * 1024;
  // Receive windows of all streams together stop growing past this.
  size_t max_connection_window = 64 * 1024 * 1024;
  // Open streams (both directions), and inbound ones not yet accepted.
  size_t max_streams = 256;
  size_t max_pending_inbound = 128;
  // Outbound streams the peer has not acknowledged yet; OpenStream waits
  // beyond this. js-libp2p drops the whole connection when more than 10
  // streams arrive before its side of the connection is set up.
  size_t max_unacked_outbound = 8;
  // Largest data frame we send.
  size_t max_frame = 64 * 1024;
  // Frames queued for the socket beyond which stream writers wait. The socket
  // keeps its own buffer; a short queue here keeps what the writer loop seals
  // and sends in the cache.
  size_t write_queue_limit = 128 * 1024;
  // Keep-alive pings; zero interval turns them off (one ping at the start
  // still measures the round trip time).
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(30);
  std::chrono::steady_clock::duration keepalive_timeout = std::chrono::seconds(20);
  // How long a closing connection tries to deliver its last frames.
  std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(2);
};

// Starts a session over conn. The dialer of the underlying connection is the
// yamux client (odd stream ids). The session's tasks run on conn's executor
// until Close, an error, or the peer ends the connection.
std::shared_ptr<MuxedConnection> NewYamuxConnection(const asio::any_io_executor& ex,
                                                    std::shared_ptr<SecureConnection> conn,
                                                    Direction direction, const YamuxOptions& options);

}  // namespace libp2p
