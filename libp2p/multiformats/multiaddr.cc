#include "libp2p/multiformats/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include "libp2p/multiformats/base58.h"
#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multibase.h"
#include "libp2p/multiformats/multihash.h"
#include "libp2p/multiformats/varint.h"

namespace libp2p {
namespace {

namespace mc = multiaddr_code;

enum class Kind {
  kNone,      // no value
  kIp4,       // 4 bytes
  kIp6,       // 16 bytes
  kPort,      // 2 bytes, big-endian
  kName,      // length-prefixed text without '/'
  kPath,      // length-prefixed text; takes the rest of the text form
  kPeerId,    // length-prefixed multihash, base58 in text
  kCerthash,  // length-prefixed multihash, multibase in text
};

struct Protocol {
  uint32_t code;
  std::string_view name;
  Kind kind;
};

// ByCode and ByName return the first match in table order, so each code and each name should
// appear only once.
constexpr std::array kProtocols = {
    Protocol{mc::kIp4, "ip4", Kind::kIp4},
    Protocol{mc::kTcp, "tcp", Kind::kPort},
    Protocol{mc::kDns, "dns", Kind::kName},
    Protocol{mc::kDns4, "dns4", Kind::kName},
    Protocol{mc::kDns6, "dns6", Kind::kName},
    Protocol{mc::kDnsaddr, "dnsaddr", Kind::kName},
    Protocol{mc::kIp6, "ip6", Kind::kIp6},
    Protocol{mc::kIp6zone, "ip6zone", Kind::kName},
    Protocol{mc::kUdp, "udp", Kind::kPort},
    Protocol{mc::kWebrtcDirect, "webrtc-direct", Kind::kNone},
    Protocol{mc::kWebrtc, "webrtc", Kind::kNone},
    Protocol{mc::kP2pCircuit, "p2p-circuit", Kind::kNone},
    Protocol{mc::kUnix, "unix", Kind::kPath},
    Protocol{mc::kP2p, "p2p", Kind::kPeerId},
    Protocol{mc::kHttps, "https", Kind::kNone},
    Protocol{mc::kTls, "tls", Kind::kNone},
    Protocol{mc::kSni, "sni", Kind::kName},
    Protocol{mc::kNoise, "noise", Kind::kNone},
    Protocol{mc::kQuic, "quic", Kind::kNone},
    Protocol{mc::kQuicV1, "quic-v1", Kind::kNone},
    Protocol{mc::kWebtransport, "webtransport", Kind::kNone},
    Protocol{mc::kCerthash, "certhash", Kind::kCerthash},
    Protocol{mc::kWs, "ws", Kind::kNone},
    Protocol{mc::kWss, "wss", Kind::kNone},
    Protocol{mc::kHttp, "http", Kind::kNone},
};

const Protocol* ByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

const Protocol* ByName(std::string_view name) {
  // The alias is rewritten before lookup, so "/ipfs/..." parses to the p2p code and prints back as
  // "/p2p/...".
  if (name == "ipfs") name = "p2p";  // the old name of the same protocol
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Fixed value size in bytes, or -1 for length-prefixed values.
int FixedSize(Kind kind) {
  // kNone counts as a fixed size of 0, so such components carry neither a length prefix nor value
  // bytes.
  switch (kind) {
    case Kind::kNone:
      return 0;
    case Kind::kIp4:
      return 4;
    case Kind::kIp6:
      return 16;
    case Kind::kPort:
      return 2;
    default:
      return -1;
  }
}

// A well-formed multihash of any function: the digest length must match.
bool IsMultihash(BytesView b) {
  auto code = DecodeUvarint(b);
  if (!code) return false;
  auto length = DecodeUvarint(b.subspan(code->second));
  if (!length) return false;
  // The digest length must equal exactly the bytes left, so trailing bytes are rejected. For
  // example, a one-byte code and a one-byte length of 32 need exactly 34 bytes in all.
  return b.size() - code->second - length->second == length->first;
}

// Checks a binary value of a length-prefixed protocol.
divi::Status ValidateValue(const Protocol& p, BytesView value) {
  switch (p.kind) {
    case Kind::kName:
      if (value.empty()) return divi::Errorf("multiaddr: empty {} value", p.name);
      // A '/' inside a name would split the text form into extra components, so binary input is
      // held to this rule as well as text.
      if (AsString(value).find('/') != std::string_view::npos) {
        return divi::Errorf("multiaddr: {} value contains '/'", p.name);
      }
      return {};
    case Kind::kPath:
      // The text form writes the path after the name, so it must be absolute.
      if (value.empty() || value[0] != '/') return divi::Errorf("multiaddr: {} path is not absolute", p.name);
      return {};
    case Kind::kPeerId:
      // A peer ID is an identity or sha2-256 multihash.
      if (!Multihash::FromBytes(value).ok())
        return divi::Errorf("multiaddr: {} value is not a peer ID", p.name);
      return {};
    case Kind::kCerthash:
      if (!IsMultihash(value)) return divi::Errorf("multiaddr: {} value is not a multihash", p.name);
      return {};
    default:
      return {};
  }
}

divi::Result<uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars accepts no sign or leading space, and end must reach the end of the text, so "80x"
  // and "" fail. 65536 fails the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return divi::Errorf("multiaddr: invalid port \"{}\"", text);
  }
  return static_cast<uint16_t>(value);
}

// Text value to binary value (without the length prefix).
divi::Result<Bytes> ValueFromText(const Protocol& p, std::string_view text) {
  switch (p.kind) {
    case Kind::kNone:
      return Bytes{};
    case Kind::kIp4:
    case Kind::kIp6: {
      bool v4 = p.kind == Kind::kIp4;
      Bytes out(v4 ? 4 : 16);
      // The copy gives inet_pton the terminated string it needs.
      std::string s(text);
      if (inet_pton(v4 ? AF_INET : AF_INET6, s.c_str(), out.data()) != 1) {
        return divi::Errorf("multiaddr: invalid {} address \"{}\"", p.name, text);
      }
      return out;
    }
    case Kind::kPort: {
      auto port = ParsePort(text);
      if (!port) return port.error();
      // Big-endian order: port 4001 (0x0FA1) becomes the bytes 0x0F and 0xA1.
      return Bytes{static_cast<uint8_t>(*port >> 8), static_cast<uint8_t>(*port)};
    }
    case Kind::kName:
    case Kind::kPath:
      return Bytes(text.begin(), text.end());
    case Kind::kPeerId: {
      // Either peer-ID text form is accepted here, but ValueToText always writes base58, so an
      // address written with a CID prints back in base58.
      auto mh = DecodePeerIdText(text);
      if (!mh) return mh.error().Wrap("multiaddr: p2p");
      return std::move(*mh);
    }
    case Kind::kCerthash: {
      auto decoded = MultibaseDecode(text);
      if (!decoded) return decoded.error().Wrap("multiaddr: certhash");
      return std::move(*decoded);
    }
  }
  // Reached only when kind holds a value outside the enumerators.
  return divi::Error("multiaddr: unreachable");
}

std::string ValueToText(const Protocol& p, BytesView value) {
  switch (p.kind) {
    case Kind::kNone:
      return {};
    case Kind::kIp4:
    case Kind::kIp6: {
      char buf[INET6_ADDRSTRLEN];
      // value has exactly 4 or 16 bytes here, because ReadComponent sizes it by FixedSize.
      inet_ntop(p.kind == Kind::kIp4 ? AF_INET : AF_INET6, value.data(), buf, sizeof buf);
      return buf;
    }
    case Kind::kPort:
      // For the bytes 0x0F and 0xA1 this gives "4001".
      return std::to_string(unsigned{value[0]} << 8 | value[1]);
    case Kind::kName:
    case Kind::kPath:
      return std::string(AsString(value));
    case Kind::kPeerId:
      return EncodeBase58(value);
    case Kind::kCerthash:
      return MultibaseEncode(Multibase::kBase64Url, value);
  }
  return {};
}

void AppendComponent(const Protocol& p, BytesView value, Bytes& out) {
  EncodeUvarint(p.code, out);
  // Only variable-size kinds get a length prefix, matching how ReadComponent reads them back.
  if (FixedSize(p.kind) < 0) EncodeUvarint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// One component of a valid binary multiaddr.
struct RawComponent {
  // value is a view into the bytes the component was read from, so it is valid only while those
  // bytes live.
  const Protocol* protocol;
  BytesView value;
  size_t begin;  // offset of the component in the address
  size_t end;
};

// Reads the component at offset; used both to validate untrusted input and to
// walk addresses that are already known to be valid.
divi::Result<RawComponent> ReadComponent(BytesView bytes, size_t offset) {
  auto code = DecodeUvarint(bytes.subspan(offset));
  if (!code) return code.error().Wrap("multiaddr: protocol code");
  const Protocol* p = ByCode(code->first);
  if (p == nullptr) return divi::Errorf("multiaddr: unknown protocol code 0x{:x}", code->first);
  size_t pos = offset + code->second;
  size_t size;
  int fixed = FixedSize(p->kind);
  if (fixed >= 0) {
    size = static_cast<size_t>(fixed);
  } else {
    auto length = DecodeUvarint(bytes.subspan(pos));
    if (!length) return length.error().Wrap(fmt::format("multiaddr: {} length", p->name));
    pos += length->second;
    size = length->first;
  }
  // Comparing the bytes left with size, rather than adding size to pos, keeps a huge decoded
  // length from wrapping around.
  if (bytes.size() - pos < size) return divi::Errorf("multiaddr: {} value truncated", p->name);
  return RawComponent{p, bytes.subspan(pos, size), offset, pos + size};
}

template <typename F>
void ForEach(const Bytes& bytes, F&& f) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    auto c = ReadComponent(bytes, offset);
    if (!c) return;  // cannot happen for a constructed Multiaddr
    f(*c);
    offset = c->end;
  }
}

}  // namespace

std::optional<std::pair<uint32_t, std::string_view>> MultiaddrProtocolByName(std::string_view name) {
  const Protocol* p = ByName(name);
  if (p == nullptr) return std::nullopt;
  // Returns the table's own name, so a lookup of "ipfs" yields "p2p".
  return std::pair{p->code, p->name};
}

std::string Multiaddr::Component::ValueString() const {
  const Protocol* p = ByCode(code);
  // A code missing from the table gives an empty string rather than an error.
  return p ? ValueToText(*p, value) : std::string();
}

divi::Result<Multiaddr> Multiaddr::FromBytes(BytesView bytes) {
  size_t offset = 0;
  while (offset < bytes.size()) {
    auto c = ReadComponent(bytes, offset);
    if (!c) return c.error();
    // Components are read and validated in order, so the first bad one determines the error. On
    // success the input is copied.
    if (auto s = ValidateValue(*c->protocol, c->value); !s) return s.error();
    // The text form gives a path everything after it, so nothing can follow.
    if (c->protocol->kind == Kind::kPath && c->end != bytes.size()) {
      return divi::Errorf("multiaddr: {} must be the last component", c->protocol->name);
    }
    offset = c->end;
  }
  return Multiaddr(Bytes(bytes.begin(), bytes.end()));
}

divi::Result<Multiaddr> Multiaddr::FromString(std::string_view text) {
  if (text.empty()) return divi::Error("multiaddr: empty text");
  if (text[0] != '/') return divi::Errorf("multiaddr: \"{}\" does not start with '/'", text);
  Bytes out;
  std::string_view rest = text.substr(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const Protocol* p = ByName(name);
    if (p == nullptr) return divi::Errorf("multiaddr: unknown protocol \"{}\"", name);
    std::string_view value;
    if (p->kind == Kind::kPath) {
      if (rest.empty()) return divi::Errorf("multiaddr: {} needs a path", p->name);
      // The path is everything that follows, with its leading slash.
      value = std::string_view(rest.data() - 1, rest.size() + 1);
      rest = {};
    } else if (p->kind != Kind::kNone) {
      // slash is npos when the name was the last segment, as in "/tcp", so no value can follow.
      if (slash == std::string_view::npos) return divi::Errorf("multiaddr: {} needs a value", p->name);
      slash = rest.find('/');
      value = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    auto bytes = ValueFromText(*p, value);
    if (!bytes) return bytes.error();
    if (auto s = ValidateValue(*p, *bytes); !s) return s.error();
    AppendComponent(*p, *bytes, out);
  }
  return Multiaddr(std::move(out));
}

divi::Result<Multiaddr> Multiaddr::FromComponent(std::string_view protocol_name, std::string_view value) {
  const Protocol* p = ByName(protocol_name);
  if (p == nullptr) return divi::Errorf("multiaddr: unknown protocol \"{}\"", protocol_name);
  // This check is needed because ValueFromText ignores the text for kNone and would otherwise drop
  // a value such as "/ws/x" silently.
  if (p->kind == Kind::kNone && !value.empty()) return divi::Errorf("multiaddr: {} takes no value", p->name);
  auto bytes = ValueFromText(*p, value);
  if (!bytes) return bytes.error();
  if (auto s = ValidateValue(*p, *bytes); !s) return s.error();
  Bytes out;
  AppendComponent(*p, *bytes, out);
  return Multiaddr(std::move(out));
}

std::string Multiaddr::ToString() const {
  std::string out;
  ForEach(bytes_, [&](const RawComponent& c) {
    out += '/';
    out += c.protocol->name;
    if (c.protocol->kind == Kind::kNone) return;
    std::string value = ValueToText(*c.protocol, c.value);
    // A unix path carries its own leading slash.
    if (c.protocol->kind != Kind::kPath) out += '/';
    out += value;
  });
  return out.empty() ? "/" : out;
}

std::vector<Multiaddr::Component> Multiaddr::Components() const {
  std::vector<Component> out;
  ForEach(bytes_, [&](const RawComponent& c) {
    out.push_back(Component{c.protocol->code, c.protocol->name, Bytes(c.value.begin(), c.value.end())});
  });
  return out;
}

std::optional<std::string> Multiaddr::ValueFor(std::string_view protocol_name) const {
  const Protocol* p = ByName(protocol_name);
  std::optional<std::string> out;
  if (p == nullptr) return out;
  ForEach(bytes_, [&](const RawComponent& c) {
    // !out keeps the first match; later components are still visited but ignored.
    if (!out && c.protocol == p) out = ValueToText(*p, c.value);
  });
  return out;
}

bool Multiaddr::Has(std::string_view protocol_name) const {
  const Protocol* p = ByName(protocol_name);
  bool found = false;
  if (p == nullptr) return found;
  ForEach(bytes_, [&](const RawComponent& c) { found = found || c.protocol == p; });
  return found;
}

Multiaddr Multiaddr::Encapsulate(const Multiaddr& inner) const {
  Bytes out = bytes_;
  // The two encodings are joined byte for byte and not read again.
  out.insert(out.end(), inner.bytes_.begin(), inner.bytes_.end());
  return Multiaddr(std::move(out));
}

Multiaddr Multiaddr::Decapsulate(std::string_view protocol_name) const {
  const Protocol* p = ByName(protocol_name);
  std::optional<size_t> cut;
  if (p == nullptr) return *this;
  ForEach(bytes_, [&](const RawComponent& c) {
    if (c.protocol == p) cut = c.begin;
  });
  if (!cut) return *this;
  return Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(*cut)));
}

std::optional<std::pair<Multiaddr, std::string>> Multiaddr::SplitPeerId() const {
  std::optional<RawComponent> last;
  ForEach(bytes_, [&](const RawComponent& c) { last = c; });
  // Only a /p2p in last position counts; a /p2p anywhere earlier gives nullopt.
  if (!last || last->protocol->code != multiaddr_code::kP2p) return std::nullopt;
  return std::pair{
      Multiaddr(Bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(last->begin))),
      EncodeBase58(last->value)};
}

}  // namespace libp2p

size_t std::hash<libp2p::Multiaddr>::operator()(const libp2p::Multiaddr& m) const noexcept {
  // Hashes the binary encoding, so addresses with the same bytes get the same hash.
  return std::hash<std::string_view>()(libp2p::AsString(m.bytes()));
}
