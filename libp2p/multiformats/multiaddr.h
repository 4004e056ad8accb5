// Multiaddr: self-describing network addresses, such as
// "/ip4/192.0.2.1/tcp/4001/p2p/12D3Koo...". The binary form is a sequence of
// <varint protocol code><value>, the value either fixed-size or
// varint-length-prefixed; the text form is "/name/value" per component.
//
// Known protocols: ip4, ip6, ip6zone, tcp, udp, dns, dns4, dns6, dnsaddr,
// quic, quic-v1, ws, wss, tls, sni, noise, http, https, webrtc, webrtc-direct,
// webtransport, certhash, p2p (read also as "ipfs"), p2p-circuit, unix. Both
// forms are validated in full when parsed; a Multiaddr value is always valid.
// A unix path takes the rest of the text form, so it is always the last
// component.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/multiformats/bytes.h"

namespace libp2p {

// Protocol codes, from the multicodec table.
namespace multiaddr_code {
inline constexpr uint32_t kIp4 = 0x04;
inline constexpr uint32_t kTcp = 0x06;
inline constexpr uint32_t kDns = 0x35;
inline constexpr uint32_t kDns4 = 0x36;
inline constexpr uint32_t kDns6 = 0x37;
inline constexpr uint32_t kDnsaddr = 0x38;
inline constexpr uint32_t kIp6 = 0x29;
inline constexpr uint32_t kIp6zone = 0x2a;
inline constexpr uint32_t kUdp = 0x0111;
inline constexpr uint32_t kWebrtcDirect = 0x0118;
inline constexpr uint32_t kWebrtc = 0x0119;
inline constexpr uint32_t kP2pCircuit = 0x0122;
inline constexpr uint32_t kUnix = 0x0190;
inline constexpr uint32_t kP2p = 0x01a5;
inline constexpr uint32_t kHttps = 0x01bb;
inline constexpr uint32_t kTls = 0x01c0;
inline constexpr uint32_t kSni = 0x01c1;
inline constexpr uint32_t kNoise = 0x01c6;
inline constexpr uint32_t kQuic = 0x01cc;
inline constexpr uint32_t kQuicV1 = 0x01cd;
inline constexpr uint32_t kWebtransport = 0x01d1;
inline constexpr uint32_t kCerthash = 0x01d2;
inline constexpr uint32_t kWs = 0x01dd;
inline constexpr uint32_t kWss = 0x01de;
inline constexpr uint32_t kHttp = 0x01e0;
}  // namespace multiaddr_code

class Multiaddr {
 public:
  struct Component {
    uint32_t code;
    std::string_view name;  // canonical protocol name ("p2p", never "ipfs")
    Bytes value;            // binary value; empty for protocols without one
    // The value as the text form writes it ("" for protocols without one).
    std::string ValueString() const;
  };

  Multiaddr() = default;  // the empty address ("" / "/")

  static divi::Result<Multiaddr> FromString(std::string_view text);
  static divi::Result<Multiaddr> FromBytes(BytesView bytes);
  // One component from a protocol name and its text value ("" when none).
  static divi::Result<Multiaddr> FromComponent(std::string_view protocol_name, std::string_view value = "");

  std::string ToString() const;
  const Bytes& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

  std::vector<Component> Components() const;
  // The text value of the first component of that protocol; nullopt when
  // absent, "" when present without a value.
  std::optional<std::string> ValueFor(std::string_view protocol_name) const;
  bool Has(std::string_view protocol_name) const;

  Multiaddr Encapsulate(const Multiaddr& inner) const;
  // Drops the last component of that protocol and everything after it; an
  // address without it comes back unchanged.
  Multiaddr Decapsulate(std::string_view protocol_name) const;
  // Splits off a trailing "/p2p/<id>": the rest and the peer ID's text, or
  // nullopt when the last component is not p2p.
  std::optional<std::pair<Multiaddr, std::string>> SplitPeerId() const;

  bool operator==(const Multiaddr& other) const { return bytes_ == other.bytes_; }
  bool operator<(const Multiaddr& other) const { return bytes_ < other.bytes_; }

 private:
  explicit Multiaddr(Bytes bytes) : bytes_(std::move(bytes)) {}

  Bytes bytes_;
};

// Code and canonical name of a protocol known by that name (or alias).
std::optional<std::pair<uint32_t, std::string_view>> MultiaddrProtocolByName(std::string_view name);

}  // namespace libp2p

template <>
struct std::hash<libp2p::Multiaddr> {
  size_t operator()(const libp2p::Multiaddr& m) const noexcept;
};
