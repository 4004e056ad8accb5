// The connection stack's public abstractions: byte streams, multiplexed
// streams and the connections that carry them.
//
// Threading: a connection, its streams and every coroutine that uses them run
// on one executor that runs one handler at a time (see async.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/bytes.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/net/async.h"
#include "libp2p/net/errors.h"

namespace libp2p {

// An ordered, reliable byte stream.
class ReadWriter {
 public:
  virtual ~ReadWriter() = default;

  // Reads at least one byte into buf (which must not be empty). 0 means the
  // peer closed its side in order; errors carry a NetError code.
  virtual awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) = 0;
  // Writes all of bufs, in order, as if they were one buffer.
  virtual awaitable<divi::Status> Write(std::span<const BytesView> bufs) = 0;

  awaitable<divi::Status> Write(BytesView buf) {
    co_return co_await Write(std::span<const BytesView>(&buf, 1));
  }
  // Fills buf completely; an early end of stream is an error (kNetEof).
  awaitable<divi::Status> ReadExact(std::span<uint8_t> buf);
};

// A connection before security: what a transport dials or accepts.
class RawConnection : public ReadWriter {
 public:
  // Closes at once; pending reads and writes fail.
  virtual void Close() = 0;
  virtual const Multiaddr& local_addr() const = 0;
  virtual const Multiaddr& remote_addr() const = 0;
};

class MuxedConnection;

enum class Direction { kInbound, kOutbound };

// One multiplexed stream of a MuxedConnection. Dropping the last reference
// to a stream that is not finished resets it, unless its writing side was
// closed: then the peer still reads all we sent and its end of stream, and
// what it sends from then on is discarded.
class Stream : public ReadWriter {
 public:
  // Half close: the peer reads end of stream once our data is delivered; we
  // can still read.
  virtual awaitable<divi::Status> CloseWrite() = 0;
  // Closes both directions in order: sends our end of stream and discards
  // whatever the peer still sends.
  virtual awaitable<divi::Status> Close() = 0;
  // Aborts both directions at once; pending reads and writes fail with
  // kNetReset. Never waits.
  virtual void Reset() = 0;

  virtual uint32_t id() const = 0;
  virtual Direction direction() const = 0;
  // The protocol agreed on this stream ("" until someone sets it).
  virtual const std::string& protocol() const = 0;
  virtual void SetProtocol(std::string protocol) = 0;
  virtual std::shared_ptr<MuxedConnection> connection() const = 0;
};

// A secured, multiplexed connection to one authenticated peer.
class MuxedConnection {
 public:
  virtual ~MuxedConnection() = default;

  virtual awaitable<divi::Result<std::shared_ptr<Stream>>> OpenStream() = 0;
  // Waits for the next stream the peer opens; fails once the connection is
  // closed.
  virtual awaitable<divi::Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  // Ends the connection (politely when possible) and waits until every task
  // of it has finished. Safe to call more than once and from several
  // coroutines.
  virtual awaitable<void> Close() = 0;
  virtual bool IsClosed() const = 0;
  // Called once when the connection ends, however it ends, with the reason.
  virtual void OnClose(std::function<void(const divi::Error&)> callback) = 0;
  // Round trip time of the keep-alive pings (zero until measured).
  virtual Clock::duration rtt() const = 0;

  virtual const PeerId& local_peer() const = 0;
  virtual const PeerId& remote_peer() const = 0;
  virtual const Multiaddr& local_addr() const = 0;
  virtual const Multiaddr& remote_addr() const = 0;
  virtual Direction direction() const = 0;

  // Whether the connection runs through a circuit relay.
  bool IsRelayed() const { return remote_addr().Has("p2p-circuit"); }
};

}  // namespace libp2p
