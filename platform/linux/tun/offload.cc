#include "platform/linux/tun/offload.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace divi::platform::linuxtun {
namespace {

constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kProtoUDP = 17;
constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr size_t kTCPMinHeader = 20;
constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPPsh = 0x08;
constexpr uint8_t kTCPCwr = 0x80;
// Sums up to this many bytes take the short path of ChecksumAdd.
constexpr size_t kSmallSum = 64;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}

// Sets the IP length of the TCP packet `o` of `total` bytes (and the IPv4
// header checksum); returns its pseudo-header sum.
uint64_t SetIPLength(uint8_t* o, bool v4, size_t l4, size_t total);

Error Malformed(const char* what) { return Error(fmt::format("offload packet: {}", what), EINVAL); }

}  // namespace

namespace {

// Folds a sum of native-order words to 16 bits, in network order.
uint16_t FoldNative(uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  auto folded = static_cast<uint16_t>(acc);
  if constexpr (std::endian::native == std::endian::little) folded = __builtin_bswap16(folded);
  return folded;
}

// The ones' complement sum does not depend on byte order (RFC 1071), and
// carries out of 16 bits may be added back at the end: the data is summed as
// native 32-bit words into independent 64-bit sums (no carry chain from one
// word to the next), folded to 16 bits and only then brought into network
// order. A 64-bit sum of 32-bit words cannot overflow for any packet. With
// kCopy the bytes are stored to `dst` in the same pass, so a packet that is
// both moved and summed is read once.
template <bool kCopy>
uint64_t SumWords(uint8_t* dst, const uint8_t* p, size_t n, uint64_t sum) {
  uint64_t acc = 0;
#if defined(__SSE2__)
  // Two 128-bit loads per round; each 64-bit lane adds the low and the high
  // 32-bit word of its half separately.
  const __m128i low = _mm_set1_epi64x(0xffffffff);
  __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
  while (n >= 32) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    if constexpr (kCopy) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v0);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), v1);
      dst += 32;
    }
    a0 = _mm_add_epi64(a0, _mm_and_si128(v0, low));
    a1 = _mm_add_epi64(a1, _mm_srli_epi64(v0, 32));
    a2 = _mm_add_epi64(a2, _mm_and_si128(v1, low));
    a3 = _mm_add_epi64(a3, _mm_srli_epi64(v1, 32));
    p += 32;
    n -= 32;
  }
  alignas(16) uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes),
                  _mm_add_epi64(_mm_add_epi64(a0, a1), _mm_add_epi64(a2, a3)));
  for (uint64_t a : lanes) acc += (a & 0xffffffff) + (a >> 32);
#endif
  uint64_t b0 = 0, b1 = 0, b2 = 0, b3 = 0;
  while (n >= 16) {
    uint32_t w[4];
    memcpy(w, p, 16);
    if constexpr (kCopy) {
      memcpy(dst, w, 16);
      dst += 16;
    }
    b0 += w[0];
    b1 += w[1];
    b2 += w[2];
    b3 += w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    if constexpr (kCopy) {
      memcpy(dst, &w, 4);
      dst += 4;
    }
    b0 += w;
    p += 4;
    n -= 4;
  }
  if (n > 0) {
    // The tail, zero-padded: an odd last byte is the high byte of its word.
    uint32_t w = 0;
    memcpy(&w, p, n);
    if constexpr (kCopy) memcpy(dst, p, n);
    b1 += w;
  }
  for (uint64_t b : {b0, b1, b2, b3}) acc += (b & 0xffffffff) + (b >> 32);
  return sum + FoldNative(acc);
}

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum) {
  if (data.size() > kSmallSum) return SumWords<false>(nullptr, data.data(), data.size(), sum);
  // Headers and pseudo-headers, several per packet: plain 32-bit words,
  // without the set-up of the vector loop.
  const uint8_t* p = data.data();
  size_t n = data.size();
  uint64_t acc = 0;
  for (; n >= 4; p += 4, n -= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    acc += w;
  }
  if (n > 0) {
    uint32_t w = 0;
    memcpy(&w, p, n);
    acc += w;
  }
  return sum + FoldNative(acc);
}

uint64_t ChecksumCopy(uint8_t* dst, std::span<const uint8_t> src, uint64_t sum) {
  return SumWords<true>(dst, src.data(), src.size(), sum);
}

uint16_t ChecksumFinish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

namespace {

uint64_t SetIPLength(uint8_t* o, bool v4, size_t l4, size_t total) {
  uint64_t pseudo;
  if (v4) {
    Store16(o + 2, static_cast<uint16_t>(total));
    Store16(o + 10, 0);
    Store16(o + 10, ChecksumFinish(ChecksumAdd({o, l4})));
    pseudo = ChecksumAdd({o + 12, 8});
  } else {
    Store16(o + 4, static_cast<uint16_t>(total - kIPv6Header));
    pseudo = ChecksumAdd({o + 8, 32});
  }
  return pseudo + kProtoTCP + (total - l4);
}

}  // namespace

Status Segmenter::Reset(const virtio_net_hdr& hdr, std::span<uint8_t> pkt) {
  count_ = 0;
  pkt_ = pkt;
  if (pkt.empty()) return Malformed("empty");
  const uint8_t version = pkt[0] >> 4;
  if (version != 4 && version != 6) return Malformed("not IP");
  v4_ = version == 4;
  const uint8_t type = hdr.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  if (type == VIRTIO_NET_HDR_GSO_NONE) {
    gso_ = false;
    if (hdr.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
      const size_t start = hdr.csum_start, field = start + hdr.csum_offset;
      if (start >= pkt.size() || field + 2 > pkt.size()) return Malformed("checksum outside the packet");
      // The field holds the pseudo-header sum; the sum over the transport
      // header and data with that value in place gives the checksum.
      uint16_t sum = ChecksumFinish(ChecksumAdd(pkt.subspan(start)));
      const uint8_t proto = v4_ ? (pkt.size() > 9 ? pkt[9] : 0) : (pkt.size() > 6 ? pkt[6] : 0);
      if (sum == 0 && proto == kProtoUDP) sum = 0xffff;  // zero means "no checksum" in UDP
      Store16(&pkt[field], sum);
    }
    count_ = 1;
    return {};
  }
  if (type != VIRTIO_NET_HDR_GSO_TCPV4 && type != VIRTIO_NET_HDR_GSO_TCPV6)
    return Malformed("unsupported GSO type");
  if ((type == VIRTIO_NET_HDR_GSO_TCPV4) != v4_) return Malformed("GSO type and IP version differ");
  if (hdr.gso_size == 0) return Malformed("zero segment size");
  if (v4_) {
    if (pkt.size() < kIPv4MinHeader) return Malformed("short IPv4 header");
    const size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (ihl < kIPv4MinHeader || pkt[9] != kProtoTCP) return Malformed("not TCP over IPv4");
    if (hdr.csum_start != ihl) return Malformed("TCP header not after the IPv4 header");
    if (Load16(&pkt[2]) != pkt.size()) return Malformed("IPv4 length differs from the packet");
  } else {
    // Extension headers may sit between the IPv6 header and TCP; the kernel
    // says where TCP starts.
    if (pkt.size() < kIPv6Header || hdr.csum_start < kIPv6Header) return Malformed("short IPv6 header");
    if (hdr.csum_start == kIPv6Header && pkt[6] != kProtoTCP) return Malformed("not TCP over IPv6");
    if (Load16(&pkt[4]) + kIPv6Header != pkt.size()) return Malformed("IPv6 length differs from the packet");
  }
  l4_ = hdr.csum_start;
  if (l4_ + kTCPMinHeader > pkt.size()) return Malformed("short TCP header");
  const size_t doff = static_cast<size_t>(pkt[l4_ + 12] >> 4) * 4;
  if (doff < kTCPMinHeader || l4_ + doff > pkt.size()) return Malformed("bad TCP header length");
  gso_ = true;
  hdr_len_ = l4_ + doff;
  mss_ = hdr.gso_size;
  // Both headers are at most 60 bytes (IPv6 extension headers are in no sum).
  uint8_t fixed[60];
  if (v4_) {
    memcpy(fixed, pkt.data(), l4_);
    Store16(fixed + 2, 0);
    Store16(fixed + 4, 0);
    Store16(fixed + 10, 0);
    ip_sum_ = ChecksumAdd({fixed, l4_});
    pseudo_sum_ = ChecksumAdd(pkt.subspan(12, 8)) + kProtoTCP;
  } else {
    pseudo_sum_ = ChecksumAdd(pkt.subspan(8, 32)) + kProtoTCP;
  }
  memcpy(fixed, pkt.data() + l4_, doff);
  Store32(fixed + 4, 0);
  Store16(fixed + 12, 0);
  Store16(fixed + 16, 0);
  tcp_sum_ = ChecksumAdd({fixed, doff});
  const size_t payload = pkt.size() - hdr_len_;
  count_ = std::max<size_t>(1, (payload + mss_ - 1) / mss_);
  return {};
}

size_t Segmenter::Write(size_t i, std::span<uint8_t> out) const {
  if (i >= count_) return 0;
  if (!gso_) {
    const size_t n = std::min(pkt_.size(), out.size());
    memcpy(out.data(), pkt_.data(), n);
    return n;
  }
  const size_t start = hdr_len_ + i * mss_;
  const size_t len = std::min(mss_, pkt_.size() - std::min(start, pkt_.size()));
  const size_t total = hdr_len_ + len;
  if (out.size() < total) return 0;
  uint8_t* o = out.data();
  memcpy(o, pkt_.data(), hdr_len_);
  const uint64_t data_sum = ChecksumCopy(o + hdr_len_, pkt_.subspan(start, len));

  // IP header: a fresh ID (IPv4), the length and checksum.
  if (v4_) {
    const auto id = static_cast<uint16_t>(Load16(o + 4) + i);
    Store16(o + 2, static_cast<uint16_t>(total));
    Store16(o + 4, id);
    Store16(o + 10, ChecksumFinish(ip_sum_ + total + id));
  } else {
    Store16(o + 4, static_cast<uint16_t>(total - kIPv6Header));
  }
  const size_t tcp_len = total - l4_;

  // TCP header: sequence number of this segment; FIN and PSH belong to the
  // last segment, CWR to the first.
  uint8_t* tcp = o + l4_;
  const uint32_t seq = Load32(tcp + 4) + static_cast<uint32_t>(i * mss_);
  Store32(tcp + 4, seq);
  if (i + 1 < count_) tcp[13] &= static_cast<uint8_t>(~(kTCPFin | kTCPPsh));
  if (i > 0) tcp[13] &= static_cast<uint8_t>(~kTCPCwr);
  const uint64_t sum =
      tcp_sum_ + (seq >> 16) + (seq & 0xffff) + Load16(tcp + 12) + pseudo_sum_ + tcp_len + data_sum;
  Store16(tcp + 16, ChecksumFinish(sum));
  return total;
}

namespace {

// Where TCP starts in a packet that may be joined (IPv4 without options and
// not a fragment, IPv6 without extension headers), with the TCP header length;
// 0 when the packet is anything else. The TCP checksum is not checked: every
// byte of a member's packet came through the tunnel's authenticated
// encryption, and the joined packet's checksum is the kernel's to compute. A
// packet that is not joined goes in as it is, and the kernel checks it.
size_t JoinableTCP(std::span<const uint8_t> p, size_t& tcp_len) {
  if (p.size() < kIPv4MinHeader) return 0;
  size_t l4;
  if (p[0] == 0x45) {
    if (p[9] != kProtoTCP || Load16(&p[2]) != p.size() || (Load16(&p[6]) & 0x3fff) != 0) return 0;
    if (ChecksumFinish(ChecksumAdd(p.first(kIPv4MinHeader))) != 0) return 0;
    l4 = kIPv4MinHeader;
  } else if (p[0] >> 4 == 6) {
    if (p.size() < kIPv6Header || p[6] != kProtoTCP || Load16(&p[4]) + kIPv6Header != p.size()) return 0;
    l4 = kIPv6Header;
  } else {
    return 0;
  }
  if (p.size() < l4 + kTCPMinHeader) return 0;
  tcp_len = static_cast<size_t>(p[l4 + 12] >> 4) * 4;
  if (tcp_len < kTCPMinHeader || l4 + tcp_len >= p.size()) return 0;  // no payload: nothing to join
  // ACK, optionally PSH; nothing else.
  if ((p[l4 + 13] & ~kTCPPsh) != 0x10) return 0;
  return l4;
}

}  // namespace

bool Coalescer::Start(std::span<const uint8_t> pkt) {
  segments_ = 0;
  first_ = {};
  size_t tcp_len = 0;
  const size_t l4 = JoinableTCP(pkt, tcp_len);
  if (l4 == 0 || pkt.size() > buf_.size()) return false;
  v4_ = l4 == kIPv4MinHeader;
  l4_ = l4;
  hdr_len_ = l4 + tcp_len;
  mss_ = last_ = pkt.size() - hdr_len_;
  next_seq_ = Load32(&pkt[l4 + 4]) + static_cast<uint32_t>(mss_);
  ended_ = (pkt[l4 + 13] & kTCPPsh) != 0;
  len_ = pkt.size();
  memcpy(buf_.data(), pkt.data(), hdr_len_);
  first_ = pkt;
  segments_ = 1;
  return true;
}

void Coalescer::TakeFirst() {
  if (first_.empty()) return;
  memcpy(buf_.data() + hdr_len_, first_.data() + hdr_len_, mss_);
  first_ = {};
}

bool Coalescer::Append(std::span<const uint8_t> pkt) {
  if (!going()) return false;
  if (pkt.size() < hdr_len_ || len_ + (pkt.size() - hdr_len_) > std::min(buf_.size(), kMaxJoined))
    return false;
  const uint8_t* h = buf_.data();
  const uint8_t* p = pkt.data();
  // The same IP header apart from length, ID and checksum (IPv4) or length
  // (IPv6), the same ports, acknowledgement, window and options.
  if (v4_) {
    if (p[0] != h[0] || p[1] != h[1] || p[6] != h[6] || p[7] != h[7] || p[8] != h[8] || p[9] != h[9] ||
        memcmp(p + 12, h + 12, 8) != 0)
      return false;
  } else {
    if (memcmp(p, h, 4) != 0 || memcmp(p + 6, h + 6, 34) != 0) return false;
  }
  const uint8_t* pt = p + l4_;
  const uint8_t* ht = h + l4_;
  if (memcmp(pt, ht, 4) != 0 || memcmp(pt + 8, ht + 8, 5) != 0 || memcmp(pt + 14, ht + 14, 2) != 0 ||
      memcmp(pt + 18, ht + 18, hdr_len_ - l4_ - 18) != 0)
    return false;
  if (Load32(pt + 4) != next_seq_) return false;
  const size_t payload = pkt.size() - hdr_len_;
  if (payload == 0 || payload > mss_) return false;
  size_t tcp_len = 0;
  if (JoinableTCP(pkt, tcp_len) != l4_ || l4_ + tcp_len != hdr_len_) return false;
  TakeFirst();
  memcpy(buf_.data() + len_, pkt.data() + hdr_len_, payload);
  len_ += payload;
  last_ = payload;
  next_seq_ += static_cast<uint32_t>(payload);
  if (pt[13] & kTCPPsh) {
    buf_[l4_ + 13] |= kTCPPsh;
    ended_ = true;
  }
  ++segments_;
  return true;
}

std::span<const uint8_t> Coalescer::Finish(virtio_net_hdr& hdr) {
  TakeFirst();
  uint8_t* o = buf_.data();
  // The kernel finishes the checksum: the field holds the pseudo-header sum.
  const uint64_t pseudo = SetIPLength(o, v4_, l4_, len_);
  Store16(o + l4_ + 16, static_cast<uint16_t>(~ChecksumFinish(pseudo)));
  hdr = {};
  hdr.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  hdr.gso_type =
      segments_ > 1 ? (v4_ ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6) : VIRTIO_NET_HDR_GSO_NONE;
  hdr.hdr_len = static_cast<uint16_t>(hdr_len_);
  hdr.gso_size = static_cast<uint16_t>(mss_);
  hdr.csum_start = static_cast<uint16_t>(l4_);
  hdr.csum_offset = 16;
  return {o, len_};
}

}  // namespace divi::platform::linuxtun
