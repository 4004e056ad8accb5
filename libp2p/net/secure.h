// A secured byte stream to an authenticated peer: what the muxer runs on.
#pragma once

#include <optional>
#include <string>

#include "libp2p/net/stream.h"

namespace libp2p {

class SecureConnection : public ReadWriter {
 public:
  // The next bytes the peer sent, decrypted in place: a view into the
  // connection's buffer, valid until the next read of any kind. An empty view
  // means the peer closed in order. This is the muxer's copy-free read path.
  awaitable<divi::Result<BytesView>> ReadChunk();
  // Copies from the same data; bytes left over stay for the next read.
  awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // Writes are made by one coroutine at a time.
  using ReadWriter::Write;
  // Closes the socket; pending reads and writes fail.
  virtual void Close() = 0;

  virtual const PeerId& local_peer() const = 0;
  virtual const PeerId& remote_peer() const = 0;
  virtual const Multiaddr& local_addr() const = 0;
  virtual const Multiaddr& remote_addr() const = 0;
  // The muxer both sides agreed on inside the security handshake, if any.
  virtual const std::optional<std::string>& early_muxer() const = 0;

 protected:
  virtual awaitable<divi::Result<BytesView>> ReadNextChunk() = 0;

 private:
  BytesView leftover_;
};

}  // namespace libp2p
