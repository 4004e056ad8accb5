// The provider server: members post their current libp2p address record
// (POST /provider/add, {"ID": ..., "Addrs": [...]}) and look up another
// member's latest one (GET /provider/get?id=<peer ID>), over HTTPS. Answers
// are {"code", "message", "data"} objects; code 0 is success. GET /ip answers
// the caller's own address as plain text (the clients' public-address lookup).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "server/provider/provider_store.h"

namespace httplib {
class SSLServer;
}

namespace divi::server {

struct ProviderServerOptions {
  std::string listen = "0.0.0.0:8443";  // host:port ([v6]:port); port 0 picks a free one
  std::string cert_file;                // PEM certificate chain
  std::string key_file;                 // PEM private key
  size_t max_body = 64 * 1024;          // bytes of one posted record
  size_t max_records = 100000;          // peers kept at once
  size_t max_addrs = 64;                // addresses in one record
};

class ProviderServer {
 public:
  static Result<std::unique_ptr<ProviderServer>> Start(const ProviderServerOptions& options);
  ~ProviderServer();
  ProviderServer(const ProviderServer&) = delete;
  ProviderServer& operator=(const ProviderServer&) = delete;

  int port() const { return port_; }
  const ProviderStore& store() const { return store_; }
  // Stops listening and waits for the serving thread. Safe to call twice.
  void Stop();

 private:
  explicit ProviderServer(const ProviderServerOptions& options);
  void Route();

  ProviderServerOptions options_;
  ProviderStore store_;
  std::unique_ptr<httplib::SSLServer> http_;
  std::thread thread_;
  int port_ = 0;
};

// The caller's address as /ip answers it: IPv4-mapped IPv6 written as IPv4.
std::string EchoAddress(const std::string& remote);

// "host:port" or "[v6]:port" → host and port; an error when malformed.
Result<std::pair<std::string, int>> SplitHostPort(const std::string& text);

}  // namespace divi::server
