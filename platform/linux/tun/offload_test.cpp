// The segmenter against packets built by hand; checksums are verified with a
// plain 16-bit sum written here, not with the code under test.
#include "platform/linux/tun/offload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace divi::platform::linuxtun {
namespace {

using Bytes = std::vector<uint8_t>;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) { return uint32_t(Get16(p)) << 16 | Get16(p + 2); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// Ones' complement sum of 16-bit words, folded after every addition.
uint16_t Sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i < n; i += 2) {
    sum += i + 1 < n ? Get16(p + i) : uint16_t(p[i] << 8);
    sum = (sum & 0xffff) + (sum >> 16);
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(sum);
}

bool IPv4HeaderOK(const Bytes& pkt) { return Sum16(pkt.data(), (pkt[0] & 0x0f) * 4) == 0xffff; }

// The transport checksum of an IPv4 or IPv6 packet with a 40-byte header or
// the IPv4 header length, checked over its pseudo-header.
bool TransportOK(const Bytes& pkt) {
  const bool v4 = pkt[0] >> 4 == 4;
  const size_t l4 = v4 ? (pkt[0] & 0x0f) * 4 : 40;
  const uint8_t proto = v4 ? pkt[9] : pkt[6];
  uint32_t pseudo = v4 ? Sum16(pkt.data() + 12, 8) : Sum16(pkt.data() + 8, 32);
  pseudo += proto;
  pseudo += uint32_t(pkt.size() - l4);
  return Sum16(pkt.data() + l4, pkt.size() - l4, pseudo) == 0xffff;
}

// An IPv4 or IPv6 TCP packet with `payload` bytes (i mod 251) after a TCP
// header of `tcp_opts` option bytes; sequence 1000, IPv4 ID 7. Checksum fields
// hold `tcp_check`.
Bytes TCPPacket(bool v4, size_t payload, uint8_t flags, size_t tcp_opts = 0, uint16_t tcp_check = 0) {
  const size_t ip = v4 ? 20 : 40, tcp = 20 + tcp_opts;
  Bytes p(ip + tcp + payload);
  if (v4) {
    p[0] = 0x45;
    Put16(&p[2], uint16_t(p.size()));
    Put16(&p[4], 7);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[13] = 1, p[14] = 0, p[15] = 1;
    p[16] = 10, p[17] = 1, p[18] = 0, p[19] = 2;
  } else {
    p[0] = 0x60;
    Put16(&p[4], uint16_t(p.size() - 40));
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xfd, p[23] = 1;
    p[24] = 0xfd, p[39] = 2;
  }
  uint8_t* t = &p[ip];
  Put16(t, 40000);
  Put16(t + 2, 5201);
  Put16(t + 4, 0);
  Put16(t + 6, 1000);
  Put16(t + 8, 0);
  Put16(t + 10, 77);
  t[12] = uint8_t((tcp / 4) << 4);
  t[13] = flags;
  Put16(t + 14, 502);
  Put16(t + 16, tcp_check);
  for (size_t i = 0; i < tcp_opts; ++i) t[20 + i] = 1;  // NOP options
  for (size_t i = 0; i < payload; ++i) p[ip + tcp + i] = uint8_t(i % 251);
  return p;
}

// The partial checksum the kernel leaves for the device: the pseudo-header
// sum with the packet's transport length, not complemented.
uint16_t PseudoPartial(const Bytes& p) {
  const bool v4 = p[0] >> 4 == 4;
  const size_t l4 = v4 ? 20 : 40;
  uint32_t s = v4 ? Sum16(p.data() + 12, 8) : Sum16(p.data() + 8, 32);
  s += v4 ? p[9] : p[6];
  s += uint32_t(p.size() - l4);
  return Sum16(nullptr, 0, s);
}

virtio_net_hdr TSO(bool v4, uint16_t mss, size_t l4) {
  virtio_net_hdr h{};
  h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
  h.gso_type = v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6;
  h.gso_size = mss;
  h.csum_start = uint16_t(l4);
  h.csum_offset = 16;
  return h;
}

struct SplitCase {
  std::string name;
  bool v4;
  size_t payload;
  uint16_t mss;
  size_t tcp_opts;
  uint8_t flags;
  std::vector<size_t> payloads;  // expected payload size of each segment
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, SegmentsAreWholePacketsInOrder) {
  const SplitCase& c = GetParam();
  Bytes in = TCPPacket(c.v4, c.payload, c.flags, c.tcp_opts);
  const size_t ip = c.v4 ? 20 : 40, hdr = ip + 20 + c.tcp_opts;
  Put16(&in[ip + 16], PseudoPartial(in));
  const Bytes original = in;
  Segmenter seg;
  ASSERT_TRUE(seg.Reset(TSO(c.v4, c.mss, ip), in).ok());
  ASSERT_EQ(seg.count(), c.payloads.size());
  size_t at = 0;
  for (size_t i = 0; i < seg.count(); ++i) {
    SCOPED_TRACE(i);
    Bytes out(2000, 0xee);
    size_t n = seg.Write(i, out);
    ASSERT_EQ(n, hdr + c.payloads[i]);
    out.resize(n);
    if (c.v4) {
      EXPECT_EQ(Get16(&out[2]), n);
      EXPECT_EQ(Get16(&out[4]), 7 + i);
      EXPECT_TRUE(IPv4HeaderOK(out));
    } else {
      EXPECT_EQ(Get16(&out[4]), n - 40);
    }
    EXPECT_TRUE(TransportOK(out));
    const uint8_t* t = &out[ip];
    EXPECT_EQ(Get32(t + 4), 1000 + at);
    EXPECT_EQ(Get32(t + 8), 77u);  // acknowledgement unchanged
    uint8_t want = c.flags;
    if (i + 1 < seg.count()) want &= ~(0x01 | 0x08);
    if (i > 0) want &= ~0x80;
    EXPECT_EQ(t[13], want);
    // Options and payload bytes as they were.
    EXPECT_TRUE(std::equal(out.begin() + ip + 20, out.begin() + hdr, original.begin() + ip + 20));
    EXPECT_TRUE(std::equal(out.begin() + hdr, out.end(), original.begin() + hdr + at));
    at += c.payloads[i];
  }
  EXPECT_EQ(at, c.payload);
  EXPECT_EQ(in, original);  // the source packet is left alone
}

INSTANTIATE_TEST_SUITE_P(
    Offload, SplitTest,
    ::testing::Values(
        SplitCase{"v4_even", true, 3000, 1000, 0, 0x18, {1000, 1000, 1000}},
        SplitCase{"v4_tail", true, 3000, 1380, 0, 0x10, {1380, 1380, 240}},
        SplitCase{"v4_options_fin_psh_cwr", true, 2501, 1000, 12, 0x80 | 0x18 | 0x01, {1000, 1000, 501}},
        SplitCase{"v4_one_segment", true, 700, 1380, 0, 0x18, {700}},
        SplitCase{"v4_no_payload", true, 0, 1380, 0, 0x10, {0}},
        SplitCase{"v6_tail", false, 4000, 1360, 0, 0x18, {1360, 1360, 1280}},
        SplitCase{"v6_odd_mss_options", false, 1001, 333, 12, 0x19, {333, 333, 333, 2}},
        SplitCase{"v4_64k", true, 65535 - 40, 1380, 0, 0x10,
                  [] {
                    std::vector<size_t> v(47, 1380);
                    v.push_back(65495 - 47 * 1380);
                    return v;
                  }()}),
    [](const auto& info) { return info.param.name; });

// The word-wise sum (and the copying one) against the plain one: every length and start offset
// (odd tails, unaligned loads), carry-heavy data, and sums carried from one
// even-length block into the next as the pseudo-header sums are.
TEST(ChecksumTest, MatchesThePlainSixteenBitSum) {
  Bytes data(1600);
  uint32_t x = 12345;
  for (auto& b : data) b = uint8_t((x = x * 1103515245 + 12345) >> 16);
  Bytes ones(1600, 0xff);
  for (const Bytes* buf : {&data, &ones}) {
    for (size_t off = 0; off < 8; ++off) {
      for (size_t len : {0, 1, 2, 3, 7, 8, 9, 20, 31, 32, 33, 40, 47, 50, 63, 64, 65, 1399, 1500, 1592}) {
        const uint8_t* p = buf->data() + off;
        EXPECT_EQ(ChecksumFinish(ChecksumAdd({p, len})), uint16_t(~Sum16(p, len)))
            << "offset " << off << " length " << len;
        // The copying sum: the same sum, every byte copied and none beyond.
        Bytes copy(len + 2, 0xa5);
        EXPECT_EQ(ChecksumFinish(ChecksumCopy(copy.data() + 1, {p, len})), uint16_t(~Sum16(p, len)))
            << "copying, offset " << off << " length " << len;
        EXPECT_TRUE(std::equal(p, p + len, copy.begin() + 1)) << "offset " << off << " length " << len;
        EXPECT_EQ(copy.front(), 0xa5);
        EXPECT_EQ(copy.back(), 0xa5);
        if (len % 2 == 0 && len > 0) {
          const size_t half = len / 2 & ~size_t(1);
          EXPECT_EQ(ChecksumFinish(ChecksumAdd({p + half, len - half}, ChecksumAdd({p, half}))),
                    uint16_t(~Sum16(p, len)))
              << "offset " << off << " length " << len << " in two blocks";
        }
      }
    }
  }
}

TEST(SegmenterTest, CompletesPendingChecksumOfSinglePackets) {
  struct Case {
    std::string name;
    Bytes pkt;
    size_t l4;
    uint16_t field;
  };
  // UDP over IPv6 whose payload makes the checksum come out as zero.
  Bytes udp(40 + 8 + 2);
  udp[0] = 0x60;
  Put16(&udp[4], 10);
  udp[6] = 17;
  udp[8] = 0xfd, udp[23] = 1, udp[24] = 0xfd, udp[39] = 2;
  Put16(&udp[40], 5000);
  Put16(&udp[42], 6000);
  Put16(&udp[44], 10);
  // Choose the data word so that the whole sum is 0xffff, i.e. checksum 0.
  {
    uint32_t s = Sum16(udp.data() + 8, 32) + 17 + 10;
    s = Sum16(udp.data() + 40, 8, s);
    Put16(&udp[48], uint16_t(~Sum16(nullptr, 0, s)));
  }
  std::vector<Case> cases = {
      {"tcp_v4", TCPPacket(true, 333, 0x18), 20, 16},
      {"tcp_v6_odd", TCPPacket(false, 1001, 0x18), 40, 16},
      {"udp_v6_zero_sum", udp, 40, 6},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Put16(&c.pkt[c.l4 + c.field], PseudoPartial(c.pkt));
    ASSERT_FALSE(TransportOK(c.pkt));  // only the pseudo-header sum so far
    virtio_net_hdr h{};
    h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
    h.csum_start = uint16_t(c.l4);
    h.csum_offset = c.field;
    Segmenter seg;
    ASSERT_TRUE(seg.Reset(h, c.pkt).ok());
    ASSERT_EQ(seg.count(), 1u);
    Bytes out(2000);
    out.resize(seg.Write(0, out));
    EXPECT_EQ(out, c.pkt);
    EXPECT_TRUE(TransportOK(out));
    if (c.name == "udp_v6_zero_sum") {
      EXPECT_EQ(Get16(&out[46]), 0xffff);
    }
  }
}

TEST(SegmenterTest, PlainPacketIsCopiedAndCutToTheBuffer) {
  Bytes pkt = TCPPacket(true, 100, 0x18, 0, 0x1234);
  Segmenter seg;
  ASSERT_TRUE(seg.Reset(virtio_net_hdr{}, pkt).ok());
  Bytes out(60);
  ASSERT_EQ(seg.Write(0, out), 60u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), pkt.begin()));
  EXPECT_EQ(Get16(&pkt[36]), 0x1234);  // no checksum asked for: untouched
  EXPECT_EQ(seg.Write(1, out), 0u);
}

TEST(SegmenterTest, SegmentLargerThanTheBufferIsNotWritten) {
  Bytes pkt = TCPPacket(true, 3000, 0x10);
  Segmenter seg;
  ASSERT_TRUE(seg.Reset(TSO(true, 1000, 20), pkt).ok());
  Bytes out(1039);
  EXPECT_EQ(seg.Write(0, out), 0u);
  out.resize(1040);
  EXPECT_EQ(seg.Write(0, out), 1040u);
}

TEST(SegmenterTest, RefusesMalformedHeadersAndPackets) {
  struct Case {
    std::string name;
    Bytes pkt;
    virtio_net_hdr hdr;
  };
  auto with = [](virtio_net_hdr h, auto f) {
    f(h);
    return h;
  };
  const Bytes v4 = TCPPacket(true, 3000, 0x10), v6 = TCPPacket(false, 3000, 0x10);
  Bytes short_len = v4;
  Put16(&short_len[2], 100);
  Bytes udp = v4;
  udp[9] = 17;
  Bytes bad_doff = v4;
  bad_doff[20 + 12] = 0x40;  // 16-byte TCP header
  std::vector<Case> cases = {
      {"empty", {}, virtio_net_hdr{}},
      {"not_ip", Bytes(40, 0x20), virtio_net_hdr{}},
      {"udp_gso_type", v4, with(TSO(true, 1000, 20), [](auto& h) { h.gso_type = VIRTIO_NET_HDR_GSO_UDP; })},
      {"v6_type_on_v4", v4, TSO(false, 1000, 20)},
      {"v4_type_on_v6", v6, TSO(true, 1000, 40)},
      {"zero_mss", v4, TSO(true, 0, 20)},
      {"not_tcp", udp, TSO(true, 1000, 20)},
      {"l4_not_after_ip", v4, TSO(true, 1000, 24)},
      {"length_mismatch", short_len, TSO(true, 1000, 20)},
      {"bad_tcp_header", bad_doff, TSO(true, 1000, 20)},
      {"short_tcp", Bytes(v4.begin(), v4.begin() + 30), TSO(true, 1000, 20)},
      {"csum_outside", v4,
       with(virtio_net_hdr{},
            [&](auto& h) {
              h.flags = VIRTIO_NET_HDR_F_NEEDS_CSUM;
              h.csum_start = uint16_t(v4.size() - 1);
              h.csum_offset = 0;
            })},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Segmenter seg;
    EXPECT_FALSE(seg.Reset(c.hdr, c.pkt).ok());
    EXPECT_EQ(seg.count(), 0u);
  }
}

// The segments of one large packet, as Segmenter makes them.
std::vector<Bytes> Segments(const Bytes& big, bool v4, uint16_t mss) {
  Segmenter seg;
  Bytes in = big;
  EXPECT_TRUE(seg.Reset(TSO(v4, mss, v4 ? 20 : 40), in).ok());
  std::vector<Bytes> out;
  for (size_t i = 0; i < seg.count(); ++i) {
    Bytes o(2000);
    o.resize(seg.Write(i, o));
    out.push_back(o);
  }
  return out;
}

TEST(CoalescerTest, JoinedSegmentsSplitBackIntoTheSame) {
  for (bool v4 : {true, false}) {
    SCOPED_TRACE(v4 ? "IPv4" : "IPv6");
    const size_t l4 = v4 ? 20 : 40;
    auto segs = Segments(TCPPacket(v4, 5000, 0x18, 12), v4, 1200);  // 1200 x4 + 200, PSH on the last
    ASSERT_EQ(segs.size(), 5u);
    Bytes buf(65535);
    Coalescer c(buf);
    // The first segment's buffer is only needed until the second joins.
    Bytes first = segs[0];
    ASSERT_TRUE(c.Start(first));
    for (size_t i = 1; i < segs.size(); ++i) EXPECT_TRUE(c.Append(segs[i])) << i;
    std::fill(first.begin(), first.end(), 0xee);
    EXPECT_EQ(c.segments(), 5u);
    virtio_net_hdr h{};
    auto joined = c.Finish(h);
    EXPECT_EQ(h.gso_type, v4 ? VIRTIO_NET_HDR_GSO_TCPV4 : VIRTIO_NET_HDR_GSO_TCPV6);
    EXPECT_EQ(h.gso_size, 1200);
    EXPECT_EQ(h.csum_start, l4);
    EXPECT_EQ(h.csum_offset, 16);
    EXPECT_EQ(h.hdr_len, l4 + 32);
    EXPECT_EQ(h.flags, VIRTIO_NET_HDR_F_NEEDS_CSUM);
    Bytes j(joined.begin(), joined.end());
    ASSERT_EQ(j.size(), l4 + 32 + 5000);
    if (v4) {
      EXPECT_TRUE(IPv4HeaderOK(j));
    }
    EXPECT_EQ(Get16(&j[l4 + 16]), PseudoPartial(j));
    EXPECT_EQ(j[l4 + 13], 0x18);
    // What the kernel would do with it: the same segments again.
    auto again = Segments(j, v4, 1200);
    EXPECT_EQ(again, segs);
  }
}

TEST(CoalescerTest, LeavesOutWhatDoesNotContinueTheFlow) {
  auto segs = Segments(TCPPacket(true, 3600, 0x10, 12), true, 1200);
  ASSERT_EQ(segs.size(), 3u);
  auto fix = [](Bytes p) {  // valid checksums after an edit
    Put16(&p[10], 0);
    Put16(&p[10], uint16_t(~Sum16(p.data(), 20)));
    Put16(&p[36], 0);
    uint32_t pseudo = Sum16(p.data() + 12, 8) + 6 + uint32_t(p.size() - 20);
    Put16(&p[36], uint16_t(~Sum16(p.data() + 20, p.size() - 20, pseudo)));
    return p;
  };
  auto edit = [&](size_t at, uint8_t v) {
    Bytes p = segs[1];
    p[at] = v;
    return fix(p);
  };
  Bytes bad_ip_sum = segs[1];
  bad_ip_sum[4] ^= 1;  // the IP ID may differ, but not without its header checksum
  Bytes longer = segs[1];
  longer.push_back(0);
  Put16(&longer[2], uint16_t(longer.size()));
  Bytes with_ip_options(segs[1].begin(), segs[1].begin() + 20);
  with_ip_options[0] = 0x46;
  with_ip_options.insert(with_ip_options.end(), 4, 1);
  with_ip_options.insert(with_ip_options.end(), segs[1].begin() + 20, segs[1].end());
  Put16(&with_ip_options[2], uint16_t(with_ip_options.size()));
  struct Case {
    std::string name;
    Bytes next;
  };
  std::vector<Case> cases = {
      {"other_port", edit(20 + 1, 0x99)}, {"sequence_gap", edit(20 + 7, uint8_t(segs[1][27] + 1))},
      {"other_ack", edit(20 + 11, 78)},   {"other_window", edit(20 + 15, 0)},
      {"syn", edit(20 + 13, 0x12)},       {"fin", edit(20 + 13, 0x11)},
      {"rst", edit(20 + 13, 0x14)},       {"other_ttl", edit(8, 63)},
      {"other_option", edit(20 + 20, 2)}, {"bad_ip_checksum", bad_ip_sum},
      {"longer_than_first", fix(longer)}, {"ip_options", with_ip_options},
      {"fragment", edit(6, 0x20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf(65535);
    Coalescer co(buf);
    ASSERT_TRUE(co.Start(segs[0]));
    EXPECT_FALSE(co.Append(c.next));
    EXPECT_EQ(co.segments(), 1u);
  }
  // The TCP checksum is not what keeps a segment out: the tunnel vouches for
  // the bytes, and the kernel sums the joined packet itself.
  {
    Bytes buf(65535);
    Coalescer co(buf);
    Bytes wrong_sum = segs[1];
    wrong_sum[20 + 16] ^= 1;
    ASSERT_TRUE(co.Start(segs[0]));
    EXPECT_TRUE(co.Append(wrong_sum));
  }
  // Nothing follows a short segment or one with PSH.
  {
    auto short_first = Segments(TCPPacket(true, 1000, 0x10), true, 1200);
    Bytes buf(65535);
    Coalescer co(buf);
    ASSERT_TRUE(co.Start(short_first[0]));
    Bytes next = segs[1];
    EXPECT_FALSE(co.Append(next));
  }
  {
    auto psh = Segments(TCPPacket(true, 1200, 0x18, 12), true, 1200);
    Bytes buf(65535);
    Coalescer co(buf);
    ASSERT_TRUE(co.Start(psh[0]));
    EXPECT_FALSE(co.Append(segs[1]));
  }
  // No payload, or not TCP: nothing to start.
  Bytes buf(65535);
  Coalescer co(buf);
  EXPECT_FALSE(co.Start(Segments(TCPPacket(true, 0, 0x10), true, 1200)[0]));
  Bytes udp = segs[0];
  udp[9] = 17;
  EXPECT_FALSE(co.Start(fix(udp)));
}

}  // namespace
}  // namespace divi::platform::linuxtun
