// Pieces of the management API shared by its source files.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/api.h"

namespace divi::api {

// The receive and send rates of the tunnel in bytes per second, from two
// readings of the engine's counters about a second apart.
class SpeedMeter {
 public:
  // Takes a reading at time now; nullopt when no engine runs (rates 0).
  void Sample(std::optional<Traffic> traffic, std::chrono::steady_clock::time_point now);
  uint64_t RecvSpeed() const { return recv_.load(std::memory_order_relaxed); }
  uint64_t SendSpeed() const { return send_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::optional<Traffic> last_;
  std::chrono::steady_clock::time_point last_time_;
  std::atomic<uint64_t> recv_{0};
  std::atomic<uint64_t> send_{0};
};

// What every handler shares for the server's lifetime.
struct Context {
  Backend backend;
  Options options;
  std::mutex start_mu;  // one "/start" at a time
  std::mutex key_mu;
  std::string pwd_aes_key;  // PwdAesKey
  SpeedMeter speed;
  std::atomic<bool> stopping{false};

  std::string PwdAesKey();
  void SetPwdAesKey(std::string key);
};

// Host header check: "localhost", a loopback address, or one of the listen
// addresses (any address literal when listening on a wildcard address).
bool HostAllowed(std::string_view host_header, const std::vector<std::string>& listen);
// The origins CORS names by default for a server on port.
std::vector<std::string> DefaultOrigins(const std::vector<std::string>& listen, int port);

void WriteJson(httplib::Response& res, int status, const nlohmann::json& body);

// Registers the routes of the API (guarded ones behind the login guard).
void RegisterRoutes(httplib::Server& svr, const std::shared_ptr<Context>& ctx);
// Registers the diagnostics under "/debug/pprof/".
void RegisterPprof(httplib::Server& svr);

// The delayed start-up connect; returns early when stop is requested.
void autoConnect(Context& ctx, std::stop_token stop);

}  // namespace divi::api
