// Error codes carried in divi::Error::code() by the connection stack, so that
// callers can tell an orderly end from a failure without parsing messages.
#pragma once

namespace libp2p {

enum NetError : int {
  kNetEof = 100,          // the peer closed its side in order
  kNetReset = 101,        // the stream was reset (by either side)
  kNetClosed = 102,       // the stream or connection was closed locally
  kNetTimeout = 103,      // a deadline passed
  kNetCancelled = 104,    // the caller's operation was cancelled
  kNetProtocol = 105,     // the peer broke the wire protocol
  kNetLimit = 106,        // a size or count limit was hit
  kNetUnsupported = 107,  // the peer does not speak the protocol we asked for
  kNetIo = 108,           // the socket failed
  kNetAuth = 109,         // the peer failed authentication
};

}  // namespace libp2p
