// A whole divi network on one machine for system tests: divi-server (control,
// provider and relay) and clients, each in a network namespace of its own on
// one switch, some of them behind a NAT router. Every address the programs
// would reach outside points into these namespaces or at a closed port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/client_env.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/tls.h"

namespace divi::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::NetNs;
using testing::Process;

constexpr char kServerIp[] = "203.0.113.1";
constexpr char kOverlay[] = "10.99.0.0/24";

// Polls pred every 300 ms until it holds or the time is up.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(300ms);
  }
}

// The first child of a process (the program unshare started).
inline pid_t ChildOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = -1;
  f >> child;
  return child;
}

struct ApiAnswer {
  int status = -1;
  json body;
};

// One client: its namespace, working directory and process.
class Client {
 public:
  Client(std::string name, fs::path dir) : name_(std::move(name)), dir_(std::move(dir)), ns_(name_) {
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data/conf");
    // A fixed display name, so that the members can be told apart, and the
    // engine's debug log (data/logs/p2pCore.log) to read when a test fails.
    std::ofstream(dir_ / "data/conf/config.yaml") << "client_name: " << name_ << "\nlog_able: true\n";
  }
  ~Client() { Stop(); }

  const std::string& name() const { return name_; }
  const NetNs& ns() const { return ns_; }
  const fs::path& dir() const { return dir_; }
  Process* process() { return proc_.get(); }

  // Starts the client in the foreground with env pointing at the server (or
  // at closed ports). It runs in a PID namespace of its own, so that the
  // single-instance check sees only itself; returns once the management API
  // serves.
  bool Start(const std::string& relay_addr, std::vector<std::string> extra_env = {},
             std::vector<std::string> args = {}) {
    std::vector<std::string> env = {std::string("DIVI_SAAS_URL=") + kServerIp + ":9000",
                                    std::string("DIVI_PROVIDER_SERVERS=https://") + kServerIp + ":8443",
                                    "DIVI_CA_FILE=" + ca_file, "DIVI_BOOTSTRAPS=" + relay_addr,
                                    "DIVI_RELAYS=" + relay_addr};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
    for (auto& a : testing::ClientCommand(dir_, kServerIp, env, DIVI_CLIENT_EXE, args)) argv.push_back(a);
    proc_ = std::make_unique<Process>(ns_.Exec(argv));
    return proc_->running() && proc_->WaitFor("daviv地址localhost:9091", 60s).has_value();
  }

  // Stops the client as the service manager would (SIGTERM to the program).
  int Stop() {
    if (!proc_ || !proc_->running()) return -1;
    if (pid_t child = ChildOf(proc_->pid()); child > 0) kill(child, SIGTERM);
    int status = proc_->Wait(30s);
    proc_.reset();
    return status;
  }
  // Ends the client without any chance to say goodbye.
  void Kill() {
    if (!proc_ || !proc_->running()) return;
    if (pid_t child = ChildOf(proc_->pid()); child > 0) kill(child, SIGKILL);
    proc_->Wait(30s);
    proc_.reset();
  }

  ApiAnswer Api(const std::string& method, const std::string& path, const std::string& body = "") const {
    return ns_.Within([&] {
      httplib::Client c("127.0.0.1", 9091);
      c.set_connection_timeout(5, 0);
      c.set_read_timeout(60, 0);
      auto r = method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body, "application/json");
      ApiAnswer a;
      if (!r) return a;
      a.status = r->status;
      a.body = json::parse(r->body, nullptr, false);
      return a;
    });
  }
  ApiAnswer Join(const std::string& token) const {
    return Api("POST", "/start", json{{"token", token}}.dump());
  }

  // The entry of /p2p named `member` (the local one is "<name>(本机)").
  std::optional<json> Member(const std::string& member) const {
    auto a = Api("GET", "/p2p");
    if (a.status != 200 || !a.body.contains("list")) return std::nullopt;
    for (const auto& e : a.body["list"]) {
      if (e.value("name", "") == member) return e;
    }
    return std::nullopt;
  }
  // This client's overlay address as the status page shows it.
  std::string OverlayIp() const {
    auto self = Member(name_ + "(本机)");
    return self ? self->value("ip", "") : "";
  }

  // The engine's log so far (debug lines included).
  std::string EngineLog() const {
    std::ifstream f(dir_ / "data/logs/p2pCore.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  bool Ping(const std::string& ip) const { return ns_.Run({"ping", "-c", "1", "-W", "2", ip}) == 0; }
  bool PingWithin(const std::string& ip, std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return Ping(ip); }, timeout);
  }

  std::string ca_file;

 private:
  std::string name_;
  fs::path dir_;
  NetNs ns_;
  std::unique_ptr<Process> proc_;
};

// The network: a switch, divi-server on it, and clients added by the tests.
class World : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    dir_ = fs::temp_directory_path() / ("divi-e2e-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "server");
    pki_ = std::make_unique<testing::TestPki>(std::vector<std::string>{std::string("IP:") + kServerIp});
    ASSERT_TRUE(pki_->ok());
    sw_ = std::make_unique<NetNs>("sw");
    srv_ = std::make_unique<NetNs>("srv");
    ASSERT_TRUE(sw_->ok() && srv_->ok());
    ASSERT_TRUE(testing::AddBridge(*sw_, "br0"));
    ASSERT_TRUE(testing::Attach(*srv_, "eth0", std::string(kServerIp) + "/24", *sw_, "br0", "p-srv"));
    ASSERT_TRUE(StartServer());
    auto created = Admin({"network", "create", "e2e", kOverlay});
    ASSERT_EQ(created.status, 0) << created.output;
    std::istringstream words(created.output);
    words >> uuid_ >> identifier_;
    ASSERT_EQ(uuid_.size(), 36u) << created.output;
    ASSERT_EQ(identifier_.size(), 9u) << created.output;
  }

  void TearDown() override {
    clients_.clear();  // processes end before their namespaces go
    server_.reset();
    routers_.clear();
    hosts_.clear();
    srv_.reset();
    sw_.reset();
    pki_.reset();
    // DIVI_E2E_KEEP=1 keeps the clients' and server's files (logs) to read.
    if (getenv("DIVI_E2E_KEEP") == nullptr) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }
  }

  bool StartServer() {
    const fs::path d = dir_ / "server";
    server_ = std::make_unique<Process>(
        srv_->Exec({DIVI_SERVER_EXE, "--db", (d / "divi.db").string(), "serve", "--listen", "0.0.0.0:9000",
                    "--provider-listen", "0.0.0.0:8443", "--provider-cert", pki_->cert_file, "--provider-key",
                    pki_->key_file, "--relay-listen", std::string("/ip4/") + kServerIp + "/tcp/4003",
                    "--relay-key", (d / "relay.key").string()}));
    auto line = server_->WaitFor("relay listening on ", 60s);
    if (!line) return false;
    relay_ = line->substr(std::string("relay listening on ").size());
    return true;
  }
  void StopServer() { server_.reset(); }

  testing::CommandResult Admin(std::vector<std::string> args) {
    std::vector<std::string> argv = {DIVI_SERVER_EXE, "--db", (dir_ / "server/divi.db").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::RunCapture(argv);
  }

  // A client on the switch at 203.0.113.<host>. Its default gateway is the
  // server's namespace, which forwards nothing: a LAN whose uplink is down.
  Client& AddClient(const std::string& name, int host) {
    auto& c = NewClient(name);
    EXPECT_TRUE(testing::Attach(c.ns(), "eth0", "203.0.113." + std::to_string(host) + "/24", *sw_, "br0",
                                "p-" + name));
    EXPECT_TRUE(c.ns().DefaultRoute(kServerIp));
    return c;
  }
  // A client behind its own NAT router (203.0.113.<host> outside, 192.168.<host>.0/24 inside).
  Client& AddNatClient(const std::string& name, int host) {
    auto& c = NewClient(name);
    routers_.push_back(std::make_unique<NetNs>("r" + name));
    NetNs& r = *routers_.back();
    const std::string lan = "192.168." + std::to_string(host);
    EXPECT_TRUE(
        testing::Attach(r, "eth0", "203.0.113." + std::to_string(host) + "/24", *sw_, "br0", "p-r" + name));
    EXPECT_TRUE(testing::Link(r, "lan0", lan + ".1/24", c.ns(), "eth0", lan + ".2/24"));
    EXPECT_TRUE(r.EnableForwarding());
    EXPECT_TRUE(r.Masquerade("eth0"));
    EXPECT_TRUE(r.DropUnsolicited("eth0"));
    EXPECT_TRUE(c.ns().DefaultRoute(lan + ".1"));
    return c;
  }
  // A plain host behind a client (the client routes for it): net.2 behind
  // the client's net.1, for a /24 `net` such as "10.88.0".
  NetNs& AddHostBehind(Client& c, const std::string& net) {
    hosts_.push_back(std::make_unique<NetNs>("h" + c.name()));
    NetNs& h = *hosts_.back();
    EXPECT_TRUE(testing::Link(c.ns(), "lan0", net + ".1/24", h, "eth0", net + ".2/24"));
    EXPECT_TRUE(c.ns().EnableForwarding());
    EXPECT_TRUE(h.DefaultRoute(net + ".1"));
    return h;
  }

  Client& NewClient(const std::string& name) {
    clients_.push_back(std::make_unique<Client>(name, dir_ / name));
    clients_.back()->ca_file = pki_->ca_file;
    return *clients_.back();
  }

  fs::path dir_;
  std::unique_ptr<testing::TestPki> pki_;
  std::unique_ptr<NetNs> sw_, srv_;
  std::unique_ptr<Process> server_;
  std::string relay_;
  std::string uuid_, identifier_;
  std::vector<std::unique_ptr<NetNs>> routers_, hosts_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace divi::e2e
