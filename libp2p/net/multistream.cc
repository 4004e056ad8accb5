#include "libp2p/net/multistream.h"

#include <fmt/format.h>

#include "libp2p/multiformats/varint.h"

namespace libp2p::multistream {
namespace {

constexpr std::string_view kNa = "na";
// Proposals a listener answers before giving up on the dialer.
constexpr int kMaxProposals = 64;

divi::Error LineError(std::string what) { return divi::Error("multistream: " + what, kNetProtocol); }

divi::Result<std::string> CheckLine(BytesView body) {
  if (body.empty() || body.back() != '\n') return LineError("line without newline");
  return std::string(AsString(body.first(body.size() - 1)));
}

awaitable<divi::Result<std::string>> SelectImpl(ReadWriter& rw, std::span<const std::string> protocols) {
  if (protocols.empty()) co_return divi::Error("multistream: nothing to propose", kNetUnsupported);
  // The header and the first proposal go out together: one round trip when
  // the peer says yes.
  Bytes out = EncodeLine(kProtocolId);
  Bytes first = EncodeLine(protocols[0]);
  out.insert(out.end(), first.begin(), first.end());
  if (auto st = co_await rw.Write(BytesView(out)); !st) co_return st.error();
  auto header = co_await ReadLine(rw);
  if (!header) co_return header.error();
  if (*header != kProtocolId) co_return LineError("peer speaks " + *header);
  for (size_t i = 0; i < protocols.size(); i++) {
    if (i > 0) {
      if (auto st = co_await rw.Write(BytesView(EncodeLine(protocols[i]))); !st) co_return st.error();
    }
    auto answer = co_await ReadLine(rw);
    if (!answer) co_return answer.error();
    if (*answer == protocols[i]) co_return *answer;
    if (*answer != kNa) co_return LineError("unexpected answer " + *answer);
  }
  co_return divi::Error(fmt::format("multistream: peer supports none of {}", fmt::join(protocols, ", ")),
                        kNetUnsupported);
}

awaitable<divi::Result<std::string>> NegotiateImpl(ReadWriter& rw,
                                                   std::function<bool(std::string_view)> supported) {
  auto header = co_await ReadLine(rw);
  if (!header) co_return header.error();
  if (*header != kProtocolId) co_return LineError("peer speaks " + *header);
  if (auto st = co_await rw.Write(BytesView(EncodeLine(kProtocolId))); !st) co_return st.error();
  for (int i = 0; i < kMaxProposals; i++) {
    auto proposal = co_await ReadLine(rw);
    if (!proposal) co_return proposal.error();
    bool yes = *proposal != kNa && supported(*proposal);
    if (auto st = co_await rw.Write(BytesView(EncodeLine(yes ? std::string_view(*proposal) : kNa))); !st) {
      co_return st.error();
    }
    if (yes) co_return *proposal;
  }
  co_return LineError("too many proposals");
}

}  // namespace

Bytes EncodeLine(std::string_view line) {
  Bytes out;
  EncodeUvarint(line.size() + 1, out);
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
  return out;
}

awaitable<divi::Result<std::string>> ReadLine(ReadWriter& rw) {
  // Byte by byte up to the end of the length: reading past the line would
  // take bytes that belong to whatever runs after the negotiation.
  uint8_t prefix[kMaxUvarintSize];
  size_t n = 0;
  for (;;) {
    if (n == sizeof(prefix)) co_return LineError("line length too long");
    if (auto st = co_await rw.ReadExact(std::span<uint8_t>(prefix + n, 1)); !st) co_return st.error();
    n++;
    auto decoded = DecodeUvarint(BytesView(prefix, n));
    if (!decoded) {
      if (IsNeedMore(decoded.error())) continue;
      co_return LineError("bad line length");
    }
    uint64_t length = decoded->first;
    if (length > kMaxLine) co_return divi::Error("multistream: line too long", kNetLimit);
    Bytes body(length);
    if (auto st = co_await rw.ReadExact(body); !st) co_return st.error();
    co_return CheckLine(body);
  }
}

divi::Result<std::string> ParseLine(BytesView message) {
  auto decoded = DecodeUvarint(message);
  if (!decoded) return LineError("bad line length");
  auto [length, used] = *decoded;
  if (length > kMaxLine) return divi::Error("multistream: line too long", kNetLimit);
  if (message.size() - used != length) return LineError("length does not match");
  return CheckLine(message.subspan(used));
}

awaitable<divi::Result<std::string>> Select(ReadWriter& rw, std::span<const std::string> protocols,
                                            Clock::duration timeout) {
  auto r = co_await WithTimeout(SelectImpl(rw, protocols), timeout);
  if (!r) co_return divi::Error("multistream: negotiation timed out", kNetTimeout);
  co_return std::move(*r);
}

awaitable<divi::Result<std::string>> Negotiate(ReadWriter& rw,
                                               std::function<bool(std::string_view)> supported,
                                               Clock::duration timeout) {
  auto r = co_await WithTimeout(NegotiateImpl(rw, std::move(supported)), timeout);
  if (!r) co_return divi::Error("multistream: negotiation timed out", kNetTimeout);
  co_return std::move(*r);
}

}  // namespace libp2p::multistream
