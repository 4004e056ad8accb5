/*
 * Encodes and decodes DNS-format messages for multicast DNS and runs peer discovery over one UDP
 * socket. A query is a PTR question for the service name. A response maps the service to a random
 * instance name and carries one TXT string per advertised address, each ending in our peer id.
 * Start joins the multicast group on each local link. Then one coroutine sends a query every query
 * interval, while another answers matching queries and passes peers found in responses to
 * on_found. Stop closes the socket and cancels the timer, which ends both loops.
 */
#include "libp2p/protocols/mdns.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include "libp2p/log/log.h"

namespace libp2p {
namespace mdns {
namespace {

constexpr uint16_t kClassIn = 1;
constexpr size_t kMaxName = 255;
// Caps the compression-pointer hops per name, so a pointer loop fails instead of spinning.
constexpr int kMaxPointerJumps = 32;

void PutU16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU32(Bytes& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}

// Writes a dotted name as length-prefixed labels ending in a zero byte: _p2p._udp.local becomes 4
// _p2p 4 _udp 5 local 0. Empty labels, from a trailing or doubled dot, are skipped. Labels are cut
// to 63 bytes so the length byte's top two bits stay clear.
void PutName(Bytes& out, std::string_view name) {
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (!label.empty()) {
      size_t n = std::min<size_t>(label.size(), 63);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), label.begin(), label.begin() + n);
    }
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
}

// The class is always IN. PTR data is the target name, TXT data is each string behind a one-byte
// length with longer strings cut to 255, and any other type is written from data as given. The
// data's length is written before the data.
void PutRecord(Bytes& out, const Record& r) {
  PutName(out, r.name);
  PutU16(out, r.type);
  PutU16(out, kClassIn);
  PutU32(out, r.ttl);
  Bytes rdata;
  if (r.type == kTypePtr) {
    PutName(rdata, r.target);
  } else if (r.type == kTypeTxt) {
    for (const auto& s : r.txt) {
      size_t n = std::min<size_t>(s.size(), 255);
      rdata.push_back(static_cast<uint8_t>(n));
      rdata.insert(rdata.end(), s.begin(), s.begin() + n);
    }
  } else {
    rdata = r.data;
  }
  PutU16(out, static_cast<uint16_t>(rdata.size()));
  out.insert(out.end(), rdata.begin(), rdata.end());
}

// Reads big-endian fields through one cursor; every read checks bounds and returns false instead
// of going past the end.
class Reader {
 public:
  explicit Reader(BytesView packet) : p_(packet) {}

  bool U16(uint16_t& v) {
    if (pos_ + 2 > p_.size()) return false;
    v = static_cast<uint16_t>(p_[pos_] << 8 | p_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    uint16_t hi, lo;
    if (!U16(hi) || !U16(lo)) return false;
    v = uint32_t{hi} << 16 | lo;
    return true;
  }
  // A name at the current position, following compression pointers.
  bool Name(std::string& name) { return NameAt(pos_, name, true); }
  // Reads the name starting at at. A length byte with both top bits set is a pointer to a 14-bit
  // packet offset; a byte with only one top bit set is rejected. With advance set, at moves past
  // the name as written: past the first pointer's two bytes if a pointer was followed, else past
  // the ending zero.
  bool NameAt(size_t& at, std::string& name, bool advance) {
    size_t pos = at;
    bool jumped = false;
    int jumps = 0;
    name.clear();
    for (;;) {
      if (pos >= p_.size()) return false;
      uint8_t len = p_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= p_.size() || ++jumps > kMaxPointerJumps) return false;
        size_t target = static_cast<size_t>(len & 0x3F) << 8 | p_[pos + 1];
        if (!jumped && advance) at = pos + 2;
        jumped = true;
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;
      pos++;
      if (len == 0) break;
      if (pos + len > p_.size()) return false;
      if (!name.empty()) name.push_back('.');
      name.append(reinterpret_cast<const char*>(p_.data() + pos), len);
      if (name.size() > kMaxName) return false;
      pos += len;
    }
    if (!jumped && advance) at = pos;
    return true;
  }
  // The data is read only within rdlength. A PTR name must end inside it, though its pointers may
  // reach elsewhere, and a TXT string running past it fails the record. The cursor then moves to
  // the end of the data.
  bool Record(mdns::Record& r) {
    uint16_t cls, rdlength;
    if (!Name(r.name) || !U16(r.type) || !U16(cls) || !U32(r.ttl) || !U16(rdlength)) return false;
    if (pos_ + rdlength > p_.size()) return false;
    size_t end = pos_ + rdlength;
    if (r.type == kTypePtr) {
      size_t at = pos_;
      if (!NameAt(at, r.target, true) || at > end) return false;
    } else if (r.type == kTypeTxt) {
      size_t at = pos_;
      while (at < end) {
        size_t n = p_[at++];
        if (at + n > end) return false;
        r.txt.emplace_back(reinterpret_cast<const char*>(p_.data() + at), n);
        at += n;
      }
    } else {
      r.data.assign(p_.begin() + pos_, p_.begin() + end);
    }
    pos_ = end;
    return true;
  }

 private:
  BytesView p_;
  size_t pos_ = 0;
};

// Compares ASCII letters without case; names of different lengths never match.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

// The header is six 16-bit fields: the id, the flags, then the question, answer, authority and
// additional counts. No authority records are written, so that count is zero.
Bytes Encode(const Message& m) {
  Bytes out;
  PutU16(out, m.id);
  PutU16(out, m.response ? 0x8400 : 0);  // response + authoritative
  PutU16(out, static_cast<uint16_t>(m.questions.size()));
  PutU16(out, static_cast<uint16_t>(m.answers.size()));
  PutU16(out, 0);
  PutU16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    PutName(out, q.name);
    PutU16(out, q.type);
    PutU16(out, kClassIn);
  }
  for (const auto& r : m.answers) PutRecord(out, r);
  for (const auto& r : m.additionals) PutRecord(out, r);
  return out;
}

// Class fields are read and ignored, and only the response bit of the flags is kept. Authority
// records are parsed, so a bad one still fails the packet, then dropped. The section bounds use
// int arithmetic, so the three 16-bit counts cannot wrap when summed.
divi::Result<Message> Parse(BytesView packet) {
  Reader r(packet);
  Message m;
  uint16_t flags, qd, an, ns, ar;
  if (!r.U16(m.id) || !r.U16(flags) || !r.U16(qd) || !r.U16(an) || !r.U16(ns) || !r.U16(ar)) {
    return divi::Error("mdns: short header");
  }
  m.response = (flags & 0x8000) != 0;
  for (int i = 0; i < qd; i++) {
    Question q;
    uint16_t cls;
    if (!r.Name(q.name) || !r.U16(q.type) || !r.U16(cls)) return divi::Error("mdns: bad question");
    m.questions.push_back(std::move(q));
  }
  for (int i = 0; i < an + ns + ar; i++) {
    Record rec;
    if (!r.Record(rec)) return divi::Error("mdns: bad record");
    if (i < an) {
      m.answers.push_back(std::move(rec));
    } else if (i >= an + ns) {
      m.additionals.push_back(std::move(rec));
    }
  }
  return m;
}

Message MakeQuery(const std::string& service) {
  Message m;
  m.questions.push_back({service, kTypePtr});
  return m;
}

// The PTR answer points the service at <peer_name>.<service>. Each address becomes an additional
// TXT record dnsaddr=<address>/p2p/<id> under that instance name.
Message MakeResponse(const std::string& service, const std::string& peer_name, const PeerId& id,
                     const std::vector<Multiaddr>& addrs) {
  Message m;
  m.response = true;
  std::string instance = peer_name + "." + service;
  Record ptr;
  ptr.name = service;
  ptr.type = kTypePtr;
  ptr.target = instance;
  m.answers.push_back(std::move(ptr));
  std::string suffix = "/p2p/" + id.ToString();
  for (const auto& a : addrs) {
    std::string text = "dnsaddr=" + a.ToString() + suffix;
    if (text.size() > 255) continue;  // one TXT string holds at most 255 bytes
    Record txt;
    txt.name = instance;
    txt.type = kTypeTxt;
    txt.txt.push_back(std::move(text));
    m.additionals.push_back(std::move(txt));
  }
  return m;
}

// Only a response that announces the service in a PTR answer, compared without case, is accepted.
// TXT strings from both sections are read. The first string that parses as an address with a peer
// id fixes the peer, and strings for other peers are ignored. Each address is kept once, in order
// of appearance. A response with no usable address gives nothing.
std::optional<AddrInfo> PeerFromResponse(const Message& m, const std::string& service) {
  if (!m.response) return std::nullopt;
  bool announced = std::any_of(m.answers.begin(), m.answers.end(), [&](const Record& r) {
    return r.type == kTypePtr && SameName(r.name, service);
  });
  if (!announced) return std::nullopt;
  std::optional<AddrInfo> info;
  for (const auto* section : {&m.answers, &m.additionals}) {
    for (const auto& r : *section) {
      if (r.type != kTypeTxt) continue;
      for (const auto& s : r.txt) {
        if (!s.starts_with("dnsaddr=")) continue;
        auto addr = Multiaddr::FromString(std::string_view(s).substr(8));
        if (!addr) continue;
        auto peer = AddrInfoFromP2pAddr(*addr);
        if (!peer) continue;
        if (!info) info = AddrInfo{peer->id, {}};
        if (!(info->id == peer->id)) continue;  // one peer per response
        for (auto& a : peer->addrs) {
          if (std::find(info->addrs.begin(), info->addrs.end(), a) == info->addrs.end())
            info->addrs.push_back(a);
        }
      }
    }
  }
  if (info && info->addrs.empty()) return std::nullopt;
  return info;
}

}  // namespace mdns

namespace {

constexpr std::string_view kLog = "mdns";

// Byte 0 picks the length and bytes 1 to len pick the characters, so 64 bytes always suffice:
// random[0] = 100 gives 32 + 100 % 32 = 36 characters. If RAND_bytes fails, every byte is 7, which
// gives 39 copies of h.
std::string RandomPeerName() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, 64> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) random.fill(7);
  size_t len = 32 + random[0] % 32;  // 32 to 63 characters, as the discovery spec asks
  std::string out;
  for (size_t i = 1; i <= len; i++) out.push_back(kAlphabet[random[i] % kAlphabet.size()]);
  return out;
}

// Only IPv4 addresses starting 127. and the exact IPv6 text ::1 count as loopback.
bool IsLoopback(const Multiaddr& a) {
  auto v4 = a.ValueFor("ip4");
  if (v4 && v4->starts_with("127.")) return true;
  auto v6 = a.ValueFor("ip6");
  return v6 && *v6 == "::1";
}

// IPv4 addresses of the interfaces that are up and carry multicast on a
// shared link (no loopback, no point-to-point tunnels), one per interface.
std::vector<asio::ip::address_v4> MulticastInterfaces() {
  std::vector<asio::ip::address_v4> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::vector<std::string> seen;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    unsigned flags = i->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & (IFF_LOOPBACK | IFF_POINTOPOINT))) continue;
    // An interface with several IPv4 addresses contributes only the first one listed.
    if (std::find(seen.begin(), seen.end(), i->ifa_name) != seen.end()) continue;
    seen.emplace_back(i->ifa_name);
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.emplace_back(ntohl(sin->sin_addr.s_addr));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

struct MdnsService::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, MdnsOptions o, PeerFoundHandler f)
      : host(h),
        options(std::move(o)),
        on_found(std::move(f)),
        service(options.service_name + ".local"),
        peer_name(RandomPeerName()),
        socket(h.executor()),
        timer(h.executor()) {}

  // A second call fails. Without an interface address, every multicast-capable link is joined by
  // its address. Failed joins are logged and skipped, and Start fails only when none succeeds,
  // with the first error. When no such link exists, the group is joined on the system's default
  // interface.
  divi::Status Start() {
    if (started) return divi::Error("mdns: already started");
    asio::error_code ec;
    auto group = asio::ip::make_address_v4("224.0.0.251");
    destination = asio::ip::udp::endpoint(group, options.port);
    if (!options.interface_address.empty()) {
      auto iface = asio::ip::make_address_v4(options.interface_address, ec);
      if (ec) return divi::Errorf("mdns: bad interface address {}", options.interface_address);
      interfaces = {iface};
    } else {
      // Every local link, joined and queried one by one: the group is not
      // left to the routing table, which may have no route for multicast
      // at all (a LAN without a gateway) or name just one of several links.
      interfaces = MulticastInterfaces();
    }
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), options.port), ec);
    if (!ec && interfaces.empty()) socket.set_option(asio::ip::multicast::join_group(group), ec);
    if (!ec && !interfaces.empty()) {
      std::vector<asio::ip::address_v4> joined;
      asio::error_code first;
      for (const auto& iface : interfaces) {
        asio::error_code join;
        socket.set_option(asio::ip::multicast::join_group(group, iface), join);
        if (join) {
          if (!first) first = join;
          log::Debug(kLog, "cannot join the group on {}: {}", iface.to_string(), join.message());
        } else {
          joined.push_back(iface);
        }
      }
      interfaces = std::move(joined);
      if (interfaces.empty()) ec = first;
    }
    if (!ec) socket.set_option(asio::ip::multicast::hops(255), ec);
    // With loopback on, our own packets come back to us; ReceiveLoop drops responses that carry
    // our own id.
    if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) {
      socket.close();
      return divi::Errorf("mdns: socket: {}", ec.message());
    }
    started = true;
    host.Spawn(ReceiveLoop(shared_from_this()));
    host.Spawn(QueryLoop(shared_from_this()));
    log::Debug(kLog, "started for {} as {}", service, peer_name);
    return {};
  }

  // Closing the socket aborts the pending receive and cancelling the timer wakes the query loop,
  // so both loops see stopped and exit.
  void Stop() {
    stopped = true;
    asio::error_code ec;
    socket.close(ec);
    timer.cancel();
  }

  // On every joined interface in turn (the outbound interface and the send
  // belong together, so both happen without a suspension in between), or
  // where the system sends multicast when none was joined by name.
  awaitable<void> Send(const mdns::Message& m) {
    Bytes packet = mdns::Encode(m);
    asio::error_code ec;
    if (interfaces.empty()) {
      socket.send_to(asio::buffer(packet), destination, 0, ec);
      co_return;
    }
    for (const auto& iface : interfaces) {
      socket.set_option(asio::ip::multicast::outbound_interface(iface), ec);
      if (!ec) socket.send_to(asio::buffer(packet), destination, 0, ec);
      if (ec) log::Debug(kLog, "send on {}: {}", iface.to_string(), ec.message());
    }
    co_return;
  }

  std::vector<Multiaddr> Advertised() const {
    std::vector<Multiaddr> out;
    for (auto& a : host.Addrs()) {
      if (!IsLoopback(a)) out.push_back(std::move(a));
    }
    return out;
  }

  // Sends a query at once, then one after each interval; a cancelled wait falls through to the
  // stopped check.
  static awaitable<void> QueryLoop(std::shared_ptr<Impl> self) {
    while (!self->stopped) {
      co_await self->Send(mdns::MakeQuery(self->service));
      self->timer.expires_after(self->options.query_interval);
      co_await self->timer.async_wait(kUseAwaitableTuple);
    }
  }

  static awaitable<void> ReceiveLoop(std::shared_ptr<Impl> self) {
    std::vector<uint8_t> buf(9000);
    while (!self->stopped) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await self->socket.async_receive_from(asio::buffer(buf), from, kUseAwaitableTuple);
      if (ec) {
        if (self->stopped || ec == asio::error::operation_aborted) break;
        continue;
      }
      auto message = mdns::Parse(BytesView(buf.data(), n));
      if (!message) continue;
      if (!message->response) {
        // A query is answered only if it asks for PTR or ANY records of exactly our service name,
        // compared with case, and we have a non-loopback address to offer.
        bool asked = std::any_of(message->questions.begin(), message->questions.end(), [&](const auto& q) {
          return (q.type == mdns::kTypePtr || q.type == mdns::kTypeAny) && q.name == self->service;
        });
        auto addrs = self->Advertised();
        if (asked && !addrs.empty()) {
          co_await self->Send(mdns::MakeResponse(self->service, self->peer_name, self->host.id(), addrs));
        }
        continue;
      }
      auto peer = mdns::PeerFromResponse(*message, self->service);
      // Responses that are unparsable, that are for another service, or that are our own looped
      // back are dropped.
      if (!peer || peer->id == self->host.id()) continue;
      log::Debug(kLog, "found {} at {}", peer->id.ToString(), from.address().to_string());
      if (self->on_found) self->on_found(*peer);
    }
  }

  Host& host;
  MdnsOptions options;
  PeerFoundHandler on_found;
  std::string service;
  std::string peer_name;
  asio::ip::udp::socket socket;
  asio::steady_timer timer;
  asio::ip::udp::endpoint destination;
  std::vector<asio::ip::address_v4> interfaces;  // joined by name; empty: the system's choice
  bool started = false;
  bool stopped = false;
};

MdnsService::MdnsService(Host& host, MdnsOptions options, PeerFoundHandler on_found)
    : impl_(std::make_shared<Impl>(host, std::move(options), std::move(on_found))) {}

MdnsService::~MdnsService() { impl_->Stop(); }

divi::Status MdnsService::Start() { return impl_->Start(); }

void MdnsService::Stop() { impl_->Stop(); }

}  // namespace libp2p
