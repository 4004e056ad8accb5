// The management HTTP API: the server the management page talks to.
//
// InitApi builds the server, binds it (loopback by default, the ApiListen
// setting widens it), prints its address, starts the delayed start-up
// connect and serves until the listener is closed. Every request passes, in
// order: the access log, the Host check (a Host header that names neither a
// loopback address, "localhost" nor a listen address is refused with 403),
// CORS (the answer names the request's origin when it is an allowed one,
// else the API's own first origin; OPTIONS ends with 204), the JavaScript
// content type, then the route with the login guard where it has one.
//
// "/getPort" reports ApiPort, the port this API listens on; "/getSpeed" the
// tunnel's receive and send rates in bytes per second, from readings of the
// engine's counters taken every second.
//
// What the API drives lives elsewhere; it reaches it through Backend, whose
// members the program entry sets. An unset member answers as if the
// underlying service were absent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace divi::api {

// The tunnel's byte counters since the engine started.
struct Traffic {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
};

struct NetworkRef {
  std::string uuid;
  std::string name;
};

struct Backend {
  // Control-plane facade.
  std::function<Status()> ConnectSaas;
  std::function<Result<NetworkRef>(const std::string& token)> Token2Id;
  std::function<Status(const std::string& uuid)> Join;
  std::function<Status()> Close;
  std::function<Status(const std::string& name)> UpdateName;
  std::function<std::vector<std::map<std::string, std::string>>()> GetList;
  std::function<Result<std::string>(const std::string& uuid)> GetNetworkNameByUUID;
  // The current network's routed subnets as JSON ({"cidr": {"gateway", "p2p_id"}}),
  // JSON null before the first update; nullopt without a current network.
  std::function<std::optional<nlohmann::json>()> CoreRoutes;
  // The engine's counters; nullopt when no engine runs.
  std::function<std::optional<Traffic>()> TunnelTraffic;

  // Host helpers.
  std::function<std::vector<std::pair<std::string, std::string>>(const std::vector<std::string>&)> ProbeRtts;
  std::function<Result<nlohmann::json>()> Stun;  // the answer object of "/stun"
  std::function<bool()> FirewallStatus;
  std::function<Status()> OpenFirewall;
  std::function<Status()> CloseFirewall;
  std::function<Status()> OpenAutoStart;
  std::function<Status()> CloseAutoStart;
  std::function<void()> ScanNetwork;  // runs one scan to its end
  std::function<bool()> ScanRunning;
  std::function<std::optional<nlohmann::json>()> ScanResults;  // array of rows; nullopt before any scan
  std::function<bool(int port)> PortCheck;
  std::function<std::string(size_t n)> GenerateRandomString;
  // Opens the page; an error is printed and serving goes on.
  std::function<Status(const std::string& url)> OpenBrowser;
};

struct Options {
  // Folder holding "statics/web"; the executable's folder when empty.
  std::string exe_dir;
  // Bind addresses; settings::ApiListen() when empty.
  std::vector<std::string> listen;
  // Origins CORS names; the API's own (http://localhost:<port> and each listen
  // address) when empty.
  std::vector<std::string> allowed_origins;
  // Open the page in a browser once serving; settings::OpenBrowser() when unset.
  std::optional<bool> open_browser;
  // Run the delayed start-up connect.
  bool auto_connect = true;
  // The pause before the start-up connect and between its checks of the
  // control-plane connection.
  std::chrono::milliseconds connect_pause{1000};
};

// Set once the listener is bound; 0 before.
extern std::atomic<int> ApiPort;

// Builds, binds and serves; returns when serving ends or the server could
// not be set up (see the start-up sequence).
void InitApi(Backend backend, Options options = {});

// Closes the listener (all of its sockets); InitApi then returns. Harmless
// before InitApi and when repeated.
void CloseApiListener();
// True once bound and until closed.
bool ApiListening();

// Saved-token upkeep for the session's CurrentToken: addToken gives every
// entry of that token the name and network name (keeping its use time) or
// appends a new entry used now; updateTokenTime stamps its entries with now.
Status addToken(const std::string& name, const std::string& area_name);
Status updateTokenTime();

}  // namespace divi::api
