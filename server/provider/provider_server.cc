/*
 * Serves over HTTPS a small registry of peer address records, plus an address echo. POST
 * /provider/add validates a JSON address record, stores it in canonical form under the Base58 peer
 * ID and echoes it back. GET /provider/get looks a record up by any parseable form of that ID.
 * Start loads the certificate, registers the routes, binds and then serves on its own thread.
 * Stop, also run by the destructor, stops the server and joins that thread.
 */
#include "server/provider/provider_server.h"

#include <httplib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libp2p/crypto/addr_info.h"
#include "libp2p/crypto/peer_id.h"

namespace divi::server {
namespace {

using nlohmann::json;

// Every reply uses one JSON envelope of code, message and data. Invalid UTF-8 in the content is
// replaced rather than thrown as an error.
void Reply(httplib::Response& res, int status, int code, const std::string& message, json data = nullptr) {
  json body = {{"code", code}, {"message", message}, {"data", std::move(data)}};
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

}  // namespace

std::string EchoAddress(const std::string& remote) {
  // A dual-stack listener sees IPv4 callers as mapped IPv6 addresses.
  constexpr std::string_view kMapped = "::ffff:";
  if (remote.size() > kMapped.size() && remote.compare(0, kMapped.size(), kMapped) == 0 &&
      remote.find('.') != std::string::npos)
    return remote.substr(kMapped.size());
  return remote;
}

Result<std::pair<std::string, int>> SplitHostPort(const std::string& text) {
  // The last colon separates the port, so "[::1]:8443" gives host "::1" once the brackets are
  // stripped, and port 8443.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Errorf("address {} has no port", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = -1;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // The port must be only digits in 0 to 65535, and 0 is kept so that Start binds any free port.
  if (ec != std::errc() || end != last || port < 0 || port > 65535 || host.empty())
    return Errorf("invalid address {}", text);
  return std::make_pair(host, port);
}

ProviderServer::ProviderServer(const ProviderServerOptions& options)
    : options_(options), store_(options.max_records) {}

ProviderServer::~ProviderServer() { Stop(); }

Result<std::unique_ptr<ProviderServer>> ProviderServer::Start(const ProviderServerOptions& options) {
  auto addr = SplitHostPort(options.listen);
  if (!addr) return addr.error();
  std::unique_ptr<ProviderServer> s(new ProviderServer(options));
  s->http_ = std::make_unique<httplib::SSLServer>(options.cert_file.c_str(), options.key_file.c_str());
  // The constructor does not fail on a bad certificate or key, so validity has to be checked here.
  if (!s->http_->is_valid())
    return Errorf("cannot load the certificate {} or key {}", options.cert_file, options.key_file);
  s->http_->set_payload_max_length(options.max_body);
  // Routes are registered before binding, so no request can arrive before its handler exists.
  s->Route();
  const auto& [host, port] = *addr;
  if (port == 0) {
    // bind_to_any_port returns the chosen port, or a negative value on failure.
    s->port_ = s->http_->bind_to_any_port(host);
    if (s->port_ < 0) return Errorf("cannot listen on {}", options.listen);
  } else {
    if (!s->http_->bind_to_port(host, port)) return Errorf("cannot listen on {}", options.listen);
    s->port_ = port;
  }
  // Shared with the thread, so the loop below can tell a server that failed to start apart from
  // one that is still starting.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  s->thread_ = std::thread([srv = s->http_.get(), ended] {
    srv->listen_after_bind();
    *ended = true;
  });
  // stop() only ends a server that is already running: wait for it, so that
  // a Stop right after Start cannot leave the serving thread behind.
  while (!s->http_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (*ended) return Errorf("cannot serve on {}", options.listen);
  return s;
}

void ProviderServer::Stop() {
  // http_ can be null or already stopped; joining only a joinable thread lets Stop run again from
  // the destructor.
  if (http_) http_->stop();
  if (thread_.joinable()) thread_.join();
}

void ProviderServer::Route() {
  http_->Post("/provider/add", [this](const httplib::Request& req, httplib::Response& res) {
    // Parsing without exceptions: malformed JSON yields a discarded value, which is answered with
    // a 400.
    json body = json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded() || !body.is_object()) return Reply(res, 400, 1, "body is not a JSON object");
    auto info = libp2p::AddrInfoFromJson(body);
    if (!info) return Reply(res, 400, 1, info.error().message());
    if (info->id.empty()) return Reply(res, 400, 1, "missing peer ID");
    if (info->addrs.size() > options_.max_addrs)
      return Reply(res, 400, 1, fmt::format("more than {} addresses", options_.max_addrs));
    // Kept in canonical form: the peer ID in Base58 and each address as our
    // own parser writes it back.
    json record = libp2p::AddrInfoToJson(*info);
    store_.Put(info->id.ToString(), record);
    Reply(res, 200, 0, "ok", std::move(record));
  });

  http_->Get("/provider/get", [this](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("id")) return Reply(res, 400, 1, "missing query parameter id");
    auto id = libp2p::PeerId::FromString(req.get_param_value("id"));
    if (!id) return Reply(res, 400, 1, fmt::format("invalid peer ID: {}", id.error().message()));
    // Keying by the re-encoded ID makes any accepted spelling of a peer ID find the record saved
    // by add.
    std::string key = id->ToString();
    auto record = store_.Get(key);
    // A missing record is HTTP 200 with code 1, so callers must check code, not just the status.
    if (!record) return Reply(res, 200, 1, fmt::format("no record for peer {}", key));
    Reply(res, 200, 0, "", std::move(*record));
  });

  // Public-address echo: the caller's address as this server sees it, as
  // plain text. Clients behind a NAT learn their outside address from it.
  http_->Get("/ip", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 200;
    res.set_content(EchoAddress(req.remote_addr), "text/plain");
  });
}

}  // namespace divi::server
