/*
 * Finds a port-mapping router and keeps the host's TCP listen ports forwarded through it. Two
 * Gateway classes wrap the NAT-PMP and UPnP client libraries, and each Discover function builds
 * one and probes it. NatManager shares one State with its worker thread: Start records the host
 * and its ports, subscribes to address updates and launches State::Run. Run discovers a gateway,
 * adds and renews mappings and publishes them under the mutex. MakeAddrsFactory reads what was
 * published to add external addresses, and Close sets stop, wakes the worker and joins it after
 * the worker has removed its mappings.
 */
#include "libp2p/nat/nat.h"

#include <arpa/inet.h>
#include <sys/select.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <asio/post.hpp>
#define ENABLE_STRNATPMPERR
#include <natpmp.h>

#include "libp2p/log/log.h"

namespace libp2p::nat {
namespace {

constexpr std::string_view kLog = "nat";
using SteadyClock = std::chrono::steady_clock;

// The default IPv4 gateway of the calling thread's network namespace
// (/proc/net follows the process's main thread, not ours).
std::optional<in_addr_t> DefaultGateway() {
  std::ifstream in("/proc/thread-self/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gw, flags;
    // Lines with fewer than four fields are skipped.
    if (!(fields >> iface >> dest >> gw >> flags)) continue;
    // Destination, gateway and flags are hex columns; destination 0 marks a default route.
    unsigned long d = std::stoul(dest, nullptr, 16), g = std::stoul(gw, nullptr, 16);
    unsigned long f = std::stoul(flags, nullptr, 16);
    // RTF_UP | RTF_GATEWAY; the value is already in network byte order.
    if (d == 0 && (f & 0x3) == 0x3 && g != 0) return static_cast<in_addr_t>(g);
  }
  // An unreadable file or no default route with a gateway gives nullopt, which Open reports as an
  // error.
  return std::nullopt;
}

// Holds one natpmp session aimed at the default gateway; each call sends one request and blocks in
// Await for the answer on that same session.
class NatPmpGateway final : public Gateway {
 public:
  explicit NatPmpGateway(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  // open_ ensures only a session that initnatpmp set up gets closed.
  ~NatPmpGateway() override {
    if (open_) closenatpmp(&n_);
  }

  // Must succeed before the other calls; DiscoverNatPmp calls it first.
  divi::Status Open() {
    auto gw = DefaultGateway();
    if (!gw) return divi::Error("nat-pmp: no default gateway");
    // The 1 makes the library use the given gateway address instead of looking one up itself.
    if (int r = initnatpmp(&n_, 1, *gw); r < 0) return divi::Errorf("nat-pmp: {}", strnatpmperr(r));
    open_ = true;
    return {};
  }

  std::string name() const override { return "NAT-PMP"; }

  divi::Result<asio::ip::address_v4> ExternalAddress() override {
    if (int r = sendpublicaddressrequest(&n_); r < 0) return divi::Errorf("nat-pmp: {}", strnatpmperr(r));
    auto resp = Await();
    if (!resp) return resp.error();
    // The library keeps the address in network order; ntohl gives the host-order integer that
    // address_v4 takes.
    return asio::ip::address_v4(ntohl(resp->pnu.publicaddress.addr.s_addr));
  }

  divi::Result<Mapping> Add(Proto proto, uint16_t internal_port, uint16_t external_port,
                            std::chrono::seconds lifetime) override {
    int p = proto == Proto::kTcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    if (int r = sendnewportmappingrequest(&n_, p, internal_port, external_port,
                                          static_cast<uint32_t>(lifetime.count()));
        r < 0) {
      return divi::Errorf("nat-pmp: {}", strnatpmperr(r));
    }
    auto resp = Await();
    if (!resp) return resp.error();
    Mapping m;
    m.proto = proto;
    // The mapping is filled from the router's answer, not the request, because the router may
    // grant another external port or a shorter lifetime.
    m.internal_port = resp->pnu.newportmapping.privateport;
    m.external_port = resp->pnu.newportmapping.mappedpublicport;
    m.lifetime = std::chrono::seconds(resp->pnu.newportmapping.lifetime);
    return m;
  }

  divi::Status Remove(const Mapping& m) override {
    int p = m.proto == Proto::kTcp ? NATPMP_PROTOCOL_TCP : NATPMP_PROTOCOL_UDP;
    // In NAT-PMP, a request with lifetime 0 deletes the mapping of that internal port.
    if (int r = sendnewportmappingrequest(&n_, p, m.internal_port, 0, 0); r < 0) {
      return divi::Errorf("nat-pmp: {}", strnatpmperr(r));
    }
    auto resp = Await();
    if (!resp) return resp.error();
    return {};
  }

 private:
  // The answer to the pending request; the library resends on its own
  // schedule, we give up at our deadline.
  divi::Result<natpmpresp_t> Await() {
    // Example: with a 3000 ms timeout and the library wanting 250 ms until its next resend, select
    // sleeps 250 ms; once only 100 ms are left it sleeps 100 ms, and the next miss fails.
    auto deadline = SteadyClock::now() + timeout_;
    for (;;) {
      natpmpresp_t resp{};
      int r = readnatpmpresponseorretry(&n_, &resp);
      // TRYAGAIN means no answer yet; this call also resends the request when the library's retry
      // time has come.
      if (r >= 0) return resp;
      if (r != NATPMP_TRYAGAIN) return divi::Errorf("nat-pmp: {}", strnatpmperr(r));
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return divi::Error("nat-pmp: no answer from the gateway");
      timeval tv{};
      getnatpmprequesttimeout(&n_, &tv);
      auto wait = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      // The library's wait is capped by what is left of our deadline.
      if (wait > left || wait.count() < 0) wait = left;
      tv.tv_sec = static_cast<time_t>(wait.count() / 1000000);
      tv.tv_usec = static_cast<suseconds_t>(wait.count() % 1000000);
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(n_.s, &fds);
      select(n_.s + 1, &fds, nullptr, nullptr, &tv);
    }
  }

  std::chrono::milliseconds timeout_;
  natpmp_t n_{};
  bool open_ = false;
};

// Owns the control URLs found by discovery and frees them on destruction; lan_addr_ is our LAN
// address as discovery reported it, used as the internal client of each mapping.
class UpnpGateway final : public Gateway {
 public:
  UpnpGateway(UPNPUrls urls, IGDdatas data, std::string lan_addr)
      : urls_(urls), data_(data), lan_addr_(std::move(lan_addr)) {}
  ~UpnpGateway() override { FreeUPNPUrls(&urls_); }

  std::string name() const override { return "UPnP"; }

  divi::Result<asio::ip::address_v4> ExternalAddress() override {
    char ip[64] = {0};
    if (int r = UPNP_GetExternalIPAddress(urls_.controlURL, data_.first.servicetype, ip);
        r != UPNPCOMMAND_SUCCESS) {
      return divi::Errorf("upnp: external address: {}", strupnperror(r));
    }
    asio::error_code ec;
    auto addr = asio::ip::make_address_v4(ip, ec);
    if (ec) return divi::Errorf("upnp: bad external address {:?}", ip);
    return addr;
  }

  divi::Result<Mapping> Add(Proto proto, uint16_t internal_port, uint16_t external_port,
                            std::chrono::seconds lifetime) override {
    // UPnP takes the ports and the lease as decimal strings.
    auto ext = std::to_string(external_port), in = std::to_string(internal_port);
    auto lease = std::to_string(lifetime.count());
    const char* p = proto == Proto::kTcp ? "TCP" : "UDP";
    int r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                                lan_addr_.c_str(), description.c_str(), p, nullptr, lease.c_str());
    if (r == 725) {  // OnlyPermanentLeasesSupported
      // The mapping then reports lifetime 0, which Run treats as permanent.
      lifetime = std::chrono::seconds(0);
      r = UPNP_AddPortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(), in.c_str(),
                              lan_addr_.c_str(), description.c_str(), p, nullptr, "0");
    }
    if (r != UPNPCOMMAND_SUCCESS) return divi::Errorf("upnp: add mapping: {}", strupnperror(r));
    // The reply carries no granted values, so the requested ports and the final lifetime are
    // returned.
    return Mapping{proto, internal_port, external_port, lifetime};
  }

  divi::Status Remove(const Mapping& m) override {
    auto ext = std::to_string(m.external_port);
    // Deletion is keyed by external port and protocol alone.
    int r = UPNP_DeletePortMapping(urls_.controlURL, data_.first.servicetype, ext.c_str(),
                                   m.proto == Proto::kTcp ? "TCP" : "UDP", nullptr);
    if (r != UPNPCOMMAND_SUCCESS) return divi::Errorf("upnp: delete mapping: {}", strupnperror(r));
    return {};
  }

  // The text the router keeps beside each mapping.
  std::string description = "divi-libp2p";

 private:
  UPNPUrls urls_;
  IGDdatas data_;
  std::string lan_addr_;
};

}  // namespace

// Asking for the external address checks that a NAT-PMP router answers; on failure the unique_ptr
// closes the session.
divi::Result<std::unique_ptr<Gateway>> DiscoverNatPmp(std::chrono::milliseconds timeout) {
  auto gw = std::make_unique<NatPmpGateway>(timeout);
  if (auto st = gw->Open(); !st.ok()) return st.error();
  auto ext = gw->ExternalAddress();
  if (!ext) return ext.error();
  return std::unique_ptr<Gateway>(std::move(gw));
}

// The delay is in milliseconds, the 0 selects IPv4 and the 2 is the multicast TTL.
divi::Result<std::unique_ptr<Gateway>> DiscoverUpnp(std::chrono::milliseconds timeout) {
  int error = 0;
  UPNPDev* devices =
      upnpDiscover(static_cast<int>(timeout.count()), nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (devices == nullptr) return divi::Errorf("upnp: no device found (error {})", error);
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  // Fills urls and data and writes our LAN address into lan; only results 1 and 2 are accepted.
  int r = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof(lan));
  // The device list is needed only for this lookup.
  freeUPNPDevlist(devices);
  if (r != 1 && r != 2) {
    if (r != 0) FreeUPNPUrls(&urls);
    return divi::Error("upnp: no internet gateway device");
  }
  // The gateway takes over urls and frees them when destroyed.
  return std::unique_ptr<Gateway>(std::make_unique<UpnpGateway>(urls, data, lan));
}

// ---- manager ----

struct NatManager::State {
  explicit State(NatOptions o) : options(std::move(o)) {}

  NatOptions options;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Set by Close; Run leaves its loop on the next wake, and Start refuses to run once it is set.
  bool stop = false;
  // Set when the listen ports change, so the worker runs a pass before its deadline.
  bool wake = false;
  std::vector<uint16_t> ports;  // TCP listen ports to map
  // mappings, external and gateway hold what the worker last published; readers take mu.
  std::vector<Mapping> mappings;
  std::optional<asio::ip::address_v4> external;
  std::string gateway;
  Host* host = nullptr;
  std::thread worker;
  EventBus::Subscription addrs_sub;

  std::vector<Multiaddr> Addrs() const {
    std::vector<Multiaddr> out;
    if (!external) return out;
    for (const auto& m : mappings) {
      if (m.proto != Proto::kTcp) continue;
      if (auto a =
              Multiaddr::FromString(fmt::format("/ip4/{}/tcp/{}", external->to_string(), m.external_port))) {
        out.push_back(std::move(*a));
      }
    }
    return out;
  }

  // Our TCP ports on IPv4 listeners.
  static std::vector<uint16_t> PortsOf(const std::vector<Multiaddr>& listen) {
    std::vector<uint16_t> out;
    for (const auto& a : listen) {
      // Relay addresses and addresses without ip4 are skipped.
      if (a.Has("p2p-circuit") || !a.ValueFor("ip4")) continue;
      auto port = a.ValueFor("tcp");
      if (!port) continue;
      auto p = static_cast<uint16_t>(std::stoul(*port));
      // Port 0 and duplicates are dropped; sorting makes two lists comparable with ==, which the
      // address subscriber relies on.
      if (p != 0 && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Swaps in the worker's results under mu and compares the derived addresses before and after.
  // Only a change reaches the host, and it is posted to the host's executor rather than called
  // from the worker thread.
  void Publish(std::shared_ptr<State> self, std::vector<Mapping> now_mapped,
               std::optional<asio::ip::address_v4> ext, std::string gw_name) {
    Host* h = nullptr;
    {
      std::lock_guard lock(mu);
      auto before = Addrs();
      mappings = std::move(now_mapped);
      external = ext;
      gateway = std::move(gw_name);
      // A renewal that keeps the same ports publishes nothing.
      if (Addrs() == before) return;
      h = host;
    }
    if (h == nullptr) return;
    // The posted task holds only a weak reference, so it does not keep State alive and does
    // nothing if State is gone.
    std::weak_ptr<State> weak = self;
    asio::post(h->executor(), [weak] {
      auto s = weak.lock();
      if (!s) return;
      Host* target = nullptr;
      {
        std::lock_guard lock(s->mu);
        target = s->host;
      }
      // host is read again under mu and checked for closed, since either may have changed while
      // the task waited.
      if (target != nullptr && !target->closed()) target->SignalAddressChange();
    });
  }

  // NAT-PMP is tried first; a failure is only logged so UPnP still gets a chance; nullptr means
  // neither answered.
  std::unique_ptr<Gateway> Discover() {
    if (options.try_natpmp) {
      auto gw = DiscoverNatPmp(options.discovery_timeout);
      if (gw) return std::move(*gw);
      log::Debug(kLog, "{}", gw.error().message());
    }
    if (options.try_upnp) {
      auto gw = DiscoverUpnp(options.discovery_timeout);
      if (gw) return std::move(*gw);
      log::Debug(kLog, "{}", gw.error().message());
    }
    return nullptr;
  }

  // The worker loop: sleep until the deadline or a wake, rediscover when none is held and it is
  // due, refresh the external address, add or renew wanted ports, remove the others, publish.
  // active is keyed by internal port and only this thread touches it, so gateway calls run without
  // mu.
  static void Run(std::shared_ptr<State> self) {
    struct Active {
      Mapping mapping;
      SteadyClock::time_point renew_at;
    };
    std::unique_ptr<Gateway> gw;
    std::map<uint16_t, Active> active;
    std::optional<asio::ip::address_v4> ext;
    auto next_discovery = SteadyClock::now();
    auto deadline = SteadyClock::now();
    const auto& opt = self->options;
    for (;;) {
      std::vector<uint16_t> wanted;
      {
        std::unique_lock lock(self->mu);
        // The predicate returns at once for a stop or wake set before the wait; the first pass
        // runs immediately because deadline starts at now.
        self->cv.wait_until(lock, deadline, [&] { return self->stop || self->wake; });
        if (self->stop) break;
        self->wake = false;
        // The ports are copied so the network exchanges below run with mu released.
        wanted = self->ports;
      }
      auto now = SteadyClock::now();
      if (!gw && now >= next_discovery) {
        gw = self->Discover();
        if (gw) {
          log::Info(kLog, "found a {} gateway", gw->name());
        } else {
          next_discovery = now + opt.rediscover_interval;
        }
      }
      if (gw) {
        // Each pass also uses this as a check that the gateway is alive; a failure drops the
        // gateway and every local record, and discovery resumes after rediscover_interval.
        auto addr = gw->ExternalAddress();
        if (!addr) {
          log::Warn(kLog, "gateway lost: {}", addr.error().message());
          gw.reset();
          active.clear();
          ext.reset();
          next_discovery = now + opt.rediscover_interval;
        } else {
          ext = *addr;
          for (auto port : wanted) {
            auto it = active.find(port);
            if (it != active.end() && now < it->second.renew_at) continue;
            // Renewals ask for the external port already granted, keeping the advertised address;
            // a new mapping asks for the internal port number.
            uint16_t ask = it != active.end() ? it->second.mapping.external_port : port;
            auto m = gw->Add(Proto::kTcp, port, ask, opt.lifetime);
            if (!m) {
              log::Warn(kLog, "mapping port {} failed: {}", port, m.error().message());
              // The failed port loses its record, so the next pass asks for it as new.
              active.erase(port);
              continue;
            }
            if (it == active.end()) {
              log::Info(kLog, "mapped tcp port {} to {}:{}", port, ext->to_string(), m->external_port);
            }
            // Renew at half the granted lifetime; permanent ones are
            // checked as often as the others.
            auto granted = m->lifetime.count() > 0 ? m->lifetime : opt.lifetime;
            // With the default 7200 s lifetime, a mapping made at time t is renewed at t + 3600 s.
            active[port] = Active{*m, now + granted / 2};
          }
          // Ports no longer listened on are removed from the router; a failed removal is logged
          // and the record dropped all the same.
          for (auto it = active.begin(); it != active.end();) {
            if (std::find(wanted.begin(), wanted.end(), it->first) != wanted.end()) {
              ++it;
              continue;
            }
            if (auto st = gw->Remove(it->second.mapping); !st.ok())
              log::Debug(kLog, "{}", st.error().message());
            it = active.erase(it);
          }
        }
      }
      std::vector<Mapping> list;
      for (const auto& [port, a] : active) list.push_back(a.mapping);
      // Runs every pass; Publish signals the host only when the addresses change.
      self->Publish(self, std::move(list), ext, gw ? gw->name() : "");

      // Without a gateway the next pass is at the next discovery time; with one, after half a
      // lifetime at most, or earlier at the soonest renewal.
      deadline = gw ? SteadyClock::now() + opt.lifetime / 2 : next_discovery;
      for (const auto& [port, a] : active) deadline = std::min(deadline, a.renew_at);
    }
    // Closing: the router forgets us now rather than at lease expiry.
    for (const auto& [port, a] : active) {
      // active holds entries only while gw is set, since losing the gateway clears it.
      if (auto st = gw->Remove(a.mapping); !st.ok()) {
        log::Debug(kLog, "{}", st.error().message());
      } else {
        log::Info(kLog, "removed the mapping of tcp port {}", port);
      }
    }
    // Publishing an empty state withdraws the mapped addresses from the host.
    self->Publish(self, {}, std::nullopt, "");
  }
};

// State lives behind a shared_ptr so the worker, the posted tasks and the factory can each hold it
// apart from the manager.
NatManager::NatManager(NatOptions options) : state_(std::make_shared<State>(std::move(options))) {}

// Closing here joins the worker before the manager drops its reference to State.
NatManager::~NatManager() { Close(); }

// Holds only a weak_ptr; once State is gone the addresses from next pass through unchanged. Mapped
// addresses go after next's, and any already present are not added again.
AddrsFactory NatManager::MakeAddrsFactory(AddrsFactory next) {
  std::weak_ptr<State> weak = state_;
  return [weak, next = std::move(next)](std::vector<Multiaddr> addrs) {
    if (next) addrs = next(std::move(addrs));
    auto s = weak.lock();
    if (!s) return addrs;
    std::lock_guard lock(s->mu);
    for (auto& a : s->Addrs()) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(std::move(a));
    }
    return addrs;
  };
}

// Does nothing when disabled, already started or already closed.
void NatManager::Start(Host& host) {
  auto& s = *state_;
  if (!s.options.enabled) return;
  {
    std::lock_guard lock(s.mu);
    if (s.worker.joinable() || s.stop) return;
    s.host = &host;
    s.ports = State::PortsOf(host.ListenAddrs());
  }
  std::weak_ptr<State> weak = state_;
  // Emitted on the host's executor, where ListenAddrs may be read.
  s.addrs_sub = host.event_bus().Subscribe<EvtLocalAddressesUpdated>([weak](const EvtLocalAddressesUpdated&) {
    auto st = weak.lock();
    if (!st) return;
    std::lock_guard lock(st->mu);
    if (st->host == nullptr) return;
    auto ports = State::PortsOf(st->host->ListenAddrs());
    // An unchanged sorted port list wakes nothing, so other address changes cost no pass.
    if (ports == st->ports) return;
    st->ports = std::move(ports);
    st->wake = true;
    st->cv.notify_all();
  });
  // The thread inherits the caller's network namespace, so discovery runs
  // where the host does.
  s.worker = std::thread(State::Run, state_);
}

// Unsubscribes first so no callback sets wake after stop; stop is set under mu so the waiting
// worker sees it, and the join waits for the removals. A second call finds the worker already
// joined.
void NatManager::Close() {
  auto& s = *state_;
  s.addrs_sub.Reset();
  {
    std::lock_guard lock(s.mu);
    s.stop = true;
    s.cv.notify_all();
  }
  if (s.worker.joinable()) s.worker.join();
}

// Each reader copies under mu while the worker may be publishing.
std::string NatManager::gateway() const {
  std::lock_guard lock(state_->mu);
  return state_->gateway;
}

std::vector<Mapping> NatManager::mappings() const {
  std::lock_guard lock(state_->mu);
  return state_->mappings;
}

std::vector<Multiaddr> NatManager::MappedAddrs() const {
  std::lock_guard lock(state_->mu);
  return state_->Addrs();
}

}  // namespace libp2p::nat
