/*
 * Implements multistream-select over a ReadWriter. Every line is a varint length, the text and a
 * newline, and the length counts the newline. Select acts as the dialer, proposing protocols in
 * order until one is echoed. Negotiate acts as the listener: it echoes a supported proposal,
 * answers other proposals with na, and answers ls with a list. List asks only for that list. Each
 * public call wraps its Impl in WithTimeout and reports a timeout as kNetTimeout; reads go through
 * ReadMessage, which never takes bytes past the current line.
 */
#include "libp2p/net/multistream.h"

#include <fmt/format.h>

#include "libp2p/multiformats/varint.h"

namespace libp2p::multistream {
namespace {

constexpr std::string_view kNa = "na";
constexpr std::string_view kLs = "ls";
// Largest protocol listing we accept.
constexpr size_t kMaxList = 64 * 1024;
// Proposals a listener answers before giving up on the dialer.
constexpr int kMaxProposals = 64;

divi::Error LineError(std::string what) { return divi::Error("multistream: " + what, kNetProtocol); }

// An empty body is refused, so every line holds at least its newline, which is stripped.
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
    // The peer accepts by echoing the proposal; na moves on to the next one, and any other answer
    // ends with a protocol error.
    if (*answer == protocols[i]) co_return *answer;
    if (*answer != kNa) co_return LineError("unexpected answer " + *answer);
  }
  co_return divi::Error(fmt::format("multistream: peer supports none of {}", fmt::join(protocols, ", ")),
                        kNetUnsupported);
}

// One length-prefixed message of at most limit bytes. Reads byte by byte up
// to the end of the length: reading past the message would take bytes that
// belong to whatever runs after the negotiation.
awaitable<divi::Result<Bytes>> ReadMessage(ReadWriter& rw, size_t limit) {
  uint8_t prefix[kMaxUvarintSize];
  size_t n = 0;
  for (;;) {
    // Every prefix byte has been read and the length is still incomplete.
    if (n == sizeof(prefix)) co_return LineError("line length too long");
    if (auto st = co_await rw.ReadExact(std::span<uint8_t>(prefix + n, 1)); !st) co_return st.error();
    n++;
    auto decoded = DecodeUvarint(BytesView(prefix, n));
    if (!decoded) {
      if (IsNeedMore(decoded.error())) continue;
      co_return LineError("bad line length");
    }
    uint64_t length = decoded->first;
    // Checked before allocating, so a huge claimed length allocates nothing.
    if (length > limit) co_return divi::Error("multistream: line too long", kNetLimit);
    Bytes body(length);
    if (auto st = co_await rw.ReadExact(body); !st) co_return st.error();
    co_return body;
  }
}

awaitable<divi::Result<std::vector<std::string>>> ListImpl(ReadWriter& rw) {
  Bytes out = EncodeLine(kProtocolId);
  Bytes ls = EncodeLine(kLs);
  out.insert(out.end(), ls.begin(), ls.end());
  if (auto st = co_await rw.Write(BytesView(out)); !st) co_return st.error();
  auto header = co_await ReadLine(rw);
  if (!header) co_return header.error();
  if (*header != kProtocolId) co_return LineError("peer speaks " + *header);
  auto body = co_await ReadMessage(rw, kMaxList);
  if (!body) co_return body.error();
  Bytes message;
  // ReadMessage dropped the length prefix; putting it back lets ParseList apply its usual length
  // and newline checks.
  EncodeUvarint(body->size(), message);
  message.insert(message.end(), body->begin(), body->end());
  co_return ParseList(message);
}

awaitable<divi::Result<std::string>> NegotiateImpl(ReadWriter& rw,
                                                   std::function<bool(std::string_view)> supported,
                                                   std::function<std::vector<std::string>()> list) {
  auto header = co_await ReadLine(rw);
  if (!header) co_return header.error();
  if (*header != kProtocolId) co_return LineError("peer speaks " + *header);
  if (auto st = co_await rw.Write(BytesView(EncodeLine(kProtocolId))); !st) co_return st.error();
  // Each ls request counts toward kMaxProposals as well.
  for (int i = 0; i < kMaxProposals; i++) {
    auto proposal = co_await ReadLine(rw);
    if (!proposal) co_return proposal.error();
    if (*proposal == kLs) {
      std::vector<std::string> protocols;
      if (list) protocols = list();
      if (auto st = co_await rw.Write(BytesView(EncodeList(protocols))); !st) co_return st.error();
      continue;
    }
    // A proposal of na is never accepted, whatever supported returns.
    bool yes = *proposal != kNa && supported(*proposal);
    if (auto st = co_await rw.Write(BytesView(EncodeLine(yes ? std::string_view(*proposal) : kNa))); !st) {
      co_return st.error();
    }
    if (yes) co_return *proposal;
  }
  co_return LineError("too many proposals");
}

}  // namespace

// na is sent as the byte 3 followed by n, a and a newline.
Bytes EncodeLine(std::string_view line) {
  Bytes out;
  EncodeUvarint(line.size() + 1, out);
  out.insert(out.end(), line.begin(), line.end());
  out.push_back('\n');
  return out;
}

awaitable<divi::Result<std::string>> ReadLine(ReadWriter& rw) {
  auto body = co_await ReadMessage(rw, kMaxLine);
  if (!body) co_return body.error();
  co_return CheckLine(*body);
}

// Each protocol as a full line, then a closing newline, with the whole body length-prefixed: {"a"}
// gives 04 02 61 0A 0A, and an empty list gives 01 0A.
Bytes EncodeList(std::span<const std::string> protocols) {
  Bytes body;
  for (const auto& p : protocols) {
    Bytes line = EncodeLine(p);
    body.insert(body.end(), line.begin(), line.end());
  }
  body.push_back('\n');
  Bytes out;
  EncodeUvarint(body.size(), out);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

divi::Result<std::vector<std::string>> ParseList(BytesView message) {
  auto decoded = DecodeUvarint(message);
  if (!decoded) return LineError("bad list length");
  auto [length, used] = *decoded;
  if (length > kMaxList) return divi::Error("multistream: list too long", kNetLimit);
  BytesView body = message.subspan(used);
  // The message must hold exactly one list, with nothing after it.
  if (body.size() != length) return LineError("length does not match");
  if (body.empty() || body.back() != '\n') return LineError("list without newline");
  body = body.first(body.size() - 1);
  std::vector<std::string> protocols;
  while (!body.empty()) {
    auto line_length = DecodeUvarint(body);
    if (!line_length) return LineError("bad line length in list");
    auto [n, prefix] = *line_length;
    // After a successful decode prefix is at most body.size(), so the subtraction cannot wrap; no
    // line may run past the body.
    if (n > kMaxLine || n > body.size() - prefix) return LineError("line runs past the list");
    auto line = CheckLine(body.subspan(prefix, n));
    if (!line) return line.error();
    protocols.push_back(std::move(*line));
    body = body.subspan(prefix + n);
  }
  return protocols;
}

divi::Result<std::string> ParseLine(BytesView message) {
  auto decoded = DecodeUvarint(message);
  if (!decoded) return LineError("bad line length");
  auto [length, used] = *decoded;
  if (length > kMaxLine) return divi::Error("multistream: line too long", kNetLimit);
  // Exactly one line, with nothing after it.
  if (message.size() - used != length) return LineError("length does not match");
  return CheckLine(message.subspan(used));
}

awaitable<divi::Result<std::string>> Select(ReadWriter& rw, std::span<const std::string> protocols,
                                            Clock::duration timeout) {
  auto r = co_await WithTimeout(SelectImpl(rw, protocols), timeout);
  // An empty result from WithTimeout means the timeout fired; otherwise the inner result, success
  // or error, is passed on.
  if (!r) co_return divi::Error("multistream: negotiation timed out", kNetTimeout);
  co_return std::move(*r);
}

awaitable<divi::Result<std::string>> Negotiate(ReadWriter& rw,
                                               std::function<bool(std::string_view)> supported,
                                               Clock::duration timeout,
                                               std::function<std::vector<std::string>()> list) {
  auto r = co_await WithTimeout(NegotiateImpl(rw, std::move(supported), std::move(list)), timeout);
  if (!r) co_return divi::Error("multistream: negotiation timed out", kNetTimeout);
  co_return std::move(*r);
}

awaitable<divi::Result<std::vector<std::string>>> List(ReadWriter& rw, Clock::duration timeout) {
  auto r = co_await WithTimeout(ListImpl(rw), timeout);
  if (!r) co_return divi::Error("multistream: listing timed out", kNetTimeout);
  co_return std::move(*r);
}

}  // namespace libp2p::multistream
