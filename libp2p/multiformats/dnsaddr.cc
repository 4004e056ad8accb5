/*
 * Resolves /dnsaddr and /dns* multiaddrs with c-ares, driving the channel with poll on the calling
 * thread. Each public call builds its own Resolver, and one deadline covers every query that
 * Resolver makes. QueryTxt and QueryAddrs start a query whose callback fills a stack-held Query or
 * AddrQuery and sets done; Wait then runs the channel until done is set or the deadline passes.
 * Resolve follows TXT records recursively, while ResolveDns replaces the host component with each
 * address found. Init must succeed before any query is made.
 */
#include "libp2p/multiformats/dnsaddr.h"

#include <ares.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <asio/ip/address.hpp>

#include "libp2p/log/log.h"

namespace libp2p {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLog = "dnsaddr";
constexpr std::string_view kPrefix = "dnsaddr=";

// Shared by a TXT query and OnReply. Wait watches done, and status holds either the c-ares query
// status or the TXT parse status.
struct Query {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> records;
};

void OnReply(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* q = static_cast<Query*>(arg);
  // done is set before any other check, so Wait also stops for failed or cancelled queries.
  q->done = true;
  q->status = status;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* txt = nullptr;
  // A parse failure replaces the query status, so QueryTxt reports the parse error instead of
  // returning empty records.
  q->status = ares_parse_txt_reply_ext(abuf, alen, &txt);
  // A record longer than 255 bytes arrives in chunks; record_start marks
  // where each record begins.
  for (ares_txt_ext* t = txt; t != nullptr; t = t->next) {
    std::string_view chunk(reinterpret_cast<const char*>(t->txt), t->length);
    // The first chunk always opens a record, so back() is never called on an empty vector.
    if (t->record_start || q->records.empty()) {
      q->records.emplace_back(chunk);
    } else {
      q->records.back() += chunk;
    }
  }
  if (txt != nullptr) ares_free_data(txt);
}

struct AddrQuery {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<asio::ip::address> addrs;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* q = static_cast<AddrQuery*>(arg);
  q->done = true;
  q->status = status;
  // On failure result can be null; done and status are already recorded by this point.
  if (result == nullptr) return;
  for (auto* n = result->nodes; n != nullptr; n = n->ai_next) {
    asio::ip::address a;
    // The length checks keep each memcpy inside the sockaddr that c-ares supplied. Nodes of any
    // other family are skipped.
    if (n->ai_family == AF_INET && n->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &in->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (n->ai_family == AF_INET6 &&
               n->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &in6->sin6_addr, 16);
      a = asio::ip::address_v6(b);
    } else {
      continue;
    }
    // Each address is kept once, in the order it is first seen.
    if (std::find(q->addrs.begin(), q->addrs.end(), a) == q->addrs.end()) q->addrs.push_back(a);
  }
  ares_freeaddrinfo(result);
}

// One instance serves one resolution. It owns channel_ and destroys it in the destructor, and it
// holds options by reference, so the options must outlive it.
class Resolver {
 public:
  Resolver(const DnsaddrOptions& options, Clock::time_point deadline)
      : options_(options), deadline_(deadline) {}
  ~Resolver() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }

  divi::Status Init() {
    // The process-wide library init runs once. Its status is kept, so a failed init makes every
    // later Init fail too.
    static std::once_flag once;
    static int init_status = ARES_SUCCESS;
    std::call_once(once, [] { init_status = ares_library_init(ARES_LIB_INIT_ALL); });
    if (init_status != ARES_SUCCESS) return divi::Errorf("dnsaddr: c-ares: {}", ares_strerror(init_status));
    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    // Retries within the overall budget: each try gets a share of it.
    opts.timeout = static_cast<int>(std::max<int64_t>(options_.timeout.count() / 3, 100));
    opts.tries = 3;
    if (int rc = ares_init_options(&channel_, &opts, mask); rc != ARES_SUCCESS) {
      return divi::Errorf("dnsaddr: c-ares: {}", ares_strerror(rc));
    }
    if (!options_.servers.empty()) {
      // A list that c-ares cannot parse fails Init, and with it the whole call; there is no
      // fallback to the system configuration.
      if (int rc = ares_set_servers_ports_csv(channel_, options_.servers.c_str()); rc != ARES_SUCCESS) {
        return divi::Errorf("dnsaddr: DNS servers \"{}\": {}", options_.servers, ares_strerror(rc));
      }
    }
    return {};
  }

  // TXT records of name; none when the name or its TXT records do not exist.
  divi::Result<std::vector<std::string>> QueryTxt(const std::string& name) {
    Query q;
    ares_query(channel_, name.c_str(), ns_c_in, ns_t_txt, OnReply, &q);
    if (auto st = Wait(q.done, name); !st) return st.error();
    // A missing name is an empty answer, not an error, so a nested lookup of an absent name simply
    // adds nothing.
    if (q.status == ARES_ENOTFOUND || q.status == ARES_ENODATA) return std::vector<std::string>{};
    if (q.status != ARES_SUCCESS) return divi::Errorf("dnsaddr: {}: {}", name, ares_strerror(q.status));
    return std::move(q.records);
  }

  // The IP addresses of name (family AF_INET, AF_INET6 or AF_UNSPEC for
  // both); none when the name has no such records.
  divi::Result<std::vector<asio::ip::address>> QueryAddrs(const std::string& name, int family) {
    AddrQuery q;
    ares_addrinfo_hints hints{};
    hints.ai_family = family;
    hints.ai_flags = ARES_AI_NOSORT;
    ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, OnAddrInfo, &q);
    if (auto st = Wait(q.done, name); !st) return st.error();
    if (q.status == ARES_ENOTFOUND || q.status == ARES_ENODATA) return std::vector<asio::ip::address>{};
    if (q.status != ARES_SUCCESS) return divi::Errorf("dns: {}: {}", name, ares_strerror(q.status));
    return std::move(q.addrs);
  }

  // Runs the channel until done is set or the deadline passes.
  divi::Status Wait(const bool& done, const std::string& name) {
    while (!done) {
      // deadline_ is fixed at construction, so each later query only gets the time the earlier
      // ones left.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ares_cancel(channel_);  // completes the query with ARES_ECANCELLED
        return divi::Errorf("dns: {}: timed out", name);
      }
      ares_socket_t socks[ARES_GETSOCK_MAXNUM];
      int bits = ares_getsock(channel_, socks, ARES_GETSOCK_MAXNUM);
      pollfd fds[ARES_GETSOCK_MAXNUM];
      nfds_t n = 0;
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds[n++] = pollfd{socks[i], events, 0};
      }
      timeval tv_max{left.count() / 1000, static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      timeval tv{};
      // ares_timeout returns the sooner of c-ares's next retry time and tv_max, so a poll never
      // sleeps past the deadline.
      timeval* wait = ares_timeout(channel_, &tv_max, &tv);
      // One millisecond is added because the division truncates: a 0.4 ms wait would otherwise
      // become a zero-timeout poll that spins.
      int wait_ms = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000) + 1;
      int ready = poll(fds, n, wait_ms);
      if (ready < 0 && errno != EINTR) return divi::Errorf("dnsaddr: poll: {}", strerror(errno));
      // A poll timeout or an EINTR also lands here. Processing with no sockets lets c-ares expire
      // tries and send retries.
      if (ready <= 0) {
        ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // timeouts and retries
        continue;
      }
      for (nfds_t i = 0; i < n; ++i) {
        // Errors and hangups are reported as readable, so c-ares reads the failure and finishes or
        // retries the query.
        ares_socket_t r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ? fds[i].fd : ARES_SOCKET_BAD;
        ares_socket_t w = (fds[i].revents & POLLOUT) ? fds[i].fd : ARES_SOCKET_BAD;
        if (r != ARES_SOCKET_BAD || w != ARES_SOCKET_BAD) ares_process_fd(channel_, r, w);
      }
    }
    return {};
  }

  // Appends the addresses addr stands for. Errors below the top level only
  // drop their branch: other records may still name usable addresses.
  divi::Status Resolve(const Multiaddr& addr, int depth, std::vector<Multiaddr>& out) {
    auto parts = addr.Components();
    // Anything not starting with /dnsaddr is a leaf and is kept as given. This includes /dns4
    // names, which are not looked up here.
    if (parts.empty() || parts[0].code != multiaddr_code::kDnsaddr) {
      out.push_back(addr);
      return {};
    }
    // depth starts at 0, so max_depth 4 allows five levels of names. At nested levels, the
    // caller's loop only logs this error.
    if (depth > options_.max_depth) {
      return divi::Errorf("dnsaddr: {}: nested deeper than {}", addr.ToString(), options_.max_depth);
    }
    std::string host = parts[0].ValueString();
    // For "/dnsaddr/bootstrap.example/p2p/A", suffix is the single /p2p/A component, and it
    // filters every result below.
    std::vector<Multiaddr::Component> suffix(parts.begin() + 1, parts.end());

    auto records = QueryTxt("_dnsaddr." + host);
    if (!records) return records.error();
    for (const auto& record : *records) {
      if (!record.starts_with(kPrefix)) continue;
      auto found = Multiaddr::FromString(std::string_view(record).substr(kPrefix.size()));
      if (!found) {
        log::Debug(kLog, "{}: skipping record \"{}\": {}", host, record, found.error().message());
        continue;
      }
      std::vector<Multiaddr> resolved;
      // The nested call fills its own vector, so its results pass this level's suffix filter and
      // dedupe before entering out.
      if (auto s = Resolve(*found, depth + 1, resolved); !s) {
        log::Debug(kLog, "{}: {}", host, s.error().message());
        continue;
      }
      for (auto& r : resolved) {
        // Reaching max_results ends this level, skipping any of its records not yet visited.
        if (out.size() >= options_.max_results) return {};
        // Records often repeat across nested names; each address once.
        if (EndsWith(r, suffix) && std::find(out.begin(), out.end(), r) == out.end())
          out.push_back(std::move(r));
      }
    }
    return {};
  }

 private:
  // Compares whole components from the end, by code and binary value. For example, suffix /p2p/A
  // matches ".../tcp/4001/p2p/A" but not ".../p2p/B", and an empty suffix matches every address.
  static bool EndsWith(const Multiaddr& addr, const std::vector<Multiaddr::Component>& suffix) {
    if (suffix.empty()) return true;
    auto parts = addr.Components();
    if (parts.size() < suffix.size()) return false;
    auto tail = parts.end() - static_cast<std::ptrdiff_t>(suffix.size());
    return std::equal(suffix.begin(), suffix.end(), tail,
                      [](const auto& a, const auto& b) { return a.code == b.code && a.value == b.value; });
  }

  const DnsaddrOptions& options_;
  Clock::time_point deadline_;
  ares_channel channel_ = nullptr;
};

}  // namespace

bool IsDnsMultiaddr(const Multiaddr& addr) {
  auto parts = addr.Components();
  if (parts.empty()) return false;
  auto c = parts[0].code;
  return c == multiaddr_code::kDns || c == multiaddr_code::kDns4 || c == multiaddr_code::kDns6;
}

divi::Result<std::vector<Multiaddr>> ResolveDns(const Multiaddr& addr, const DnsaddrOptions& options) {
  if (!IsDnsMultiaddr(addr)) return std::vector<Multiaddr>{addr};
  auto parts = addr.Components();
  // /dns4 asks for A records only, /dns6 for AAAA only, and /dns for both.
  int family = parts[0].code == multiaddr_code::kDns4   ? AF_INET
               : parts[0].code == multiaddr_code::kDns6 ? AF_INET6
                                                        : AF_UNSPEC;
  std::string host = parts[0].ValueString();
  Resolver resolver(options, Clock::now() + options.timeout);
  if (auto s = resolver.Init(); !s) return s.error();
  auto ips = resolver.QueryAddrs(host, family);
  if (!ips) return ips.error();
  // What follows /dns*/<host> (/tcp/<port>, /p2p/<id>) stays as it is.
  std::string text = addr.ToString();
  // The name component's text is "/" + name + "/" + host. For "/dns4/node.example/tcp/4001" the
  // cut is 2 + 4 + 12 = 18, which leaves "/tcp/4001".
  std::string rest = text.substr(std::min(text.size(), 2 + parts[0].name.size() + host.size()));
  std::vector<Multiaddr> out;
  for (const auto& ip : *ips) {
    if (out.size() >= options.max_results) break;
    auto m = Multiaddr::FromString(fmt::format("/{}/{}{}", ip.is_v4() ? "ip4" : "ip6", ip.to_string(), rest));
    // A rebuilt address that fails to parse is skipped silently.
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

divi::Result<std::vector<Multiaddr>> ResolveDnsaddr(const Multiaddr& addr, const DnsaddrOptions& options) {
  auto parts = addr.Components();
  if (parts.empty() || parts[0].code != multiaddr_code::kDnsaddr) return std::vector<Multiaddr>{addr};
  Resolver resolver(options, Clock::now() + options.timeout);
  if (auto s = resolver.Init(); !s) return s.error();
  std::vector<Multiaddr> out;
  // Nested errors have already been dropped, so an error here comes from the first TXT query, for
  // example a timeout or a server failure.
  if (auto s = resolver.Resolve(addr, 0, out); !s) return s.error();
  return out;
}

}  // namespace libp2p
