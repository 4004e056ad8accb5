// TCP segmentation offload of a Linux TUN opened with IFF_VNET_HDR: the
// kernel hands over large TCP packets (up to 64 KiB) with a virtio_net_hdr
// and may leave the transport checksum for us to finish. Members expect plain
// IP packets no larger than the MTU, so each such packet is cut here into
// packets of gso_size payload bytes with their own IP and TCP headers and
// complete checksums, written straight into the reader's buffers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace divi::platform::linuxtun {

// The header in front of every packet on a TUN with IFF_VNET_HDR, in the
// machine's byte order (linux/virtio_net.h's struct virtio_net_hdr).
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);

inline constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_UDP = 3;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV6 = 4;
inline constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

// Ones' complement sum of `data` (big-endian 16-bit words, an odd last byte
// padded with zero) added to `sum`, not folded.
uint64_t ChecksumAdd(std::span<const uint8_t> data, uint64_t sum = 0);
// Copies `src` to `dst` (which must not overlap it) and returns the sum of
// `src` as ChecksumAdd does, reading the bytes once.
uint64_t ChecksumCopy(uint8_t* dst, std::span<const uint8_t> src, uint64_t sum = 0);
// Folds a sum to 16 bits and complements it: the value a checksum field holds.
uint16_t ChecksumFinish(uint64_t sum);

// Splits one packet read from the device into the packets the tunnel carries.
// Reset takes the packet and its header; then Write(i) produces packet i of
// count(). The packet stays owned by the caller and must outlive the calls.
class Segmenter {
 public:
  // Checks the header against the packet. A packet without GSO is one packet
  // whose pending checksum (VIRTIO_NET_HDR_F_NEEDS_CSUM) is completed in
  // place; a TCP GSO packet (IPv4 or IPv6) becomes ceil(payload / gso_size)
  // packets. Anything else is an error and leaves count() at 0.
  Status Reset(const virtio_net_hdr& hdr, std::span<uint8_t> pkt);

  size_t count() const { return count_; }

  // Writes packet i (< count()) to the start of `out` and returns its
  // length. A packet without GSO longer than `out` is cut to it; a segment
  // that does not fit is not written and 0 comes back.
  size_t Write(size_t i, std::span<uint8_t> out) const;

 private:
  std::span<const uint8_t> pkt_;
  size_t count_ = 0;
  bool gso_ = false;
  bool v4_ = false;
  size_t l4_ = 0;       // start of the TCP header
  size_t hdr_len_ = 0;  // IP and TCP headers
  size_t mss_ = 0;      // payload bytes per segment
  // Header sums that are the same for every segment, with the fields that
  // differ (IP length, ID and checksum; TCP sequence number, flags and
  // checksum) left out; the pseudo-header without its length.
  uint64_t ip_sum_ = 0;
  uint64_t tcp_sum_ = 0;
  uint64_t pseudo_sum_ = 0;
};

// Joins consecutive in-order TCP segments of one flow, as they come from a
// member, into one large packet that the kernel takes as a single GSO write
// (one trip through its stack instead of one per segment). Only segments
// with the same headers apart from length, ID, sequence number and checksums,
// and no flags but ACK (PSH on the last) are joined; every segment but the
// last carries the first one's payload size. Their TCP checksums are not
// checked (the tunnel authenticates what a member sends); the kernel computes
// the joined packet's.
class Coalescer {
 public:
  // The largest joined packet.
  static constexpr size_t kMaxJoined = 65535;
  // The joined packet is built in `buf` (at most kMaxJoined bytes are used).
  explicit Coalescer(std::span<uint8_t> buf) : buf_(buf) {}

  // Starts a packet with `pkt`; false when pkt cannot start one (the caller
  // then writes it as it is). Only its headers are copied now: `pkt` must
  // stay valid until the next Append or Finish, which take its payload (a
  // segment that nothing joins is never copied).
  bool Start(std::span<const uint8_t> pkt);
  // Adds the next packet of the batch when it continues the flow in order;
  // false leaves it out and ends the run.
  bool Append(std::span<const uint8_t> pkt);
  size_t segments() const { return segments_; }
  // Whether the run may take a further segment: its latest was full sized,
  // without PSH, and there is room for one more.
  bool open() const { return going() && len_ + mss_ <= std::min(buf_.size(), kMaxJoined); }
  // The joined packet and its header (GSO TCP, checksum left to the kernel).
  std::span<const uint8_t> Finish(virtio_net_hdr& hdr);

 private:
  // A run is going on while its latest segment was full sized, without PSH.
  bool going() const { return segments_ > 0 && !ended_ && last_ == mss_; }
  // Copies the first segment's payload behind the headers, once a second
  // joins or the packet is finished.
  void TakeFirst();

  std::span<uint8_t> buf_;
  size_t len_ = 0;
  size_t segments_ = 0;
  bool v4_ = false;
  size_t l4_ = 0;
  size_t hdr_len_ = 0;
  size_t mss_ = 0;   // payload of the first segment
  size_t last_ = 0;  // payload of the latest segment
  uint32_t next_seq_ = 0;
  bool ended_ = false;              // the latest segment had PSH or was short
  std::span<const uint8_t> first_;  // the first segment until TakeFirst
};

}  // namespace divi::platform::linuxtun
