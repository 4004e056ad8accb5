// Messages prefixed by their length as an unsigned varint, over a stream.
#pragma once

#include <cstddef>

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

 private:
  ReadWriter& rw_;
  size_t max_size_;
  ByteBuffer buf_;
  size_t pos_ = 0;
};

// Writes one message with a single write of the stream (length and payload
// gathered).
awaitable<divi::Status> WriteMessage(ReadWriter& rw, BytesView message);

}  // namespace libp2p
