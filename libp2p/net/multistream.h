// multistream-select 1.0: agreeing on the protocol that runs on a connection
// or stream. Messages are varint-length-prefixed lines ending in '\n'.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/net/stream.h"

namespace libp2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
// Longest line we accept or send (the protocol id plus '\n').
inline constexpr size_t kMaxLine = 1024;
inline constexpr auto kDefaultTimeout = std::chrono::seconds(10);

// Dialer: proposes protocols in order until the peer accepts one; returns it.
// Reads exactly the negotiation's bytes, so what follows stays in rw.
awaitable<divi::Result<std::string>> Select(ReadWriter& rw, std::span<const std::string> protocols,
                                            Clock::duration timeout = kDefaultTimeout);

// Listener: answers proposals until one is supported; returns it. A dialer
// that asks "ls" gets the protocols that list returns (none when empty).
awaitable<divi::Result<std::string>> Negotiate(ReadWriter& rw,
                                               std::function<bool(std::string_view)> supported,
                                               Clock::duration timeout = kDefaultTimeout,
                                               std::function<std::vector<std::string>()> list = nullptr);

// Dialer: asks the listener which protocols it supports. The listener then
// waits for a proposal; the stream is meant to be closed after this.
awaitable<divi::Result<std::vector<std::string>>> List(ReadWriter& rw,
                                                       Clock::duration timeout = kDefaultTimeout);

// The answer to "ls": one message whose body holds each protocol as a line
// (length-prefixed, ending in '\n'), then a closing '\n'.
Bytes EncodeList(std::span<const std::string> protocols);
divi::Result<std::vector<std::string>> ParseList(BytesView message);

// One line: encode (adds '\n') and read (checks and strips it).
Bytes EncodeLine(std::string_view line);
awaitable<divi::Result<std::string>> ReadLine(ReadWriter& rw);
// Parses one complete message (length prefix included) as ReadLine would.
divi::Result<std::string> ParseLine(BytesView message);

}  // namespace libp2p::multistream
