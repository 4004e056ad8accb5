/*
 * Runs a VPN node on a libp2p host. Packets read from a TUN device are parsed, matched by
 * destination to a member's session, and queued for that session's streams; packets arriving from
 * members are checked against the sender's allowed sources and written back to the device. A
 * single-threaded io_context (the host executor) owns the route table, the sessions and the
 * connection counts. Calls from other threads reach that state through OnHost or Await, which
 * block until the host thread has run them. New runs Init; Start, Run and Close follow in that
 * order, and Start and Close each run only once.
 */
#include "core/daemon/daemon.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "core/daemon/host_builder.h"
#include "core/daemon/provider.h"
#include "core/daemon/route_table.h"
#include "core/device/device.h"
#include "core/mlog/logger.h"
#include "core/pkgs/util/ip.h"
#include "core/protocol/packet.h"
#include "core/protocol/peer.h"
#include "libp2p/kad/dht.h"
#include "libp2p/kad/discovery.h"
#include "libp2p/protocols/mdns.h"
#include "libp2p/protocols/ping.h"

namespace divi::core::daemon {

using libp2p::awaitable;
using protocol::Payload;

namespace {

// Capacity given to both packet queues between the device and the members; once a queue holds this
// many payloads, Push fails and the caller drops the packet.
constexpr size_t kChanSize = 2000;

// Formats a list for logging as space-separated items in brackets, for example {"a", "b"} gives
// "[a b]". An empty list gives "[]".
std::string JoinProtocols(const std::vector<std::string>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) out += (i ? " " : "") + ps[i];
  return out + "]";
}

// Same bracketed form for addresses, using each Multiaddr's text form.
std::string AddrsText(const std::vector<libp2p::Multiaddr>& addrs) {
  std::string out = "[";
  for (size_t i = 0; i < addrs.size(); ++i) out += (i ? " " : "") + addrs[i].ToString();
  return out + "]";
}

// Prints each byte as a decimal number, so {69, 0} gives "[69 0]". Used to log packets that fail
// to parse.
std::string Bytes(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) out += (i ? " " : "") + std::to_string(b[i]);
  return out + "]";
}

// The provider calls block; these run them on the blocking pool. Arguments
// are taken by value so that they live in the coroutine frame.
awaitable<std::optional<Result<std::optional<libp2p::AddrInfo>>>> BlockingGet(const ProviderClient* p,
                                                                              std::string id) {
  // The Result from Get is wrapped in an engaged optional. FindPeer treats a disengaged one as a
  // cancelled lookup.
  co_return p->Get(id);
}
// Runs the provider's Add on the blocking pool and hands its Status back unchanged.
awaitable<Status> BlockingAdd(const ProviderClient* p, libp2p::AddrInfo me) { co_return p->Add(me); }

// Counts of open connections to one peer, split into relayed and direct. OnConnected and
// OnDisconnected keep the counts, and IsDirect and IsRelay read them.
struct Stat {
  int32_t direct = 0;
  int32_t relay = 0;
};

// Memory for the wake-ups the device threads post to the host's executor.
// asio caches handler memory only on threads it runs, so every post from a
// device thread would allocate; at most one wake-up of each kind is in
// flight, and these slots take them.
class WakeSlots {
 public:
  // A free slot is claimed with an atomic exchange, so two threads never get the same one. A
  // request above 256 bytes, or one made while all four slots are busy, falls back to the heap.
  // For example, a 300-byte request always uses operator new.
  void* Get(size_t n) {
    if (n <= kSize) {
      for (Slot& s : slots_) {
        if (!s.used.exchange(true, std::memory_order_acquire)) return s.mem;
      }
    }
    return ::operator new(n);
  }
  // A slot is recognised by its address; any other pointer came from the heap. The release store
  // pairs with the acquire exchange in Get, so the next user of the slot sees the memory as it was
  // left.
  void Put(void* p) {
    for (Slot& s : slots_) {
      if (p == s.mem) {
        s.used.store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(p);
  }

 private:
  // Bytes per slot, aligned for any type.
  static constexpr size_t kSize = 256;
  struct Slot {
    alignas(std::max_align_t) unsigned char mem[kSize];
    std::atomic<bool> used{false};
  };
  // Four slots, each holding one in-flight wake-up handler.
  std::array<Slot, 4> slots_;
};

// Minimal allocator that sends asio's handler memory through WakeSlots. Rebinding copies only the
// slots pointer, and two allocators compare equal when they share slots, so memory taken through
// one can be returned through another.
template <class T>
struct WakeAllocator {
  using value_type = T;
  WakeSlots* slots;
  explicit WakeAllocator(WakeSlots* s) : slots(s) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& o) : slots(o.slots) {}
  T* allocate(size_t n) { return static_cast<T*>(slots->Get(n * sizeof(T))); }
  void deallocate(T* p, size_t) { slots->Put(p); }
  template <class U>
  bool operator==(const WakeAllocator<U>& o) const {
    return slots == o.slots;
  }
};

class DaemonImpl;

// Forwards the host's connection notifications to the engine.
class Notifiee : public libp2p::Notifiee {
 public:
  explicit Notifiee(DaemonImpl* d) : d_(d) {}
  void Connected(libp2p::Host&, const std::shared_ptr<libp2p::MuxedConnection>& c) override;
  void Disconnected(libp2p::Host&, const std::shared_ptr<libp2p::MuxedConnection>& c) override;
  void Listen(libp2p::Host&, const libp2p::Multiaddr& a) override;
  void ListenClose(libp2p::Host&, const libp2p::Multiaddr& a) override;

 private:
  // Plain pointer back to the daemon. The daemon holds this object through notifiee_, and the host
  // delivers its callbacks on the host executor, where OnConnected and OnDisconnected may touch
  // stat_.
  DaemonImpl* d_;
};

// Implements the public Daemon API, which is called from any thread, and the protocol::Engine that
// sessions use on the host executor.
class DaemonImpl final : public Daemon, public protocol::Engine {
 public:
  // Members are built in declaration order, so io_ exists before work_, whose guard keeps
  // io_.run() from returning while it has no work, until Close resets the guard.
  explicit DaemonImpl(std::unique_ptr<config::Config> cfg)
      : cfg_(std::move(cfg)),
        log_(mlog::New("core")),
        work_(io_.get_executor()),
        readFromDevChan_(kChanSize),
        writeToDevChan_(kChanSize),
        payloadPool_(protocol::MakePayload(), 8192),
        provider_(cfg_->ProviderServers, log_, &stop_),
        nodeWake_(io_.get_executor()),
        advertiseWake_(io_.get_executor()) {}

  // Close runs only once through closeOnce_, so an earlier explicit Close makes this call return
  // at once.
  ~DaemonImpl() override { (void)Close(); }

  Status Init();

  // ---- Daemon ----
  void AddPeerRoutes(const std::string& id, const std::vector<util::Prefix>& addrs,
                     const RouteMap& routes) override;
  Status Close() override;
  void DeletePeerRoutes(const std::string& id) override;
  device::Device& Device() override { return *dev_; }
  libp2p::Host& Host() override { return *host_; }
  std::string LocalID() const override { return host_->id().ToString(); }
  std::vector<config::Peer> PeerRoutes() const override {
    // Copies the member list under members_ so a caller on any thread gets a consistent snapshot
    // while updatePeer or DeletePeerRoutes edit it on the host.
    std::lock_guard lock(members_);
    return cfg_->Peers;
  }
  Result<std::string> PeerState(const std::string& id) override;
  Result<std::chrono::nanoseconds> Ping(const std::string& id, std::chrono::nanoseconds timeout) override;
  Status Run() override;
  void SetLogConfig(const std::vector<mlog::CoreConfig>& configs) override {
    mlog::CoreConfigs().Append(configs);
    mlog::InstallLibP2PSink();
  }
  void SetPeerRoutes(const std::string& id, const std::vector<util::Prefix>& addrs,
                     const RouteMap& routes) override;
  Status SetRelayList(const std::vector<std::string>& relays) override;
  Status Start() override;
  TrafficStats Traffic() const override {
    return {rx_.load(std::memory_order_relaxed), tx_.load(std::memory_order_relaxed)};
  }

  // ---- Engine ----
  libp2p::Host& host() override { return *host_; }
  const mlog::Logger& log() const override { return log_; }
  protocol::PayloadPool& payloads() override { return payloadPool_; }
  // Offset 0: these buffers are bare packets with no headroom in front of them.
  void ToDevice(std::span<const std::span<const uint8_t>> packets) override { WriteDevice(packets, 0); }
  bool AcceptSource(protocol::Peer& from, const util::Addr& src, const util::Addr& dst) override;
  awaitable<Result<std::optional<libp2p::AddrInfo>>> FindPeer(const libp2p::PeerId& id) override;
  // True only when every open connection to the peer is relayed. A peer with no entry in stat_ is
  // not a relay.
  bool IsRelay(const libp2p::PeerId& id) override {
    auto it = stat_.find(id.ToString());
    return it != stat_.end() && it->second.relay > 0 && it->second.direct == 0;
  }
  // Sessions' tasks go onto the host, so Close cancels and awaits them through host_->Close().
  void Spawn(awaitable<void> task) override { host_->Spawn(std::move(task)); }
  bool closing() const override { return closing_.load(std::memory_order_relaxed); }

  // ---- notifications (host executor) ----
  void OnConnected(const libp2p::MuxedConnection& c);
  void OnDisconnected(const libp2p::MuxedConnection& c);

 private:
  // True when at least one direct connection to the peer is open.
  bool IsDirect(const std::string& id) {
    auto it = stat_.find(id);
    return it != stat_.end() && it->second.direct > 0;
  }
  // Runs fn on the host executor and waits for it.
  template <typename F>
  auto OnHost(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    // The task lives on the caller's stack, and the lambda captures it by reference; this works
    // because fut.get() blocks until the task has run. Calling this from the host thread itself
    // would wait forever, since the posted task could never run. Exceptions thrown by fn come back
    // through the future.
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto fut = task.get_future();
    asio::post(io_, [&task] { task(); });
    return fut.get();
  }
  template <typename T>
  T Await(awaitable<T> op) {
    // Runs the coroutine on io_ and blocks the calling thread for its result. As with OnHost, it
    // must not be called from the host thread.
    return asio::co_spawn(io_, std::move(op), asio::use_future).get();
  }

  Status initDevice();
  void setRoutes();
  void updatePeer(const std::string& id, const std::vector<util::Prefix>& addrs, const RouteMap& routes,
                  const std::function<void(config::Peer&)>& change);
  awaitable<void> connectBootstraps(int n);
  awaitable<void> vpnHandler(std::shared_ptr<libp2p::Stream> s);
  std::shared_ptr<protocol::Peer> SessionFor(const libp2p::PeerId& id);
  Result<std::shared_ptr<protocol::Peer>> addPeerByDst(const util::Addr& dst);
  awaitable<void> routineWriteToNode();
  awaitable<void> routineBackground();
  awaitable<bool> advertise();
  // A device read: a pool payload per slot, taken as the slots are used.
  struct DeviceRead {
    // A null entry in held marks a slot that needs a fresh payload. TakeRead nulls an entry when
    // its payload passes to a queue, and leaves it in place when the packet is dropped, so that
    // payload is reused.
    explicit DeviceRead(size_t n) : held(n, nullptr), bufs(n), sizes(n) {}
    std::vector<Payload*> held;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<size_t> sizes;
  };
  void PrepareRead(DeviceRead& r);
  // Queues the packets of a read for their members (or for the device, when
  // they are for this node); true when a member's packet was queued.
  bool TakeRead(DeviceRead& r, size_t count);
  // Whether a read's status ends the reader (some errors only drop packets).
  bool ReadEnded(const Status& st);
  // The device is read on its own thread where it can only be read blocking;
  // where its descriptor can be polled, by the host thread, so a packet is
  // routed, framed and encrypted on the CPU that read it.
  void routineReadFromTUN();
#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  awaitable<void> routineReadFromTUNOnHost();
  // Wraps the device's descriptor only for readiness waits. Close releases the descriptor rather
  // than closing it.
  std::unique_ptr<asio::posix::stream_descriptor> tunReady_;  // host executor; never owns the descriptor
#endif
  // Packets for the device are written on the host executor, by the thread
  // that decrypted them while they are still in its cache: the first packet
  // queued after a write posts the next one, which takes everything queued
  // by then (the rest of the messages the stream readers had buffered).
  void ScheduleDeviceWrite() {
    // The relaxed load skips the atomic read-modify-write while a write is already pending. The
    // exchange makes sure only one WriteToTUN is posted at a time, which keeps it within the
    // WakeSlots budget.
    if (!devFlushPending_.load(std::memory_order_relaxed) && !devFlushPending_.exchange(true)) {
      asio::post(io_, asio::bind_allocator(WakeAllocator<void>(&wakeSlots_), [this] { WriteToTUN(); }));
    }
  }
  void WriteToTUN();
  // Writes each buffer from `offset` as one packet, a device batch at a time;
  // the rest of a batch the device fails on is dropped. Host executor.
  void WriteDevice(std::span<const std::span<const uint8_t>> bufs, size_t offset);
  // Hands the raw payload back to the pool's ownership.
  void Release(Payload* p) { payloadPool_.Put(std::unique_ptr<Payload>(p)); }
  void HandlePeerFound(const libp2p::AddrInfo& info);

  // Holds, among other things, the member list (Peers), which is edited only under members_.
  std::unique_ptr<config::Config> cfg_;
  mlog::Logger log_;
  WakeSlots wakeSlots_;  // outlives io_ and the operations it may still hold
  // Concurrency hint 1: only hostThread_ runs this context, which is what lets the route table and
  // sessions go without locks.
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread hostThread_;
  // Two threads for the provider's blocking HTTP calls, kept off the host executor.
  asio::thread_pool blocking_{2};

  std::unique_ptr<libp2p::Host> host_;
  // Objects built by BuildHost, kept alive as type-erased pointers. Close destroys them in reverse
  // order.
  std::vector<std::shared_ptr<void>> services_;
  std::unique_ptr<libp2p::MdnsService> mdns_;
  std::shared_ptr<Notifiee> notifiee_;
  std::unique_ptr<device::Device> dev_;
  // Shared with BuildHost's relay setup. SetRelayList replaces its contents.
  RelayList relays_;
  bool relaying_ = false;
  std::shared_ptr<libp2p::AutoRelay> autorelay_;
  std::shared_ptr<libp2p::nat::NatManager> nat_;
  std::unique_ptr<libp2p::kad::Dht> dht_;
  std::unique_ptr<libp2p::kad::RoutingDiscovery> discovery_;
  std::vector<libp2p::AddrInfo> bootstraps_;

  protocol::PacketQueue readFromDevChan_;
  protocol::PacketQueue writeToDevChan_;
  protocol::PayloadPool payloadPool_;
  ProviderClient provider_;

  // Route table: on the host executor only, except the member list, which
  // PeerRoutes copies from any thread.
  mutable std::mutex members_;
  // This node's own addresses. Device packets for these are written straight back to the device.
  std::unordered_set<util::Addr> local_;
  RouteIndex index_;
  // Caches a binding from an address to a member session. Filled by AcceptSource and addPeerByDst,
  // and checked again after each route rebuild.
  AddrCache addr_;
  SystemRoutes sys_;
  // One session per peer ID text, created lazily by SessionFor and cleared in Close.
  std::unordered_map<std::string, std::shared_ptr<protocol::Peer>> id_;
  // Connection counts per peer. setRoutes also adds an empty entry for each valid member.
  std::unordered_map<std::string, Stat> stat_;

  std::thread tunReader_;
  std::atomic<bool> devFlushPending_{false};
  std::vector<Payload*> devTaken_;  // host executor
  std::vector<std::span<const uint8_t>> devBufs_;
  // Set by the reader when it schedules a wake-up of routineWriteToNode, and cleared by that
  // routine when it finds the queue empty, so at most one wake-up is outstanding.
  std::atomic<bool> nodeWakePending_{false};
  libp2p::Notifier nodeWake_;
  libp2p::Notifier advertiseWake_;
  // Set by the address-change handler so routineBackground advertises again without waiting for
  // its timer.
  bool advertiseRequested_ = false;

  // tx_ counts bytes read from the device and queued for members; rx_ counts bytes written to the
  // device, including packets looped back locally.
  std::atomic<uint64_t> rx_{0}, tx_{0};
  // Passed to the provider client at construction; Close sets it.
  std::atomic<bool> stop_{false};
  std::atomic<bool> closing_{false};
  // Keeps at most one deferred device Flush posted. Read and written only on the host thread.
  bool devFlushPosted_ = false;  // host thread
  std::once_flag startOnce_, closeOnce_;
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  // Set by the signal handler or by Close; Run waits on doneCv_ until it becomes true.
  bool done_ = false;
  std::unique_ptr<asio::signal_set> signals_;
};

void Notifiee::Connected(libp2p::Host&, const std::shared_ptr<libp2p::MuxedConnection>& c) {
  d_->OnConnected(*c);
}
void Notifiee::Disconnected(libp2p::Host&, const std::shared_ptr<libp2p::MuxedConnection>& c) {
  d_->OnDisconnected(*c);
}
void Notifiee::Listen(libp2p::Host&, const libp2p::Multiaddr& a) {
  d_->log().Infof("start listen at {}", a.ToString());
}
void Notifiee::ListenClose(libp2p::Host&, const libp2p::Multiaddr& a) {
  d_->log().Infof("close listen at {}", a.ToString());
}

void DaemonImpl::OnConnected(const libp2p::MuxedConnection& c) {
  // operator[] creates the entry on the first connection. Each connection counts as either relayed
  // or direct.
  auto& s = stat_[c.remote_peer().ToString()];
  if (c.IsRelayed()) {
    s.relay++;
  } else {
    s.direct++;
  }
}

void DaemonImpl::OnDisconnected(const libp2p::MuxedConnection& c) {
  auto key = c.remote_peer().ToString();
  auto& s = stat_[key];
  if (c.IsRelayed()) {
    s.relay--;
  } else {
    s.direct--;
  }
  // The entry is erased once both counts reach zero, so a member's entry from setRoutes disappears
  // after its last connection closes, until the next rebuild adds it back.
  if (s.relay == 0 && s.direct == 0) stat_.erase(key);
}

Status DaemonImpl::Init() {
  mlog::CoreConfigs().Append(cfg_->LogConfigs);
  mlog::InstallLibP2PSink();

  // Init stops at the first failure; New then calls Close on the partly built daemon.
  auto key = cfg_->PrivateKey->PrivKey();
  if (!key) return key.error();
  auto parts = BuildHost(io_.get_executor(), *cfg_, *key, relays_, log_);
  if (!parts) return parts.error();
  host_ = std::move(parts->host);
  services_ = std::move(parts->services);
  relaying_ = parts->relaying;
  autorelay_ = std::move(parts->autorelay);
  nat_ = std::move(parts->nat);
  // From here the host thread runs io_, and every OnHost below depends on it. The payload pool
  // records this thread as its owner.
  hostThread_ = std::thread([this] {
    payloadPool_.SetOwner(std::this_thread::get_id());
    io_.run();
  });

  // Host setup runs on the host executor because the host's objects belong to it.
  auto st = OnHost([&]() -> Status {
    notifiee_ = std::make_shared<Notifiee>(this);
    host_->Notify(notifiee_);
    host_->SetStreamHandler(std::string(protocol::kVPNProtocol),
                            [this](std::shared_ptr<libp2p::Stream> s) { return vpnHandler(std::move(s)); });
    // Bootstrap entries that fail to parse are logged and skipped. The public list is used only
    // when none parsed, which includes a configured list whose entries all failed.
    for (const auto& text : cfg_->Bootstraps) {
      auto info = ParsePeerAddr(text);
      if (!info) {
        log_.Warnf("failed to parse bootstrap [{}]: {}", text, info.error());
        continue;
      }
      bootstraps_.push_back(std::move(*info));
    }
    if (bootstraps_.empty()) {
      for (const auto& text : config::PublicBootstrapPeers()) {
        if (auto info = ParsePeerAddr(text)) bootstraps_.push_back(std::move(*info));
      }
    }
    libp2p::kad::DhtOptions dopts;
    dopts.bootstrap_peers = bootstraps_;
    // The DHT gets the same bootstrap list, and RoutingDiscovery is built on top of it.
    dht_ = std::make_unique<libp2p::kad::Dht>(*host_, std::move(dopts));
    dht_->Start();
    discovery_ = std::make_unique<libp2p::kad::RoutingDiscovery>(*dht_);
    // When mDNS is enabled, a failure to start it fails Init. Each peer it finds is passed to
    // HandlePeerFound.
    if (cfg_->EnableMdns) {
      libp2p::MdnsOptions mo;
      mo.service_name = "_r2idezu._udp";
      mdns_ = std::make_unique<libp2p::MdnsService>(
          *host_, mo, [this](const libp2p::AddrInfo& i) { HandlePeerFound(i); });
      if (auto s = mdns_->Start(); !s) return s;
      log_.Debugf("mDNS service start ok");
    }
    return Status::Ok();
  });
  if (!st) return st;
  // The device comes up after the host, and routes are installed only after the device has its
  // address.
  if (auto s = initDevice(); !s) return s;
  OnHost([&] {
    std::lock_guard lock(members_);
    setRoutes();
  });
  for (const auto& [subsystem, level] : cfg_->LogLevel) {
    // The libp2p stack logs through one sink; per-subsystem levels are not
    // kept, so these settings have nothing to change.
    (void)subsystem;
    (void)level;
  }
  log_.Infof("local peer ID: {}", host_->id().ToString());
  log_.Infof("local protocols: {}", JoinProtocols(OnHost([&] { return host_->Protocols(); })));
  return Status::Ok();
}

// Creates the TUN device with the configured name and MTU, assigns the local address, records that
// address in local_ so TakeRead loops packets for it back to the device, and finally brings the
// device up.
Status DaemonImpl::initDevice() {
  auto dev = device::CreateTUN(cfg_->TUNName, cfg_->MTU);
  if (!dev) return dev.error();
  dev_ = std::move(*dev);
  if (auto st = dev_->AddAddress(cfg_->LocalAddr); !st) return st;
  OnHost([&] { local_.insert(cfg_->LocalAddr.addr()); });
  log_.Debugf("store local route: {}", cfg_->LocalAddr.addr().ToString());
  return dev_->Up();
}

// Member list lock held; host executor.
void DaemonImpl::setRoutes() {
  // Members whose ID does not parse as a PeerId are logged and left out of the index. Each valid
  // one gets a zero-count stat_ entry if it has none.
  auto valid = [&](const std::string& id) {
    auto pid = libp2p::PeerId::FromString(id);
    if (!pid) {
      log_.Debugf("failed to parse peer [{}]: {}", id, pid.error());
      return false;
    }
    stat_.try_emplace(id);  // AddPeer
    return true;
  };
  index_.Build(cfg_->Peers, valid);
  // System routes, per member in list order as the index was built.
  std::set<util::Prefix> wanted;
  // Invalid prefixes are skipped. Each valid prefix is masked, added to the wanted set and
  // installed on the device; a prefix repeated across members is added again each time it occurs.
  for (const auto& peer : cfg_->Peers) {
    if (!libp2p::PeerId::FromString(peer.ID)) continue;
    auto add = [&](const util::Prefix& p) {
      if (!p.IsValid()) return;
      util::Prefix m = p.Masked();
      wanted.insert(m);
      if (auto st = dev_->AddRoute(m, cfg_->Metric); st) {
        log_.Debugf("successfully add {}'s route: {}", peer.ID, p.ToString());
      } else {
        log_.Warnf("fail to add {}'s route {}: {}", peer.ID, p.ToString(), st.error());
      }
    };
    for (const auto& a : peer.Addrs) add(a);
    for (const auto& [p, _] : peer.Routes) add(p);
  }
  // Routes that Reconcile reports back are deleted from the device. A failed delete is only
  // logged.
  sys_.Reconcile(wanted, [&](const util::Prefix& p) {
    if (auto st = dev_->DelRoute(p); !st)
      log_.Warnf("failed to delete route {}: {}", p.ToString(), st.error());
  });
  // Cached address bindings are checked against the rebuilt index.
  addr_.Revalidate(index_);
}

void DaemonImpl::AddPeerRoutes(const std::string& id, const std::vector<util::Prefix>& addrs,
                               const RouteMap& routes) {
  // Merges into the existing entry: addresses are appended only if absent, and each given route
  // overwrites its priority. For example, Addrs {A} plus {A, B} gives {A, B}.
  updatePeer(id, addrs, routes, [&](config::Peer& p) {
    for (const auto& a : addrs) {
      if (std::find(p.Addrs.begin(), p.Addrs.end(), a) == p.Addrs.end()) p.Addrs.push_back(a);
    }
    for (const auto& [r, prio] : routes) p.Routes[r] = prio;
  });
}

void DaemonImpl::SetPeerRoutes(const std::string& id, const std::vector<util::Prefix>& addrs,
                               const RouteMap& routes) {
  // Replaces the member's addresses and routes outright.
  updatePeer(id, addrs, routes, [&](config::Peer& p) {
    p.Addrs = addrs;
    p.Routes = routes;
  });
}

// Applies change to every member entry with this id (or adds the member),
// then rebuilds the routes.
void DaemonImpl::updatePeer(const std::string& id, const std::vector<util::Prefix>& addrs,
                            const RouteMap& routes, const std::function<void(config::Peer&)>& change) {
  // Does nothing once closing. Every entry with this ID is changed, not only the first. An unknown
  // ID is added with exactly the given addresses and routes, and the routes are then rebuilt.
  if (closing()) return;
  OnHost([&] {
    std::lock_guard lock(members_);
    bool found = false;
    for (auto& p : cfg_->Peers) {
      if (p.ID != id) continue;
      found = true;
      change(p);
    }
    if (!found) cfg_->Peers.push_back({id, addrs, routes});
    setRoutes();
  });
}

void DaemonImpl::DeletePeerRoutes(const std::string& id) {
  if (closing()) return;
  // Removes every entry with this ID. A device route is deleted only when no remaining member
  // still claims the same masked prefix. For example, if members X and Y both route the same
  // subnet, deleting X leaves the route in place.
  OnHost([&] {
    std::lock_guard lock(members_);
    std::vector<config::Peer> removed;
    std::erase_if(cfg_->Peers, [&](const config::Peer& p) {
      if (p.ID != id) return false;
      removed.push_back(p);
      return true;
    });
    // Who still wants each prefix after the removal.
    std::set<util::Prefix> still;
    for (const auto& p : cfg_->Peers) {
      for (const auto& a : p.Addrs) still.insert(a.Masked());
      for (const auto& [r, _] : p.Routes) still.insert(r.Masked());
    }
    auto del = [&](const util::Prefix& p, const char* what) {
      if (!still.contains(p.Masked())) {
        if (auto st = dev_->DelRoute(p.Masked()); !st) {
          log_.Warnf("failed to delete route for peer {}, err:{}", id, st.error());
        }
      }
      log_.Infof("peer {}'s {}[{}] has been deleted", id, what, p.ToString());
    };
    for (const auto& rec : removed) {
      for (const auto& a : rec.Addrs) del(a, "addr");
      for (const auto& [r, _] : rec.Routes) del(r, "route");
    }
    // Bindings to the removed member are dropped before the rebuild, so no packet keeps going to
    // its old session.
    addr_.DropMember(id);
    setRoutes();
  });
}

// Parsing is all or nothing: the first bad entry returns its error, and the current list stays as
// it was.
Status DaemonImpl::SetRelayList(const std::vector<std::string>& relays) {
  std::vector<libp2p::AddrInfo> parsed;
  for (const auto& text : relays) {
    auto info = ParsePeerAddr(text);
    if (!info) return info.error();
    parsed.push_back(std::move(*info));
  }
  relays_.Set(std::move(parsed));
  // Relaying reads the list again now rather than at its next poll. Posted,
  // not awaited: the host may be closing.
  if (relaying_ && !closing()) {
    asio::post(io_, [this] {
      if (autorelay_) autorelay_->Poke();
    });
  }
  return Status::Ok();
}

// Gives "p2p" when any direct connection is open, "relay" when only relayed ones are, and
// otherwise "Not Connected", including for a connected peer with no stat_ entry.
Result<std::string> DaemonImpl::PeerState(const std::string& id) {
  auto pid = libp2p::PeerId::FromString(id);
  if (!pid) return pid.error();
  if (closing()) return std::string("Not Connected");
  return OnHost([&]() -> std::string {
    if (!host_->IsConnected(*pid)) return "Not Connected";
    if (IsDirect(id)) return "p2p";
    if (IsRelay(*pid)) return "relay";
    return "Not Connected";
  });
}

// When the peer is not connected, it is looked up through the provider and dialled first. A lookup
// with no record counts as success with a zero duration. The whole operation, including the lookup
// and the dial, is bounded by timeout.
Result<std::chrono::nanoseconds> DaemonImpl::Ping(const std::string& id, std::chrono::nanoseconds timeout) {
  auto pid = libp2p::PeerId::FromString(id);
  if (!pid) return pid.error();
  if (closing()) return Error("daemon closed");
  auto op = [this, pid = *pid]() -> awaitable<Result<std::chrono::nanoseconds>> {
    if (!host_->IsConnected(pid)) {
      auto rec = co_await FindPeer(pid);
      if (!rec) co_return rec.error();
      if (!rec->has_value()) co_return std::chrono::nanoseconds(0);
      auto st = co_await host_->Connect(**rec);
      if (!st) co_return st.error();
      log_.Infof("success connect {}", libp2p::AddrInfoToJson(**rec).dump());
    }
    // Sends one ping and reports the first round-trip time.
    auto r = co_await libp2p::Ping(*host_, pid, 1);
    if (!r) co_return r.error();
    if (r->empty()) co_return Error("ping: no result");
    co_return std::chrono::duration_cast<std::chrono::nanoseconds>(r->front());
  };
  auto r = Await(libp2p::WithTimeout(op(), timeout));
  // An empty result from WithTimeout is reported as a deadline error.
  if (!r) return Error("context deadline exceeded");
  return std::move(*r);
}

awaitable<Result<std::optional<libp2p::AddrInfo>>> DaemonImpl::FindPeer(const libp2p::PeerId& id) {
  // The HTTP client blocks; it runs beside the host's executor.
  std::string text = id.ToString();
  // The lookup runs on blocking_, so the host thread keeps running while the HTTP call waits. The
  // coroutine resumes on its own executor afterwards.
  auto r = co_await asio::co_spawn(blocking_, BlockingGet(&provider_, std::move(text)), asio::use_awaitable);
  if (!r) co_return Error("provider lookup cancelled");
  co_return std::move(*r);
}

// Accepts inbound VPN streams only from configured members. Any other peer, or any stream that
// arrives while closing, is reset.
awaitable<void> DaemonImpl::vpnHandler(std::shared_ptr<libp2p::Stream> s) {
  auto conn = s->connection();
  const libp2p::PeerId& remote = conn->remote_peer();
  std::string id = remote.ToString();
  log_.Debugf("[{}] connect by {}", id, conn->remote_addr().ToString());
  bool member = false;
  {
    std::lock_guard lock(members_);
    // Membership is read under members_, because this handler's thread is not tied to the member
    // list edits.
    for (const auto& p : cfg_->Peers) member = member || p.ID == id;
  }
  if (!member || closing()) {
    s->Reset();
    co_return;
  }
  auto session = SessionFor(remote);
  co_await session->streamWorker(std::move(s));
}

std::shared_ptr<protocol::Peer> DaemonImpl::SessionFor(const libp2p::PeerId& id) {
  // try_emplace makes the session only on first use, so one ID always maps to one session.
  auto [it, added] = id_.try_emplace(id.ToString());
  if (added) it->second = std::make_shared<protocol::Peer>(*this, id);
  return it->second;
}

bool DaemonImpl::AcceptSource(protocol::Peer& from, const util::Addr& src, const util::Addr& dst) {
  // A member may only send from its own addresses and the subnets it routes;
  // anything else could claim another member's traffic.
  if (from.accepted.generation == index_.generation() && from.accepted.src == src) return true;
  if (!index_.Allows(from.id_text(), src)) {
    log_.Warnf("drop packet from {}: source {} is not one of its addresses or routes ({} -> {})",
               from.id_text(), src.ToString(), src.ToString(), dst.ToString());
    return false;
  }
  // The first accepted packet from a source binds that source to the sender's session, unless the
  // address is already bound.
  if (addr_.Find(src) == nullptr) {
    auto it = id_.find(from.id_text());
    if (it != id_.end()) addr_.Bind(src, {from.id_text(), it->second, true});
  }
  from.accepted = {src, index_.generation()};
  return true;
}

Result<std::shared_ptr<protocol::Peer>> DaemonImpl::addPeerByDst(const util::Addr& dst) {
  log_.Debugf("try to add peer by dst addr: {}", dst.ToString());
  // Order of lookup: a cached binding, then the index's best route for the address. A session that
  // already exists is bound and reused; otherwise one is created, signalled and bound. A best
  // route whose ID fails to parse ends in the error below.
  if (const Binding* b = addr_.Find(dst)) {
    log_.Debugf("find node by dst addr: {}", dst.ToString());
    return b->session;
  }
  const peerRoute* best = index_.Best(dst);
  if (best != nullptr) {
    auto it = id_.find(best->id);
    if (it != id_.end()) {
      log_.Debugf("find peer by id: {}", best->id);
      addr_.Bind(dst, {best->id, it->second, false});
      return it->second;
    }
    log_.Debugf("create new node [{}][{}]", best->id, dst.ToString());
    auto pid = libp2p::PeerId::FromString(best->id);
    if (pid) {
      auto session = SessionFor(*pid);
      session->WriteSignal();
      addr_.Bind(dst, {best->id, session, false});
      return session;
    }
  }
  return Errorf("the routing rule corresponding to {} was not found", dst.ToString());
}

// The only consumer of readFromDevChan_. When the queue is empty, it clears nodeWakePending_ and
// then checks the queue again, so a packet pushed while the flag was still set, when the reader
// posted no wake-up, is found here instead of waiting.
awaitable<void> DaemonImpl::routineWriteToNode() {
  size_t since_yield = 0;
  for (;;) {
    if (closing()) co_return;
    Payload* p = readFromDevChan_.Pop();
    if (p == nullptr) {
      nodeWakePending_.store(false);
      if (!readFromDevChan_.empty()) continue;
      bool ok = co_await nodeWake_.Wait();
      // A false from Wait ends the routine.
      if (!ok) co_return;
      continue;
    }
    // Multicast destinations are never forwarded to members.
    if (protocol::IsMulticast(p->Dst)) {
      Release(p);
      continue;
    }
    std::shared_ptr<protocol::Peer> session;
    if (const Binding* b = addr_.Find(p->Dst)) {
      session = b->session;
    } else {
      auto r = addPeerByDst(p->Dst);
      if (!r) {
        log_.Warnf("[routineWriteToNode] drop packet: {}, because {}", p->Dst.ToString(), r.error());
        Release(p);
        continue;
      }
      session = *r;
    }
    session->WriteSignal();
    // The destination is copied first because, once Enqueue succeeds, the payload belongs to the
    // session.
    util::Addr dst = p->Dst;
    if (!session->Enqueue(p)) {
      log_.Warnf("[routineWriteToNode] drop packet: {}, because the sending queue is already full",
                 dst.ToString());
      Release(p);
    }
    // Let the stream writers start on what is queued.
    if (++since_yield == 128) {
      since_yield = 0;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
}

void DaemonImpl::PrepareRead(DeviceRead& r) {
  // Only empty slots get new payloads. Each buffer is grown to kPacketBufferSize, and every span
  // covers that whole size.
  for (size_t i = 0; i < r.held.size(); ++i) {
    if (r.held[i] == nullptr) {
      r.held[i] = payloadPool_.Get().release();
      if (r.held[i]->buf.size() < protocol::kPacketBufferSize) r.held[i]->buf.resize(protocol::kPacketBufferSize);
    }
    r.bufs[i] = std::span<uint8_t>(r.held[i]->buf.data(), protocol::kPacketBufferSize);
  }
}

bool DaemonImpl::TakeRead(DeviceRead& r, size_t count) {
  bool queued = false;
  for (size_t i = 0; i < count; ++i) {
    size_t n = r.sizes[i];
    if (n == 0) continue;
    Payload* p = r.held[i];
    // The device wrote the packet after kHeadroom bytes, so the payload's data starts there and
    // runs for n bytes.
    p->off = protocol::kHeadroom;
    p->len = n;
    auto parsed = util::ParseIP(p->Data());
    // Packets that fail to parse, and multicast ones below, keep their payload in the slot for the
    // next read.
    if (!parsed) {
      log_.Warnf("[routineReadFromTUN] drop packet, because {}", parsed.error());
      log_.Warnf("invalid packet: {}", Bytes(p->Data()));
      continue;
    }
    util::Addr src = (*parsed)->Src(), dst = (*parsed)->Dst();
    // The parsed view is released before the payload is handed to another thread.
    parsed->reset();
    if (protocol::IsMulticast(dst)) {
      log_.Debugf("discard broadcast packets: {} -> {}", src.ToString(), dst.ToString());
      continue;
    }
    p->Src = src;
    p->Dst = dst;
    r.held[i] = nullptr;
    // The packet already sits behind the headroom the device write wants,
    // so a packet for ourselves goes back as it is.
    bool local = local_.contains(dst);
    auto& target = local ? writeToDevChan_ : readFromDevChan_;
    // When the queue is full, the payload goes back into its slot and is reused.
    if (!target.Push(p)) {
      log_.Warnf("[routineReadFromTUN] drop packet: {}, because the sending queue is already full",
                 dst.ToString());
      r.held[i] = p;
      continue;
    }
    if (local) {
      ScheduleDeviceWrite();
    } else {
      // Only packets bound for members count toward tx_, and only these make the return value
      // true.
      tx_.fetch_add(n, std::memory_order_relaxed);
      queued = true;
    }
  }
  return queued;
}

bool DaemonImpl::ReadEnded(const Status& st) {
  // kTooManySegments means some packets of a read were lost but the device can still be read. Any
  // other error ends the reader.
  if (st.ok()) return false;
  if (st.error().message() == device::kTooManySegments) {
    log_.Warnf("Dropped some packets from multi-segment read: {}", st.error());
    return false;
  }
  return true;
}

void DaemonImpl::routineReadFromTUN() {
  // Runs on its own thread. Each batch holds at least one slot, even when the device reports a
  // batch size of 0.
  DeviceRead r(std::max<size_t>(1, dev_->BatchSize()));
  for (;;) {
    PrepareRead(r);
    auto res = dev_->Read(r.bufs, r.sizes, protocol::kHeadroom);
    // One wake-up is posted per batch at most, and only when no earlier one is still pending. The
    // memory comes from WakeSlots, so posting from this thread does not allocate.
    if (TakeRead(r, res.count) && !nodeWakePending_.exchange(true)) {
      asio::post(io_,
                 asio::bind_allocator(WakeAllocator<void>(&wakeSlots_), [this] { nodeWake_.NotifyAll(); }));
    }
    // Close closes the device, which makes the blocked Read fail and end this loop. Payloads still
    // held by the slots then go back to the pool.
    if (ReadEnded(res.status)) break;
  }
  for (Payload* p : r.held) {
    if (p != nullptr) Release(p);
  }
}

#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
awaitable<void> DaemonImpl::routineReadFromTUNOnHost() {
  // The host-thread reader: ReadNow does not block. After an empty, successful read the routine
  // waits for the descriptor to become readable; cancelling that wait in Close ends the loop.
  DeviceRead r(std::max<size_t>(1, dev_->BatchSize()));
  while (!closing()) {
    PrepareRead(r);
    auto res = dev_->ReadNow(r.bufs, r.sizes, protocol::kHeadroom);
    // Already on the host executor, so the writer is notified directly without a post.
    if (TakeRead(r, res.count) && !nodeWakePending_.exchange(true)) nodeWake_.NotifyAll();
    if (ReadEnded(res.status)) break;
    if (res.count == 0 && res.status.ok()) {
      auto [ec] = co_await tunReady_->async_wait(asio::posix::descriptor_base::wait_read, libp2p::kUseAwaitableTuple);
      if (ec) break;
    } else {
      // The member writer and the stream readers run between batches.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  for (Payload* p : r.held) {
    if (p != nullptr) Release(p);
  }
}
#endif

void DaemonImpl::WriteToTUN() {
  // The flag is cleared before draining, so a packet pushed during this run posts another
  // WriteToTUN instead of being left in the queue.
  devFlushPending_.store(false);
  const size_t batch = std::max<size_t>(1, dev_->BatchSize());
  for (;;) {
    devTaken_.clear();
    devBufs_.clear();
    // The queue is drained one device batch at a time. Each payload is written with its headroom
    // and released afterwards, whether or not the write succeeded.
    while (devTaken_.size() < batch) {
      Payload* p = writeToDevChan_.Pop();
      if (p == nullptr) break;
      devTaken_.push_back(p);
      devBufs_.push_back(p->WithHeadroom());
    }
    if (devTaken_.empty()) break;
    WriteDevice(devBufs_, protocol::kHeadroom);
    for (Payload* p : devTaken_) Release(p);
  }
}

void DaemonImpl::WriteDevice(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  // Chunks follow the device's batch size; with a batch of 4 and 10 buffers, the writes are 4, 4
  // and 2. A failed chunk is logged, and the loop goes on to the next one.
  if (closing()) return;
  const size_t batch = std::max<size_t>(1, dev_->BatchSize());
  uint64_t bytes = 0;
  for (size_t at = 0; at < bufs.size(); at += batch) {
    auto chunk = bufs.subspan(at, std::min(batch, bufs.size() - at));
    auto r = dev_->Write(chunk, offset);
    if (!r.status.ok()) log_.Warnf("Error writing batch to TUN: {}", r.status.error());
    // Only what the device took counts as received.
    for (size_t i = 0; i < r.count; ++i) bytes += chunk[i].size() - offset;
  }
  rx_.fetch_add(bytes, std::memory_order_relaxed);
  // The device kept the end of a TCP run back for the next batch: a member's
  // burst that the stream's framing split goes on in what the stream readers
  // already hold. What nothing continued goes in once the host has run the
  // handlers that were ready (sooner than any timer, and without the timer
  // interrupt and wakeup a timer costs every time).
  if (!devFlushPosted_ && dev_->Holding()) {
    // Only one deferred Flush is queued at a time; the flag clears when it runs.
    devFlushPosted_ = true;
    asio::post(io_, [this] {
      devFlushPosted_ = false;
      if (closing()) return;
      if (Status st = dev_->Flush(); !st.ok()) log_.Warnf("Error writing batch to TUN: {}", st.error());
    });
  }
}

// Publishes this node's ID and current addresses through the provider on the blocking pool.
// Returns whether that worked, which sets how long routineBackground waits before the next try.
awaitable<bool> DaemonImpl::advertise() {
  // Filled field by field: g++ 12 mishandles braced temporaries in coroutines.
  libp2p::AddrInfo me;
  me.id = host_->id();
  me.addrs = host_->Addrs();
  log_.Debugf("current addrs: {}", AddrsText(me.addrs));
  auto st = co_await asio::co_spawn(blocking_, BlockingAdd(&provider_, me), asio::use_awaitable);
  if (!st) {
    log_.Warnf("fail to advertise: {}", st.error());
    co_return false;
  }
  log_.Infof("success to advertise: {}", host_->id().ToString());
  co_return true;
}

// The subscription lives as long as this coroutine. An address change requests a new advertisement
// and wakes the wait below.
awaitable<void> DaemonImpl::routineBackground() {
  auto sub = host_->event_bus().Subscribe<libp2p::EvtLocalAddressesUpdated>(
      [this](const libp2p::EvtLocalAddressesUpdated& e) {
        log_.Debugf("recv EvtLocalAddressesUpdated evt: {}", AddrsText(e.current));
        advertiseRequested_ = true;
        advertiseWake_.NotifyAll();
      });
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto wake = [&]() -> awaitable<void> { (void)co_await advertiseWake_.Wait(); };
  for (;;) {
    if (closing()) break;
    advertiseRequested_ = false;
    bool ok = co_await advertise();
    if (closing()) break;
    // After a success the next advertisement comes in 30 minutes, after a failure in 1 minute, or
    // sooner on an address change. A change that arrived during advertise skips the wait entirely.
    ticker.expires_after(ok ? std::chrono::minutes(30) : std::chrono::minutes(1));
    if (!advertiseRequested_) {
      using namespace asio::experimental::awaitable_operators;
      co_await (ticker.async_wait(libp2p::kUseAwaitableTuple) || wake());
    }
    // A cancelled routine, as host_->Close() does, leaves the loop.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
  }
}

// Dials every bootstrap peer at once and returns when n have connected or all attempts have ended.
// With no bootstraps it returns at once.
awaitable<void> DaemonImpl::connectBootstraps(int n) {
  if (bootstraps_.empty()) co_return;
  auto ex = co_await asio::this_coro::executor;
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : done(ex) {}
    int ok = 0;
    size_t ended = 0;
    libp2p::Notifier done;
  };
  // The counters sit behind a shared_ptr because dials still running after an early return also
  // update them. Everything runs on the host executor, so plain fields are enough.
  auto sh = std::make_shared<Shared>(ex);
  for (const auto& info : bootstraps_) {
    host_->Spawn([](DaemonImpl* d, libp2p::AddrInfo info, std::shared_ptr<Shared> sh) -> awaitable<void> {
      auto st = co_await d->host_->Connect(info);
      if (!st) {
        d->log_.Debugf("failed to connect [{}]: {}", libp2p::AddrInfoToJson(info).dump(), st.error());
      } else {
        d->log_.Infof("connect to bootstrap [{}] successfully!", libp2p::AddrInfoToJson(info).dump());
        sh->ok++;
      }
      sh->ended++;
      sh->done.NotifyAll();
    }(this, info, sh));
  }
  while (sh->ok < n && sh->ended < bootstraps_.size()) {
    bool ok = co_await sh->done.Wait();
    if (!ok) break;
  }
}

Status DaemonImpl::Start() {
  // Runs once and does nothing once closing. It blocks the caller until one bootstrap connects or
  // all have failed, then starts the device reader, the member writer and the advertising loop.
  std::call_once(startOnce_, [&] {
    if (closing()) return;
    Await(connectBootstraps(1));
    bool onHost = false;
#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
    // A pollable descriptor means reading on the host thread; otherwise a dedicated thread reads
    // with blocking calls.
    if (dev_->File() >= 0) {
      onHost = true;
      OnHost([&] {
        tunReady_ = std::make_unique<asio::posix::stream_descriptor>(io_, dev_->File());
        host_->Spawn(routineReadFromTUNOnHost());
      });
    }
#endif
    if (!onHost) tunReader_ = std::thread([this] { routineReadFromTUN(); });
    OnHost([&] {
      host_->Spawn(routineWriteToNode());
      host_->Spawn(routineBackground());
    });
    log_.Infof("daemon start run!");
  });
  return Status::Ok();
}

Status DaemonImpl::Run() {
  if (auto st = Start(); !st) return st;
  OnHost([&] {
    // SIGINT, SIGQUIT, SIGTERM and SIGABRT all end Run. A cancelled wait, which Close causes, does
    // nothing.
    signals_ = std::make_unique<asio::signal_set>(io_, SIGINT, SIGQUIT, SIGTERM);
    signals_->add(SIGABRT);
    signals_->async_wait([this](const asio::error_code& ec, int sig) {
      if (ec) return;
      log_.Infof("receive signal[{}], dezedi now exits immediately!", strsignal(sig));
      std::lock_guard lock(doneMu_);
      done_ = true;
      doneCv_.notify_all();
    });
  });
  {
    // Blocks until a signal arrives or Close has run, then closes the daemon; a second Close
    // returns at once.
    std::unique_lock lock(doneMu_);
    doneCv_.wait(lock, [&] { return done_; });
  }
  return Close();
}

Status DaemonImpl::Close() {
  std::call_once(closeOnce_, [&] {
    // closing_ makes the public calls and the host routines stop starting work; stop_ is the flag
    // the provider client was given.
    closing_ = true;
    stop_ = true;
#if defined(ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
    // The device's descriptor leaves the host's event loop before it is
    // closed: the waiting reader ends, and the loop never polls a closed or
    // reused descriptor.
    if (tunReady_ && hostThread_.joinable()) {
      // Close needs the host thread still running here, because OnHost waits for it.
      OnHost([&] {
        asio::error_code ec;
        tunReady_->cancel(ec);
        (void)tunReady_->release();
      });
    }
#endif
    // The device first: the reader's blocked read fails and it ends.
    if (dev_) (void)dev_->Close();
    // The reader thread ends once the device closes, so it is joined before the host comes down.
    if (tunReader_.joinable()) tunReader_.join();
    // Port mappings are removed while the host still listens.
    if (nat_) nat_->Close();
    if (host_ && hostThread_.joinable()) {
      // Teardown on the host executor: first the signals, mDNS and sessions are stopped, and the
      // notifiers are woken so waiting routines see closing. Then every host task is awaited, and
      // only after that are the objects those tasks use dropped.
      Await([](DaemonImpl* d) -> awaitable<void> {
        if (d->signals_) d->signals_->cancel();
        if (d->mdns_) d->mdns_->Stop();
        for (auto& [_, s] : d->id_) s->Close();
        d->nodeWake_.NotifyAll();
        d->advertiseWake_.NotifyAll();
        // Cancels and waits for every task spawned on the host: sessions,
        // stream workers, the member writer, announcements.
        co_await d->host_->Close();
        d->id_.clear();
        d->addr_.clear();
        d->mdns_.reset();
        d->discovery_.reset();
        d->dht_.reset();
        d->autorelay_.reset();
        // Last made, first gone: relaying uses the relay client.
        while (!d->services_.empty()) d->services_.pop_back();
      }(this));
    }
    // With the guard released and the context stopped, io_.run() returns and the host thread can
    // be joined.
    work_.reset();
    io_.stop();
    if (hostThread_.joinable()) hostThread_.join();
    // With the host thread, the reader and the blocking pool all finished, nothing else touches
    // the queues, so the payloads left in them are returned on this thread.
    blocking_.join();
    while (Payload* p = readFromDevChan_.Pop()) Release(p);
    while (Payload* p = writeToDevChan_.Pop()) Release(p);
    {
      // Releases Run when Close was called from elsewhere.
      std::lock_guard lock(doneMu_);
      done_ = true;
      doneCv_.notify_all();
    }
  });
  return Status::Ok();
}

void DaemonImpl::HandlePeerFound(const libp2p::AddrInfo& info) {
  // Found addresses go into the peer store with a one-hour lifetime; no connection is made here.
  log_.Debugf("mDNS get node addr info: {}", libp2p::AddrInfoToJson(info).dump());
  host_->peer_store().AddAddrs(info.id, info.addrs, std::chrono::hours(1));
}

}  // namespace

Result<std::unique_ptr<Daemon>> New(std::unique_ptr<config::Config> config) {
  // A null config is rejected, and defaults are merged in before the daemon is built. If Init
  // fails, whatever was already started is closed before the error is returned.
  if (!config) return Error("config is nil");
  if (auto st = config::DefaultConfig(*config); !st) return st.error().Wrap("fail to merge default config");
  auto d = std::make_unique<DaemonImpl>(std::move(config));
  if (auto st = d->Init(); !st) {
    (void)d->Close();
    return st.error();
  }
  return std::unique_ptr<Daemon>(std::move(d));
}

}  // namespace divi::core::daemon
