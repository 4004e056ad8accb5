// divi-engine-test-node: runs one engine for the namespace tests.
//
//   divi-engine-test-node CONFIG.json
//
// CONFIG.json: {"key": "<Base58 key, optional>", "tun": "tun0", "addr": "10.77.0.1/32",
// "listen": [...], "bootstraps": [...], "relays": [...], "relay_boot_delay_ms": N,
// "providers": [...], "nat_map": true|false}. Prints
// "id <peer ID>" and "ready", then reads commands, one a line:
//   add|set <id> <addr,...|-> <prefix=priority,...|->
//   del <id>
//   peer <multiaddr ending in /p2p/<id>>   (address learned, as mDNS would)
//   state <id>        -> "state <text>"
//   traffic           -> "traffic <rx> <tx>"
//   addrs             -> "addrs <advertised multiaddr> ..."
//   relays <multiaddr,...> -> "ok" or "error <text>" (SetRelayList)
//   close             -> "closed threads=<n>", then exits
// Log lines of the engine go to standard output too.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "core/daemon/daemon.h"
#include "core/daemon/host_builder.h"

using namespace divi;
using namespace divi::core;

namespace {

// One line of the command protocol, written whole: the engine's log shares
// standard output (one write per entry), and a line written in pieces could
// get a log entry in its middle.
void Say(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  if (s == "-" || s.empty()) return out;
  std::stringstream ss(s);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

int Threads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: divi-engine-test-node CONFIG.json\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  auto j = nlohmann::json::parse(in);
  auto cfg = std::make_unique<config::Config>();
  if (j.contains("key")) {
    auto key = std::make_shared<config::PrivateKey>();
    if (auto st = key->UnmarshalText(j.at("key").get<std::string>()); !st) {
      std::cerr << st.error().message() << "\n";
      return 1;
    }
    cfg->PrivateKey = key;
  }
  cfg->TUNName = j.at("tun");
  cfg->LocalAddr = *util::Prefix::Parse(j.at("addr").get<std::string>());
  cfg->Metric = 500;
  cfg->ListenAddrs = j.at("listen").get<std::vector<std::string>>();
  cfg->Bootstraps = j.value("bootstraps", std::vector<std::string>{});
  cfg->ProviderServers = j.value("providers", std::vector<std::string>{});
  cfg->Relays = j.value("relays", std::vector<std::string>{});
  cfg->EnableNATMap = j.value("nat_map", false);
  if (j.contains("relay_boot_delay_ms"))
    cfg->RelayBootDelay = std::chrono::milliseconds(j.at("relay_boot_delay_ms").get<int>());
  cfg->LogConfigs = {{"console", "stdout", j.value("level", "info"), "text", false}};
  auto d = daemon::New(std::move(cfg));
  if (!d) {
    Say("error " + d.error().message());
    return 1;
  }
  auto daemon = std::move(*d);
  (void)daemon->Start();
  Say("id " + daemon->LocalID());
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string cmd, id, addrs, routes;
    ss >> cmd >> id >> addrs >> routes;
    if (cmd == "add" || cmd == "set") {
      std::vector<util::Prefix> as;
      bool bad = false;
      for (auto& a : Split(addrs, ',')) {
        auto p = util::Prefix::Parse(a);
        if (p) as.push_back(*p);
        bad = bad || !p;
      }
      daemon::RouteMap rs;
      for (auto& r : Split(routes, ',')) {
        auto eq = r.find('=');
        auto p = eq == std::string::npos ? util::Prefix::Parse("") : util::Prefix::Parse(r.substr(0, eq));
        int priority = p ? std::atoi(r.c_str() + eq + 1) : 0;
        if (p) rs[*p] = static_cast<uint8_t>(priority);
        bad = bad || !p;
      }
      if (bad) {
        Say("error bad command: " + line);
        continue;
      }
      if (cmd == "add") {
        daemon->AddPeerRoutes(id, as, rs);
      } else {
        daemon->SetPeerRoutes(id, as, rs);
      }
      Say("ok");
    } else if (cmd == "del") {
      daemon->DeletePeerRoutes(id);
      Say("ok");
    } else if (cmd == "peer") {
      auto info = daemon::ParsePeerAddr(id);
      if (info) daemon->Host().peer_store().AddAddrs(info->id, info->addrs, std::chrono::hours(1));
      Say(info ? "ok" : "error " + info.error().message());
    } else if (cmd == "state") {
      auto s = daemon->PeerState(id);
      Say("state " + (s ? *s : "error " + s.error().message()));
    } else if (cmd == "traffic") {
      auto t = daemon->Traffic();
      Say("traffic " + std::to_string(t.rx_bytes) + " " + std::to_string(t.tx_bytes));
    } else if (cmd == "relays") {
      auto st = daemon->SetRelayList(Split(id, ','));
      Say(st ? "ok" : "error " + st.error().message());
    } else if (cmd == "addrs") {
      // The host's addresses are read on its own executor.
      auto& host = daemon->Host();
      auto addrs =
          asio::co_spawn(
              host.executor(),
              [&host]() -> libp2p::awaitable<std::vector<libp2p::Multiaddr>> { co_return host.Addrs(); },
              asio::use_future)
              .get();
      std::string out = "addrs";
      for (const auto& a : addrs) out += " " + a.ToString();
      Say(out);
    } else if (cmd == "close") {
      (void)daemon->Close();
      daemon.reset();
      Say("closed threads=" + std::to_string(Threads()));
      return 0;
    }
  }
  return 0;
}
