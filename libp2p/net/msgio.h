// Messages prefixed by their length as an unsigned varint, over a stream.
#pragma once

#include <cstddef>
#include <optional>

#include "base/result.h"
#include "libp2p/net/buffer.h"
#include "libp2p/net/stream.h"

namespace libp2p {

class MessageReader {
 public:
  // rw must outlive the reader. Messages longer than max_size are an error
  // (kNetLimit), detected from the length alone.
  MessageReader(ReadWriter& rw, size_t max_size);

  // The next message: a view into the reader's buffer, valid until the next
  // call. End of stream between messages is kNetEof; inside one, kNetProtocol.
  awaitable<divi::Result<BytesView>> Read();

  // The next message when it is wholly held already (nullopt otherwise),
  // without reading: views from earlier calls stay valid until the next Read.
  // Errors as in Read.
  divi::Result<std::optional<BytesView>> TryRead();

 private:
  // The next held message, if whole; otherwise `need` is the length of the
  // message begun (0 when even its length is incomplete).
  divi::Result<std::optional<BytesView>> Held(size_t& need);

  ReadWriter& rw_;
  size_t max_size_;
  ByteBuffer buf_;
  size_t pos_ = 0;
};

// Writes one message with a single write of the stream (length and payload
// gathered).
awaitable<divi::Status> WriteMessage(ReadWriter& rw, BytesView message);

}  // namespace libp2p
