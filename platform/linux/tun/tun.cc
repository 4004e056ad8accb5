#include "platform/linux/tun/tun.h"

// glibc's net/if.h before any linux/ header that pulls in linux/if.h.
#include <net/if.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/linux/tun/netlink.h"
#include "platform/linux/tun/offload.h"

namespace divi::platform {
namespace {

using core::device::BatchResult;
using core::device::Event;
using core::device::EventHandler;
using core::util::Addr;
using core::util::Prefix;
using linuxtun::ErrnoError;
using linuxtun::NetlinkSocket;

constexpr int kDefaultMTU = 1420;
// Every request this device sends is a header and a few attributes.
constexpr size_t kRequestSize = 512;
// Room for the largest packet the kernel can hand over: what does not fit in
// the caller's buffer lands here and is cut off, and with offload every
// packet is read here first.
constexpr size_t kMaxPacket = 65536;
// Packets one Read may take.
constexpr size_t kReadBatch = 64;

Error ClosedError() { return Error("device is closed", EBADF); }

int Family(const Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// "dst: <dst>, addr: <next hop>: <system text>"
Error RouteError(const Error& err, const Prefix& dst, const Addr& hop) {
  return err.Wrap(fmt::format("dst: {}, addr: {}", dst.ToString(), hop.ToString()));
}

Addr AddrFromAttr(const nlattr* attr, int family) {
  size_t len = mnl_attr_get_payload_len(attr);
  auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
  if (family == AF_INET && len == 4) return Addr::From4(std::span<const uint8_t, 4>(p, 4));
  if (family == AF_INET6 && len == 16) return Addr::From16(std::span<const uint8_t, 16>(p, 16));
  return {};
}

// A route of the main table as the kernel lists it.
struct RouteRow {
  Prefix dst;
  Addr gateway;
  Addr prefsrc;
  int oif = 0;
  rtmsg head{};
  std::optional<uint32_t> priority;
};

class LinuxTUN final : public core::device::Device {
 public:
  LinuxTUN(int fd, int wake, int ifindex, bool vnet, bool gso, std::unique_ptr<NetlinkSocket> nl,
           std::unique_ptr<NetlinkSocket> events)
      : fd_(fd),
        wake_(wake),
        ifindex_(ifindex),
        nl_(std::move(nl)),
        events_nl_(std::move(events)),
        vnet_(vnet),
        scratch_(kMaxPacket),
        gso_(gso),
        joined_(gso ? kMaxPacket : 0),
        coalescer_(joined_) {
    // The state to compare notifications with is read here, not on the
    // thread: a thread that starts late would otherwise take an Up made in
    // the meantime as its starting point and never report it.
    std::optional<LinkInfo> first = QueryLink();
    event_thread_ = std::thread([this, first] { WatchEvents(first); });
  }
  ~LinuxTUN() override { (void)Close(); }

  Status AddAddress(const Prefix& prefix) override {
    if (!prefix.IsValid()) return Error("invalid prefix", EINVAL);
    alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWADDR;
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = Family(prefix.addr());
    ifa->ifa_prefixlen = prefix.bits();
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = ifindex_;
    // addr() is a copy: keep it alive while its bytes are used.
    const Addr addr = prefix.addr();
    auto bytes = addr.Bytes();
    // A point-to-point link treats a differing IFA_ADDRESS as the peer; the
    // same address on both makes an ordinary subnet address.
    mnl_attr_put(nlh, IFA_LOCAL, bytes.size(), bytes.data());
    mnl_attr_put(nlh, IFA_ADDRESS, bytes.size(), bytes.data());
    if (prefix.addr().Is6()) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    if (Status s = nl_->Transact(nlh); !s.ok()) return s;
    local_ = prefix;
    addrs_.push_back(prefix);
    return {};
  }

  Status AddRoute(const Prefix& dst, uint32_t metric) override {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    if (!local_) return Error(std::string(core::device::kLocalNotValid));
    Addr hop = local_->addr();
    Status s = SendRoute(dst, metric, /*gateway=*/true);
    // Linux refuses a local address as an IPv6 gateway (and may for IPv4);
    // a route through the device with the local address as source carries
    // the same traffic into the interface.
    if (!s.ok() && s.error().code() == EINVAL && Family(dst.addr()) == Family(hop))
      s = SendRoute(dst, metric, /*gateway=*/false);
    if (!s.ok()) return RouteError(s.error(), dst, hop);
    return {};
  }

  std::vector<Prefix> Addresses() const override {
    std::lock_guard lock(mu_);
    return addrs_;
  }

  // Packets taken per Read: one wake-up of the reader drains what the
  // kernel queued meanwhile, up to this many.
  size_t BatchSize() const override { return kReadBatch; }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    if (event_thread_.joinable()) {
      if (event_thread_.get_id() == std::this_thread::get_id())
        event_thread_.detach();
      else
        event_thread_.join();
    }
    // Wait for a Read or Write still inside the descriptor; the wake-up
    // above ends a blocked Read.
    std::unique_lock io(io_mu_);
    std::lock_guard lock(mu_);
    int err = 0;
    // Closing the last descriptor of a non-persistent TUN removes the
    // interface together with its addresses and routes.
    if (fd_ >= 0 && close(fd_) != 0) err = errno;
    fd_ = -1;
    if (wake_ >= 0) close(wake_);
    wake_ = -1;
    nl_.reset();
    events_nl_.reset();
    if (err) return ErrnoError(err);
    return {};
  }

  Status DelRoute(const Prefix& dst) override {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    if (!local_) return Error(std::string(core::device::kLocalNotValid));
    std::optional<RouteRow> found;
    for (int family : {AF_INET, AF_INET6}) {
      alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
      nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
      nlh->nlmsg_type = RTM_GETROUTE;
      nlh->nlmsg_flags = NLM_F_DUMP;
      auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
      rtm->rtm_family = family;
      Status s = nl_->Transact(nlh, [&](const nlmsghdr* m) {
        if (found) return;
        std::optional<RouteRow> row = ParseRoute(m);
        if (row && row->oif == ifindex_ && row->dst == dst) found = row;
      });
      if (!s.ok()) return s;
      if (found) break;
    }
    if (!found) return {};
    Addr hop = found->gateway.IsValid() ? found->gateway : local_->addr();
    alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_DELROUTE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    *rtm = found->head;
    rtm->rtm_flags = 0;
    const Addr dst_addr = found->dst.addr();
    auto bytes = dst_addr.Bytes();
    if (found->dst.bits() > 0) mnl_attr_put(nlh, RTA_DST, bytes.size(), bytes.data());
    mnl_attr_put_u32(nlh, RTA_OIF, ifindex_);
    if (found->gateway.IsValid()) {
      auto gw = found->gateway.Bytes();
      mnl_attr_put(nlh, RTA_GATEWAY, gw.size(), gw.data());
    }
    if (found->priority) mnl_attr_put_u32(nlh, RTA_PRIORITY, *found->priority);
    if (Status s = nl_->Transact(nlh); !s.ok()) return RouteError(s.error(), dst, hop);
    return {};
  }

  Status Down() override { return SetFlags(0); }
  Status Up() override { return SetFlags(IFF_UP); }
  bool State() const override { return !closed_; }

  void Events(EventHandler handler) override {
    std::lock_guard lock(handler_mu_);
    handler_ = std::move(handler);
    // A new receiver learns where the link stands now.
    if (handler_ && !closed_) {
      std::optional<LinkInfo> info = QueryLink();
      if (info) handler_(info->running ? Event::kUp : Event::kDown);
    }
  }

  int File() const override {
    std::shared_lock io(io_mu_);
    return fd_;
  }

  Result<int> MTU() const override {
    std::optional<LinkInfo> info = QueryLink();
    if (!info) return closed_ ? ClosedError() : Error("cannot read the interface MTU");
    return static_cast<int>(info->mtu);
  }

  Result<std::string> Name() const override {
    std::shared_lock io(io_mu_);
    if (closed_) return ClosedError();
    ifreq ifr{};
    if (ioctl(fd_, TUNGETIFF, &ifr) != 0) return ErrnoError(errno);
    return std::string(ifr.ifr_name);
  }

  BatchResult Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                   size_t offset) override {
    return ReadBatch(bufs, sizes, offset, /*wait=*/true);
  }

  BatchResult ReadNow(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                      size_t offset) override {
    return ReadBatch(bufs, sizes, offset, /*wait=*/false);
  }

  BatchResult ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                        bool wait) {
    if (bufs.empty()) return {};
    if (sizes.empty()) return {0, Error("no room for packet sizes", EINVAL)};
    if (offset >= bufs[0].size()) return {0, Error("offset leaves no room for a packet", EINVAL)};
    std::shared_lock io(io_mu_);
    if (closed_) return {0, ClosedError()};
    const size_t want = std::min({bufs.size(), sizes.size(), kReadBatch});
    size_t count = 0;
    if (vnet_) count = TakeSegments(bufs, sizes, offset, want);
    while (count < want) {
      if (offset >= bufs[count].size()) break;
      ssize_t n;
      if (vnet_) {
        // Header and packet into the scratch space; the packet's segments
        // then go to the caller's buffers (those that do not fit wait for
        // the next Read).
        linuxtun::virtio_net_hdr hdr{};
        iovec iov[2] = {{&hdr, sizeof hdr}, {scratch_.data(), scratch_.size()}};
        n = readv(fd_, iov, 2);
        if (n >= static_cast<ssize_t>(sizeof hdr)) {
          std::span<uint8_t> pkt(scratch_.data(), static_cast<size_t>(n) - sizeof hdr);
          next_segment_ = 0;
          // What the kernel hands over is well formed; anything else is dropped.
          if (!segmenter_.Reset(hdr, pkt).ok()) continue;
          count = TakeSegments(bufs, sizes, offset, want, count);
          continue;
        }
        if (n >= 0) continue;
      } else {
        // The scratch space takes what does not fit, so a long packet is cut
        // instead of staying in the queue.
        iovec iov[2] = {{bufs[count].data() + offset, bufs[count].size() - offset},
                        {scratch_.data(), scratch_.size()}};
        n = readv(fd_, iov, 2);
        if (n >= 0) {
          sizes[count++] = std::min(static_cast<size_t>(n), iov[0].iov_len);
          continue;
        }
      }
      if (errno == EINTR) continue;
      if (count > 0) break;  // EAGAIN or an error after some packets: hand those over first
      if (errno != EAGAIN) return {0, ErrnoError(errno)};
      if (!wait) break;
      if (Status s = Wait(POLLIN); !s.ok()) return {0, s};
    }
    return {count, {}};
  }

  BatchResult Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) override {
    std::shared_lock io(io_mu_);
    if (closed_) return {0, ClosedError()};
    size_t count = 0;
    while (count < bufs.size() || held_) {
      if (!held_) {
        if (offset > bufs[count].size()) return {count, Error("offset beyond the packet buffer", EINVAL)};
        std::span<const uint8_t> pkt = bufs[count].subspan(offset);
        if (!gso_ || !coalescer_.Start(pkt)) {
          // Packets go in whole with complete checksums: an all-zero header.
          if (Status s = WriteOne(linuxtun::virtio_net_hdr{}, pkt); !s.ok()) return {count, s};
          ++count;
          continue;
        }
      }
      // Segments of one TCP flow that follow each other go in as one packet;
      // a run kept back by the previous Write goes on with this one.
      const size_t first = count;
      if (!held_) ++count;
      while (count < bufs.size() && offset <= bufs[count].size() &&
             coalescer_.Append(bufs[count].subspan(offset)))
        ++count;
      held_ = false;
      // A run of several segments that ended with the batch, on a full
      // segment without PSH, is most likely cut off from its rest, which
      // comes with the next batch: it waits for that, or for Flush.
      if (count == bufs.size() && gso_proven_ && coalescer_.segments() > 1 && coalescer_.open()) {
        held_ = true;
        break;
      }
      if (coalescer_.segments() == 1) {
        // Nothing joined (never a held run): the packet goes in as it is.
        if (Status s = WriteOne(linuxtun::virtio_net_hdr{}, bufs[first].subspan(offset)); !s.ok())
          return {first, s};
        continue;
      }
      Status s = WriteJoined();
      if (s.ok()) {
        gso_proven_ = true;
        continue;
      }
      if (s.error().code() != EINVAL || gso_proven_) return {first, s};
      gso_ = false;  // the kernel refuses GSO writes: packets one by one from now on
      count = first;
    }
    return {count, {}};
  }

  bool Holding() const override { return held_; }

  Status Flush() override {
    std::shared_lock io(io_mu_);
    if (closed_) return ClosedError();
    if (!held_) return {};
    held_ = false;
    return WriteJoined();
  }

 private:
  // Writes the coalescer's run as one packet.
  Status WriteJoined() {
    linuxtun::virtio_net_hdr hdr{};
    std::span<const uint8_t> big = coalescer_.Finish(hdr);
    return WriteOne(hdr, big);
  }

  Status WriteOne(const linuxtun::virtio_net_hdr& hdr, std::span<const uint8_t> pkt) {
    iovec iov[2] = {{const_cast<linuxtun::virtio_net_hdr*>(&hdr), sizeof hdr},
                    {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
    for (;;) {
      ssize_t n = vnet_ ? writev(fd_, iov, 2) : write(fd_, pkt.data(), pkt.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return ErrnoError(errno);
      if (Status s = Wait(POLLOUT); !s.ok()) return s;
    }
  }

  // Moves segments of the packet in the scratch space, from the next one not
  // yet handed over, into bufs[count..want); returns the new count.
  size_t TakeSegments(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset,
                      size_t want, size_t count = 0) {
    while (next_segment_ < segmenter_.count() && count < want && offset < bufs[count].size()) {
      size_t n = segmenter_.Write(next_segment_++, bufs[count].subspan(offset));
      // A segment larger than the caller's buffer is lost with the rest of
      // its packet.
      if (n == 0) {
        next_segment_ = segmenter_.count();
        break;
      }
      sizes[count++] = n;
    }
    return count;
  }

  struct LinkInfo {
    bool running = false;
    uint32_t mtu = 0;
  };

  // Waits until the device is ready for `events` or is closed.
  Status Wait(short events) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return ErrnoError(errno);
      if (fds[1].revents) return ClosedError();
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error("device is gone", EIO);
      return {};
    }
  }

  Status SetFlags(unsigned flags) {
    alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex_;
    ifi->ifi_flags = flags;
    ifi->ifi_change = IFF_UP;
    std::lock_guard lock(mu_);
    if (closed_) return ClosedError();
    return nl_->Transact(nlh);
  }

  // Called with mu_ held.
  Status SendRoute(const Prefix& dst, uint32_t metric, bool gateway) {
    if (!dst.IsValid()) return Error("invalid prefix", EINVAL);
    alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_NEWROUTE;
    // Replace: adding a route that is already there succeeds.
    nlh->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = Family(dst.addr());
    rtm->rtm_dst_len = dst.bits();
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_BOOT;
    rtm->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    const Addr dst_addr = dst.addr();
    auto bytes = dst_addr.Bytes();
    if (dst.bits() > 0) mnl_attr_put(nlh, RTA_DST, bytes.size(), bytes.data());
    mnl_attr_put_u32(nlh, RTA_OIF, ifindex_);
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
    const Addr local_addr = local_->addr();
    auto local = local_addr.Bytes();
    mnl_attr_put(nlh, gateway ? RTA_GATEWAY : RTA_PREFSRC, local.size(), local.data());
    return nl_->Transact(nlh);
  }

  static std::optional<RouteRow> ParseRoute(const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
    auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (rtm->rtm_table != RT_TABLE_MAIN || (rtm->rtm_flags & RTM_F_CLONED)) return std::nullopt;
    RouteRow row;
    row.head = *rtm;
    Addr dst = rtm->rtm_family == AF_INET ? Addr::From4(std::array<uint8_t, 4>{})
                                          : Addr::From16(std::array<uint8_t, 16>{});
    struct Ctx {
      RouteRow* row;
      Addr* dst;
      int family;
    } ctx{&row, &dst, rtm->rtm_family};
    mnl_attr_parse(
        m, sizeof(rtmsg),
        [](const nlattr* attr, void* data) {
          auto* c = static_cast<Ctx*>(data);
          switch (mnl_attr_get_type(attr)) {
            case RTA_DST:
              *c->dst = AddrFromAttr(attr, c->family);
              break;
            case RTA_GATEWAY:
              c->row->gateway = AddrFromAttr(attr, c->family);
              break;
            case RTA_PREFSRC:
              c->row->prefsrc = AddrFromAttr(attr, c->family);
              break;
            case RTA_OIF:
              if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) c->row->oif = mnl_attr_get_u32(attr);
              break;
            case RTA_PRIORITY:
              if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) c->row->priority = mnl_attr_get_u32(attr);
              break;
          }
          return MNL_CB_OK;
        },
        &ctx);
    if (!dst.IsValid()) return std::nullopt;
    row.dst = Prefix(dst, rtm->rtm_dst_len);
    return row;
  }

  static std::optional<LinkInfo> ParseLink(const nlmsghdr* m, int ifindex) {
    if (m->nlmsg_type != RTM_NEWLINK) return std::nullopt;
    auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
    if (ifi->ifi_index != ifindex) return std::nullopt;
    LinkInfo info;
    // A TUN device is running while it is up and its descriptor is open.
    info.running = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
    mnl_attr_parse(
        m, sizeof(ifinfomsg),
        [](const nlattr* attr, void* data) {
          if (mnl_attr_get_type(attr) == IFLA_MTU && mnl_attr_validate(attr, MNL_TYPE_U32) >= 0)
            static_cast<LinkInfo*>(data)->mtu = mnl_attr_get_u32(attr);
          return MNL_CB_OK;
        },
        &info);
    return info;
  }

  std::optional<LinkInfo> QueryLink() const {
    std::lock_guard lock(mu_);
    if (closed_ || !nl_) return std::nullopt;
    alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = RTM_GETLINK;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = ifindex_;
    std::optional<LinkInfo> info;
    Status s = nl_->Transact(nlh, [&](const nlmsghdr* m) {
      if (auto i = ParseLink(m, ifindex_)) info = i;
    });
    if (!s.ok()) return std::nullopt;
    return info;
  }

  void Emit(Event e) {
    std::lock_guard lock(handler_mu_);
    if (handler_) handler_(e);
  }

  // The device's own thread: turns link notifications into events.
  void WatchEvents(std::optional<LinkInfo> last) {
    pollfd fds[2] = {{events_nl_->fd(), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!closed_) {
      int r = poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || fds[1].revents) return;
      std::optional<LinkInfo> now;
      Status s = events_nl_->Drain([&](const nlmsghdr* m) {
        if (auto i = ParseLink(m, ifindex_)) now = i;
      });
      if (!s.ok()) now = QueryLink();  // notifications were lost: read the state
      if (!now) continue;
      if (!last || last->running != now->running) Emit(now->running ? Event::kUp : Event::kDown);
      if (last && last->mtu != now->mtu) Emit(Event::kMTUUpdate);
      last = now;
    }
  }

  int fd_;
  int wake_;
  int ifindex_;
  std::unique_ptr<NetlinkSocket> nl_;
  std::unique_ptr<NetlinkSocket> events_nl_;
  bool vnet_;                      // packets carry a virtio_net_hdr (offload)
  std::vector<uint8_t> scratch_;   // the reader's overflow space, or with vnet_ its packet
  linuxtun::Segmenter segmenter_;  // the packet in scratch_ (vnet_)
  size_t next_segment_ = 0;        // its first segment not yet read
  bool gso_;                       // TCP segments of a Write may be joined (offload accepted)
  std::vector<uint8_t> joined_;    // the writer's joined packet
  linuxtun::Coalescer coalescer_;
  bool held_ = false;        // coalescer_ holds a run not yet written (writer)
  bool gso_proven_ = false;  // a joined packet went in: GSO writes work

  mutable std::mutex mu_;  // local_, addrs_, the netlink request socket
  std::optional<Prefix> local_;
  std::vector<Prefix> addrs_;

  mutable std::shared_mutex io_mu_;  // held shared by Read/Write, exclusively by Close
  std::atomic<bool> closed_{false};

  std::mutex handler_mu_;
  EventHandler handler_;
  std::thread event_thread_;
};

}  // namespace

Result<std::unique_ptr<core::device::Device>> CreateLinuxTUN(std::string_view name, int mtu,
                                                             LinuxTUNOptions options) {
  if (name.size() >= IFNAMSIZ) return Error(fmt::format("interface name too long: {}", name), EINVAL);
  if (mtu <= 0) mtu = kDefaultMTU;
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ErrnoError(errno).Wrap("open /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (options.offload ? IFF_VNET_HDR : 0);
  std::copy(name.begin(), name.end(), ifr.ifr_name);
  int rc = ioctl(fd, TUNSETIFF, &ifr);
  bool vnet = options.offload;
  if (rc != 0 && vnet && errno == EINVAL) {
    // A kernel without virtio headers on TUN: plain packets.
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    rc = ioctl(fd, TUNSETIFF, &ifr);
    vnet = false;
  }
  if (rc != 0) {
    Error err = ErrnoError(errno).Wrap(fmt::format("create TUN {}", name));
    close(fd);
    return err;
  }
  auto fail = [&](Error err) {
    close(fd);
    return err;
  };
  // Checksums and TCP segmentation left to us: the kernel hands over TCP
  // packets of up to 64 KiB. Where it refuses, packets stay MTU-sized and
  // carry an empty header.
  const bool gso = vnet && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0;
  int ifindex = static_cast<int>(if_nametoindex(ifr.ifr_name));
  if (ifindex == 0) return fail(ErrnoError(errno).Wrap("interface index"));
  auto nl = NetlinkSocket::Open();
  if (!nl.ok()) return fail(nl.error());
  auto events = NetlinkSocket::Open(RTMGRP_LINK);
  if (!events.ok()) return fail(events.error());

  alignas(nlmsghdr) std::array<char, kRequestSize> buf{};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = RTM_NEWLINK;
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  if (Status s = (*nl)->Transact(nlh); !s.ok()) return fail(s.error().Wrap("set MTU"));

  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(ErrnoError(errno).Wrap("eventfd"));
  return std::unique_ptr<core::device::Device>(
      new LinuxTUN(fd, wake, ifindex, vnet, gso, std::move(*nl), std::move(*events)));
}

}  // namespace divi::platform
