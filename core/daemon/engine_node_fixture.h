// Runs divi-engine-test-node inside a namespace for the engine's namespace
// tests. Its output is read all the time so that logging never blocks it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace divi::core::daemon::testing {

using namespace std::chrono_literals;
using divi::testing::NetNs;
using divi::testing::Process;

// A peer ID nobody runs.
constexpr const char* kGhost = "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA";

// One engine process.
class Node {
 public:
  // extra: configuration entries that replace the defaults (listening on
  // lan_ip, a bootstrap peer nobody runs).
  Node(const NetNs& ns, const std::string& name, const std::string& lan_ip, const std::string& vpn_addr,
       const nlohmann::json& extra = nlohmann::json::object())
      : ns_(ns), lan_ip_(lan_ip), vpn_(vpn_addr.substr(0, vpn_addr.find('/'))) {
    cfg_ = "/tmp/divi-engine-" + ns.name() + ".json";
    nlohmann::json cfg = {{"tun", "tun0"},
                          {"addr", vpn_addr},
                          {"listen", {"/ip4/" + lan_ip + "/tcp/4001"}},
                          {"bootstraps", {std::string("/ip4/127.0.0.1/tcp/9/p2p/") + kGhost}}};
    cfg.update(extra);
    std::ofstream(cfg_) << cfg.dump();
    proc_ = std::make_unique<Process>(ns.Exec({DIVI_ENGINE_NODE, cfg_}));
    reader_ = std::thread([this] {
      while (auto line = proc_->ReadLine(600s)) {
        std::lock_guard lock(mu_);
        lines_.push_back(*line);
        cv_.notify_all();
      }
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
    auto id = WaitLine("id ");
    id_ = id.substr(3);
    WaitLine("ready");
  }
  ~Node() {
    proc_->CloseStdin();
    proc_->Wait(20s);
    reader_.join();
    std::remove(cfg_.c_str());
  }

  const std::string& id() const { return id_; }
  const std::string& vpn() const { return vpn_; }
  std::string p2p() const { return "/ip4/" + lan_ip_ + "/tcp/4001/p2p/" + id_; }

  // Sends a command and returns the answer line starting with `answer`.
  std::string Command(const std::string& cmd, const std::string& answer = "ok") {
    {
      std::lock_guard lock(mu_);
      seen_ = lines_.size();
    }
    proc_->WriteLine(cmd);
    return WaitLine(answer);
  }
  // Makes `other` a member with its VPN address (and routes) and tells the
  // host where it listens.
  void AddMember(const Node& other, const std::string& routes = "-") {
    Command("add " + other.id() + " " + other.vpn() + "/32 " + routes);
    Command("peer " + other.p2p());
  }
  uint64_t Rx() {
    auto t = Command("traffic", "traffic ");
    return std::stoull(t.substr(8, t.find(' ', 8) - 8));
  }
  bool Logged(const std::string& text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      for (const auto& l : lines_) {
        if (l.find(text) != std::string::npos) return true;
      }
      return ended_;
    }) && !ended_;
  }
  // Output lines so far that contain every one of texts.
  std::vector<std::string> Lines(std::initializer_list<std::string> texts) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      bool all = true;
      for (const auto& t : texts) all = all && l.find(t) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  bool LoggedNow(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string WaitLine(const std::string& prefix) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, 60s, [&] {
      for (size_t i = seen_; i < lines_.size(); ++i) {
        if (lines_[i].starts_with(prefix)) {
          found = lines_[i];
          seen_ = i + 1;
          return true;
        }
      }
      return ended_;
    });
    EXPECT_FALSE(found.empty()) << "no line starting with '" << prefix << "'";
    return found;
  }

 private:
  const NetNs& ns_;
  std::string lan_ip_, vpn_, cfg_, id_;
  std::unique_ptr<Process> proc_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
  bool ended_ = false;
};

}  // namespace divi::core::daemon::testing
