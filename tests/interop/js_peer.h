// Drives one js-libp2p test peer (a script of this folder run by node):
// reads its hello line {"id","addrs"}, then sends one JSON command a line and
// reads one JSON answer a line. Closing its standard input stops it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libp2p/crypto/peer_id.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace libp2p::testing {

struct JsPeer {
  // ns: the namespace the peer runs in; null for the test's own.
  JsPeer(const std::string& script, std::vector<std::string> args, const divi::testing::NetNs* ns = nullptr) {
    using namespace std::chrono_literals;
    std::vector<std::string> argv{"node", script};
    argv.insert(argv.end(), args.begin(), args.end());
    process = std::make_unique<divi::testing::Process>(ns ? ns->Exec(argv) : argv);
    auto hello = process->ReadLine(60s);
    if (!hello) return;
    auto j = nlohmann::json::parse(*hello);
    id = *PeerId::FromString(j["id"].get<std::string>());
    for (const auto& a : j["addrs"]) addrs.push_back(a.get<std::string>());
    started = true;
  }
  ~JsPeer() {
    process->CloseStdin();
    process->Wait(std::chrono::seconds(10));
  }
  JsPeer(const JsPeer&) = delete;
  JsPeer& operator=(const JsPeer&) = delete;

  nlohmann::json Command(const nlohmann::json& cmd) {
    if (!process->WriteLine(cmd.dump())) return nlohmann::json{{"ok", false}};
    auto line = process->ReadLine(std::chrono::seconds(60));
    return line ? nlohmann::json::parse(*line) : nlohmann::json{{"ok", false}, {"error", "no answer"}};
  }
  // The first address of the hello line that contains part.
  std::optional<std::string> AddrWith(std::string_view part) const {
    for (const auto& a : addrs) {
      if (a.find(part) != std::string::npos) return a;
    }
    return std::nullopt;
  }

  std::unique_ptr<divi::testing::Process> process;
  bool started = false;
  PeerId id;
  std::vector<std::string> addrs;
};

}  // namespace libp2p::testing
