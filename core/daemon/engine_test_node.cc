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
    std::cout << "error " << d.error().message() << std::endl;
    return 1;
  }
  auto daemon = std::move(*d);
  (void)daemon->Start();
  std::cout << "id " << daemon->LocalID() << std::endl;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::stringstream ss(line);
    std::string cmd, id, addrs, routes;
    ss >> cmd >> id >> addrs >> routes;
    if (cmd == "add" || cmd == "set") {
      std::vector<util::Prefix> as;
      for (auto& a : Split(addrs, ',')) as.push_back(*util::Prefix::Parse(a));
      daemon::RouteMap rs;
      for (auto& r : Split(routes, ',')) {
        auto eq = r.find('=');
        rs[*util::Prefix::Parse(r.substr(0, eq))] = uint8_t(std::stoi(r.substr(eq + 1)));
      }
      if (cmd == "add") {
        daemon->AddPeerRoutes(id, as, rs);
      } else {
        daemon->SetPeerRoutes(id, as, rs);
      }
      std::cout << "ok" << std::endl;
    } else if (cmd == "del") {
      daemon->DeletePeerRoutes(id);
      std::cout << "ok" << std::endl;
    } else if (cmd == "peer") {
      auto info = daemon::ParsePeerAddr(id);
      if (info) daemon->Host().peer_store().AddAddrs(info->id, info->addrs, std::chrono::hours(1));
      std::cout << (info ? "ok" : "error " + info.error().message()) << std::endl;
    } else if (cmd == "state") {
      auto s = daemon->PeerState(id);
      std::cout << "state " << (s ? *s : "error " + s.error().message()) << std::endl;
    } else if (cmd == "traffic") {
      auto t = daemon->Traffic();
      std::cout << "traffic " << t.rx_bytes << " " << t.tx_bytes << std::endl;
    } else if (cmd == "relays") {
      auto st = daemon->SetRelayList(Split(id, ','));
      std::cout << (st ? "ok" : "error " + st.error().message()) << std::endl;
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
      std::cout << out << std::endl;
    } else if (cmd == "close") {
      (void)daemon->Close();
      daemon.reset();
      std::cout << "closed threads=" << Threads() << std::endl;
      return 0;
    }
  }
  return 0;
}
