// Network namespaces for tests: small private networks that live only as long
// as the test. Every packet a test sends stays inside the namespaces it made.
//
//   NetNs a("a"), b("b");
//   ASSERT_TRUE(Link(a, "eth0", "10.9.0.1/24", b, "eth0", "10.9.0.2/24"));
//   b.Run({"ping", "-c1", "10.9.0.1"});           // a command inside b
//   a.Within([] { /* sockets and TUN devices made here belong to a */ });
//
// A router with NAT: give it two links, EnableForwarding() and Masquerade(out).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace divi::testing {

// Whether this process may make namespaces: root and the ip tool.
inline bool CanCreateNamespaces() { return geteuid() == 0 && RunCommand({"ip", "netns", "list"}) == 0; }

// Skips the current test when namespaces cannot be made here.
#define DIVI_REQUIRE_NETNS()                                                  \
  do {                                                                        \
    if (!::divi::testing::CanCreateNamespaces())                              \
      GTEST_SKIP() << "needs root and iproute2 to create network namespaces"; \
  } while (0)

class NetNs {
 public:
  // The name is "dv-<tag>-<pid>-<n>", unique across concurrent test processes.
  explicit NetNs(const std::string& tag) {
    static std::atomic<int> counter{0};
    name_ = "dv-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    ok_ = RunCommand({"ip", "netns", "add", name_}) == 0 && Ip({"link", "set", "lo", "up"}) == 0;
  }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  // Deleting the namespace removes its interfaces (veth pairs go with their
  // end); processes still inside keep it alive, so callers end theirs first.
  ~NetNs() { RunCommand({"ip", "netns", "del", name_}); }

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

  // argv prefixed so that it runs inside this namespace.
  std::vector<std::string> Exec(std::vector<std::string> argv) const {
    std::vector<std::string> full{"ip", "netns", "exec", name_};
    full.insert(full.end(), std::make_move_iterator(argv.begin()), std::make_move_iterator(argv.end()));
    return full;
  }
  int Run(std::vector<std::string> argv) const { return RunCommand(Exec(std::move(argv))); }
  CommandResult Capture(std::vector<std::string> argv) const { return RunCapture(Exec(std::move(argv))); }
  // `ip -n <ns> args...`
  int Ip(std::vector<std::string> args) const {
    std::vector<std::string> full{"ip", "-n", name_};
    full.insert(full.end(), args.begin(), args.end());
    return RunCommand(std::move(full));
  }

  // Runs fn on a thread that has entered this namespace and returns its
  // result. Sockets, TUN devices and netlink sockets made inside stay in this
  // namespace when used from other threads later.
  template <class F>
  auto Within(F&& fn) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::string path = "/run/netns/" + name_;
    if constexpr (std::is_void_v<R>) {
      std::thread t([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) fn();
        if (fd >= 0) close(fd);
      });
      t.join();
    } else {
      R result{};
      std::thread t([&] {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && setns(fd, CLONE_NEWNET) == 0) result = fn();
        if (fd >= 0) close(fd);
      });
      t.join();
      return result;
    }
  }

  bool EnableForwarding() const {
    return Run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}) == 0 &&
           Run({"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}) == 0;
  }
  // Source NAT (masquerade) for everything leaving through out_if: this
  // namespace becomes a home router for the others behind it.
  // With random_ports every connection leaves from a port of its own, as a
  // symmetric NAT does; otherwise the source port is kept where it can be
  // (an endpoint-independent mapping).
  bool Masquerade(const std::string& out_if, bool random_ports = false) const {
    std::vector<std::string> rule{"nft",  "add",     "rule", "ip",        "divinat",
                                  "post", "oifname", out_if, "masquerade"};
    if (random_ports) rule.push_back("fully-random");
    return Run({"nft", "add", "table", "ip", "divinat"}) == 0 &&
           Run({"nft", "add", "chain", "ip", "divinat", "post",
                "{ type nat hook postrouting priority 100 ; }"}) == 0 &&
           Run(std::move(rule)) == 0;
  }
  // What reaches this router itself through in_if without being part of a
  // connection it knows is dropped without an answer, as home routers do.
  bool DropUnsolicited(const std::string& in_if) const {
    return Run({"nft", "add", "table", "ip", "divifw"}) == 0 &&
           Run({"nft", "add", "chain", "ip", "divifw", "in", "{ type filter hook input priority 0 ; }"}) ==
               0 &&
           Run({"nft", "add", "rule", "ip", "divifw", "in", "iifname", in_if, "ct", "state", "new",
                "drop"}) == 0;
  }
  bool DefaultRoute(const std::string& via) const {
    return Ip({"route", "replace", "default", "via", via}) == 0;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A veth pair between two namespaces, each end up and (when addr is given,
// in CIDR form) addressed.
inline bool Link(const NetNs& a, const std::string& if_a, const std::string& addr_a, const NetNs& b,
                 const std::string& if_b, const std::string& addr_b) {
  if (RunCommand({"ip", "link", "add", if_a, "netns", a.name(), "type", "veth", "peer", "name", if_b, "netns",
                  b.name()}) != 0)
    return false;
  for (auto [ns, ifname, addr] : {std::tuple{&a, &if_a, &addr_a}, std::tuple{&b, &if_b, &addr_b}}) {
    if (!addr->empty() && ns->Ip({"addr", "add", *addr, "dev", *ifname}) != 0) return false;
    if (ns->Ip({"link", "set", *ifname, "up"}) != 0) return false;
  }
  return true;
}

// A switch: a bridge inside `sw`. Attach plugs a member namespace into it.
inline bool AddBridge(const NetNs& sw, const std::string& bridge) {
  return sw.Ip({"link", "add", bridge, "type", "bridge"}) == 0 && sw.Ip({"link", "set", bridge, "up"}) == 0;
}
inline bool Attach(const NetNs& member, const std::string& if_member, const std::string& addr,
                   const NetNs& sw, const std::string& bridge, const std::string& port) {
  return Link(member, if_member, addr, sw, port, "") && sw.Ip({"link", "set", port, "master", bridge}) == 0;
}

}  // namespace divi::testing
