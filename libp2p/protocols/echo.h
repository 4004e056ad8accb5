// An echo protocol for tests and tools: whatever the peer writes on a stream
// comes back on it, until the peer ends its side; then ours ends too.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "libp2p/net/async.h"
#include "libp2p/net/stream.h"

namespace libp2p {

inline constexpr std::string_view kEchoProtocol = "/divi/echo/1.0.0";

// Sends back everything read until end of stream, then closes our write
// side. Fails with the read or write error that ended it early (a reset
// from the peer, say).
awaitable<divi::Status> Echo(Stream& stream);

// A stream handler serving kEchoProtocol: Echo, then the stream closed.
awaitable<void> EchoHandler(std::shared_ptr<Stream> stream);

}  // namespace libp2p
