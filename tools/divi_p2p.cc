// divi-p2p: a developer's tool for our libp2p stack.
//
//   divi-p2p listen --listen <multiaddr> [--listen ...] [--mdns] [--mdns-service <name>]
//                   [--mdns-interface <ipv4>]
//   divi-p2p ping <multiaddr>/p2p/<id> [--count <n>]
//   divi-p2p perf <multiaddr>/p2p/<id> --upload <bytes> --download <bytes> [--streams <n>]
//   divi-p2p dial <multiaddr>/p2p/<id> <protocol>      (stdin and stdout over one stream)
//
// Every address comes from the command line; nothing is dialled otherwise.
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>

#include "libp2p/host/host.h"
#include "libp2p/log/log.h"
#include "libp2p/protocols/echo.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/protocols/mdns.h"
#include "libp2p/protocols/perf.h"
#include "libp2p/protocols/ping.h"

namespace {

using namespace libp2p;

// Parsed command line: the first argument is the command, bare words are kept in order as
// positional, and each "--name value" pair goes into a multimap so "--listen" can repeat; flag
// options carry an empty value.
struct Args {
  std::string command;
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> options;
  bool Has(const std::string& k) const { return options.count(k) > 0; }
  // Returns fallback when the option is absent, so Get("--count", "1") gives "1" for a ping
  // without --count.
  std::string Get(const std::string& k, std::string fallback = "") const {
    auto it = options.find(k);
    return it == options.end() ? fallback : it->second;
  }
};

// Flushes after every line so a process reading this tool's stdout through a pipe sees each line
// as soon as it is printed.
void Print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int Usage() {
  std::fputs(
      "usage:\n"
      "  divi-p2p listen --listen <multiaddr> [--listen ...] [--mdns] [--mdns-service <name>]\n"
      "                  [--mdns-interface <ipv4>] [--verbose]\n"
      "  divi-p2p ping <multiaddr>/p2p/<id> [--count <n>]\n"
      "  divi-p2p perf <multiaddr>/p2p/<id> --upload <bytes> --download <bytes> [--streams <n>]\n"
      "  divi-p2p dial <multiaddr>/p2p/<id> <protocol>\n",
      stderr);
  // Exit status 2 marks bad usage, as distinct from 1 for runtime failures.
  return 2;
}

// The host and services every command uses.
struct Node {
  // Kept behind unique_ptr so the host's address stays fixed when Node is moved out of Make, since
  // each service below is built on a reference to it.
  std::unique_ptr<Host> host;
  std::unique_ptr<IdentifyService> identify;
  std::unique_ptr<PingService> ping;
  std::unique_ptr<PerfService> perf;

  static divi::Result<Node> Make(asio::any_io_executor ex, std::vector<Multiaddr> listen) {
    HostOptions options;
    options.listen_addrs = std::move(listen);
    options.user_agent = "divi-p2p/0.1";
    auto host = NewHost(ex, std::move(options));
    if (!host) return host.error();
    Node n;
    n.host = std::move(*host);
    n.identify = std::make_unique<IdentifyService>(*n.host);
    n.ping = std::make_unique<PingService>(*n.host);
    n.perf = std::make_unique<PerfService>(*n.host);
    // Every node also answers the echo protocol.
    n.host->SetStreamHandler(std::string(kEchoProtocol), EchoHandler);
    return n;
  }
};

// Parses text as a multiaddr ending in /p2p/<id>, splits it into peer id and addresses, and
// connects. The first failure is returned as it is; on success the AddrInfo is handed back for
// opening streams.
awaitable<divi::Result<AddrInfo>> ConnectTo(Node& node, const std::string& text) {
  auto addr = Multiaddr::FromString(text);
  if (!addr) co_return addr.error();
  auto info = AddrInfoFromP2pAddr(*addr);
  if (!info) co_return info.error();
  auto st = co_await node.host->Connect(*info);
  if (!st) co_return st.error();
  co_return *info;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Megabytes (10^6) per second, or 0 for a zero duration; e.g. 40,000,000 bytes in 4 s gives 10.0.
double MBps(uint64_t bytes, Clock::duration d) {
  double s = Seconds(d);
  return s > 0 ? static_cast<double>(bytes) / s / 1e6 : 0;
}

awaitable<int> Listen(const Args& args, asio::any_io_executor ex) {
  std::vector<Multiaddr> listen;
  // Every --listen option is used, in the order given. One unparsable address ends the command
  // with status 2 before any host is made.
  for (auto [it, end] = args.options.equal_range("--listen"); it != end; ++it) {
    auto a = Multiaddr::FromString(it->second);
    if (!a) {
      std::fprintf(stderr, "bad address %s: %s\n", it->second.c_str(), a.error().message().c_str());
      co_return 2;
    }
    listen.push_back(*a);
  }
  if (listen.empty()) co_return Usage();
  auto node = Node::Make(ex, listen);
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().message().c_str());
    co_return 1;
  }
  // Each listen address is printed with /p2p/<id> appended, giving a full address that ping, perf
  // or dial accept.
  Print("peer id: " + node->host->id().ToString());
  for (const auto& a : node->host->Addrs())
    Print("listening on " + a.ToString() + "/p2p/" + node->host->id().ToString());

  std::unique_ptr<MdnsService> mdns;
  if (args.Has("--mdns")) {
    MdnsOptions mo;
    // Without --mdns-service the default name from MdnsOptions stays; without --mdns-interface the
    // address is empty.
    mo.service_name = args.Get("--mdns-service", mo.service_name);
    mo.interface_address = args.Get("--mdns-interface");
    // --mdns-interval is whole seconds, 10 by default. std::stoi throws on non-numeric text, which
    // ends Main with an exception and exit status 1.
    mo.query_interval = std::chrono::seconds(std::stoi(args.Get("--mdns-interval", "10")));
    Host* host = node->host.get();
    // The callback holds a raw host pointer, which stays valid because mdns is stopped before the
    // host is closed below. Found addresses go into the peer store with kAddressTtl so later dials
    // to that peer have them, and an "mdns found" line lists the id and each address.
    mdns = std::make_unique<MdnsService>(*host, mo, [host](const AddrInfo& info) {
      host->peer_store().AddAddrs(info.id, info.addrs, kAddressTtl);
      std::string line = "mdns found " + info.id.ToString();
      for (const auto& a : info.addrs) line += " " + a.ToString();
      Print(line);
    });
    if (auto st = mdns->Start(); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      // The host is closed on this failure path too before returning.
      co_await node->host->Close();
      co_return 1;
    }
  }
  // Waits for SIGINT or SIGTERM. Discovery then stops first and the host closes, in that order,
  // and the exit status is 0.
  asio::signal_set signals(ex, SIGINT, SIGTERM);
  co_await signals.async_wait(kUseAwaitableTuple);
  if (mdns) mdns->Stop();
  co_await node->host->Close();
  co_return 0;
}

// Connects to the peer named by the first argument, runs body, closes.
using Body = awaitable<int> (*)(const Args&, Node&, const AddrInfo&, asio::any_io_executor);

awaitable<int> WithPeer(const Args& args, asio::any_io_executor ex, Body body) {
  // The host gets no listen addresses: it only dials.
  auto node = Node::Make(ex, {});
  if (!node) {
    std::fprintf(stderr, "%s\n", node.error().message().c_str());
    co_return 1;
  }
  // Stays 1 when connecting fails. Once the host was made, it is closed on both paths.
  int rc = 1;
  auto info = co_await ConnectTo(*node, args.positional[0]);
  if (!info) {
    std::fprintf(stderr, "connect: %s\n", info.error().message().c_str());
  } else {
    rc = co_await body(args, *node, *info, ex);
  }
  co_await node->host->Close();
  co_return rc;
}

awaitable<int> PingBody(const Args& args, Node& node, const AddrInfo& info, asio::any_io_executor) {
  // --count defaults to 1. Each round-trip time is printed in milliseconds, e.g. 0.0123 s prints
  // as 12.300 ms.
  auto rtts = co_await Ping(*node.host, info.id, std::stoi(args.Get("--count", "1")));
  if (!rtts) {
    std::fprintf(stderr, "ping: %s\n", rtts.error().message().c_str());
    co_return 1;
  }
  for (auto rtt : *rtts)
    Print(fmt::format("pong from {}: rtt {:.3f} ms", info.id.ToString(), Seconds(rtt) * 1e3));
  co_return 0;
}

// Shared by every OnePerf coroutine of one PerfBody. All of them run on the single io_context
// thread, so the counters are updated without locks.
struct PerfTotals {
  int running = 0;
  int failed = 0;
  uint64_t uploaded = 0;
  uint64_t downloaded = 0;
};

// Only successful runs add to the byte counts; a failure is printed and counted. running is
// decremented in both cases, which is what lets PerfBody's wait end.
awaitable<void> OnePerf(Host* host, PeerId peer, uint64_t up, uint64_t down, PerfTotals* totals) {
  auto r = co_await RunPerf(*host, peer, up, down);
  if (r) {
    totals->uploaded += r->uploaded;
    totals->downloaded += r->downloaded;
  } else {
    std::fprintf(stderr, "perf: %s\n", r.error().message().c_str());
    totals->failed++;
  }
  totals->running--;
}

awaitable<int> PerfBody(const Args& args, Node& node, const AddrInfo& info, asio::any_io_executor ex) {
  // Main has already required --upload and --download to be present.
  uint64_t up = std::stoull(args.Get("--upload"));
  uint64_t down = std::stoull(args.Get("--download"));
  int streams = std::stoi(args.Get("--streams", "1"));
  PerfTotals totals;
  auto start = Clock::now();
  // running is raised before each spawn, so the wait below cannot see 0 while a run has yet to
  // start.
  for (int i = 0; i < streams; i++) {
    totals.running++;
    node.host->Spawn(OnePerf(node.host.get(), info.id, up, down, &totals));
  }
  asio::steady_timer tick(ex);
  // Polls every 5 ms until every run has finished. totals lives in this frame, so the frame must
  // not end while runs still hold a pointer to it.
  while (totals.running > 0) {
    tick.expires_after(std::chrono::milliseconds(5));
    co_await tick.async_wait(kUseAwaitableTuple);
  }
  auto elapsed = Clock::now() - start;
  // The rate counts both directions of all streams over the wall time from before the first spawn:
  // 2 streams of 10 MB each way in 4 s are 40 MB, so 10.0 MB/s.
  Print(fmt::format("streams {} uploaded {} downloaded {} in {:.3f} s: {:.1f} MB/s", streams, totals.uploaded,
                    totals.downloaded, Seconds(elapsed), MBps(totals.uploaded + totals.downloaded, elapsed)));
  // Status 1 if any stream failed, even when the others succeeded.
  co_return totals.failed > 0 ? 1 : 0;
}

awaitable<void> StdinToStream(std::shared_ptr<Stream> s, asio::any_io_executor ex) {
  // Reads a duplicate of stdin, since the stream_descriptor closes its descriptor when destroyed
  // and the real stdin must stay open.
  asio::posix::stream_descriptor in(ex, ::dup(STDIN_FILENO));
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), kUseAwaitableTuple);
    // End of input or a read error half-closes the stream so the peer sees the end; a failed write
    // returns without that.
    if (ec || n == 0) break;
    auto written = co_await s->Write(BytesView(buf.data(), n));
    if (!written.ok()) co_return;
  }
  co_await s->CloseWrite();
}

awaitable<int> DialBody(const Args& args, Node& node, const AddrInfo& info, asio::any_io_executor ex) {
  // Opens a stream to the connected peer, negotiated for the protocol named by the second
  // argument.
  auto s = co_await node.host->NewStream(info.id, args.positional[1]);
  if (!s) {
    std::fprintf(stderr, "stream: %s\n", s.error().message().c_str());
    co_return 1;
  }
  // The writer runs beside the reader loop below and shares the stream through the shared_ptr.
  node.host->Spawn(StdinToStream(*s, ex));
  int rc = 0;
  std::array<uint8_t, 16 * 1024> buf;
  for (;;) {
    auto n = co_await (*s)->ReadSome(buf);
    // EOF or a zero-byte read ends the copy with status 0; any other read error sets 1.
    if (!n || *n == 0) {
      if (!n && n.error().code() != kNetEof) rc = 1;
      break;
    }
    std::fwrite(buf.data(), 1, *n, stdout);
    std::fflush(stdout);
  }
  co_await (*s)->Close();
  co_return rc;
}

// Each command is accepted only with its required arguments and options; otherwise usage is
// printed and no host is created. The status goes out through rc because main reads it after
// io.run returns.
awaitable<void> Main(Args args, asio::any_io_executor ex, int* rc) {
  if (args.command == "listen") {
    *rc = co_await Listen(args, ex);
  } else if (args.command == "ping" && args.positional.size() == 1) {
    *rc = co_await WithPeer(args, ex, PingBody);
  } else if (args.command == "perf" && args.positional.size() == 1 && args.Has("--upload") &&
             args.Has("--download")) {
    *rc = co_await WithPeer(args, ex, PerfBody);
  } else if (args.command == "dial" && args.positional.size() == 2) {
    *rc = co_await WithPeer(args, ex, DialBody);
  } else {
    *rc = Usage();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  Args args;
  args.command = argv[1];
  // "--mdns" and "--verbose" take no value. Any other word starting with "--" takes the next
  // argument as its value, and a trailing one is a usage error; e.g. "ping ADDR --count 3" gives
  // positional ADDR and --count=3.
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--mdns" || a == "--verbose") {
      args.options.emplace(a, "");
    } else if (a.starts_with("--")) {
      if (i + 1 >= argc) return Usage();
      args.options.emplace(a, argv[++i]);
    } else {
      args.positional.push_back(a);
    }
  }
  if (args.Has("--verbose")) {
    // With --verbose, library log lines from debug level upward go to stderr as "component:
    // message".
    log::SetSink(
        [](log::Level level, std::string_view component, std::string_view message) {
          std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(component.size()), component.data(),
                       static_cast<int>(message.size()), message.data());
        },
        log::Level::kDebug);
  }
  // Ignoring SIGPIPE makes writes to a closed pipe or socket return an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  asio::io_context io(1);
  int rc = 1;
  // An exception escaping Main sets the status to 1; otherwise Main has stored its own.
  asio::co_spawn(io, Main(std::move(args), io.get_executor(), &rc), [&rc](std::exception_ptr e) {
    if (e) rc = 1;
  });
  io.run();
  return rc;
}
