/*
 * Starts the management HTTP API and blocks until it stops. InitApi builds one shared Context,
 * opens a rotating access log, picks a port and binds every listen address on it, then gives each
 * server the same setup: access logging, a bare 500 on uncaught exceptions, a pre-routing Host
 * check with CORS headers, the static page mounts, the API routes and the pprof pages. The servers
 * are published under g_mu so CloseApiListener can stop them from another thread, while a
 * speed-sampling thread, an optional auto-connect thread and one serving thread per server run.
 */
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "api/api.h"
#include "api/internal.h"
#include "applog/applog.h"
#include "config/config.h"
#include "core/mlog/writer.h"
#include "settings/settings.h"

namespace divi::api {

// Holds the chosen port once binding is done; it stays 0 when InitApi returns early.
std::atomic<int> ApiPort{0};

namespace {

constexpr char kAccessLog[] = "./data/logs/apiLog.txt";
constexpr int kDefaultPort = 9091;

// g_mu guards g_listener and g_closed, which CloseApiListener and ApiListening use from threads
// other than the serving ones.
std::mutex g_mu;
std::vector<std::shared_ptr<httplib::Server>> g_listener;  // ApiListener: one server per bind address
bool g_closed = false;

// Per thread because a request's pre-routing handler and its logger run on the same worker thread:
// the first stamps the start, the second reads it for the latency.
thread_local std::chrono::steady_clock::time_point t_request_start;

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

// A decimal integer with an optional sign, as the port setting is written.
std::optional<int> ParsePort(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsLoopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool IsAddressLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// An empty listen address counts as a wildcard too.
bool IsWildcard(const std::string& addr) { return addr == "0.0.0.0" || addr == "::" || addr.empty(); }

std::string OriginHost(const std::string& addr) {
  return addr.find(':') != std::string::npos ? "[" + addr + "]" : addr;
}

void AccessLog(const std::shared_ptr<mlog::Writer>& out, const httplib::Request& req,
               const httplib::Response& res) {
  if (!out) return;
  auto latency =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t_request_start);
  (void)out->Write(fmt::format("{} | {:3d} | {:10.3f}ms | {:>15} | {:<7} \"{}\"\n",
                               applog::FormatTime(std::chrono::system_clock::now()), res.status,
                               latency.count(), req.remote_addr, req.method, req.path));
}

void Configure(httplib::Server& svr, const std::shared_ptr<Context>& ctx, const std::string& exe_dir,
               const std::vector<std::string>& listen, const std::vector<std::string>& origins,
               const std::shared_ptr<mlog::Writer>& access) {
  svr.set_logger(
      [access](const httplib::Request& req, const httplib::Response& res) { AccessLog(access, req, res); });
  // Recovery: a handler that fails unexpectedly gets 500 with an empty body.
  svr.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    applog::App().Error("panic recovered: {} {}: {}", req.method, req.path, what);
    res.status = 500;
    res.body.clear();
    res.headers.erase("Content-Type");
  });
  svr.set_pre_routing_handler([listen, origins](const httplib::Request& req, httplib::Response& res) {
    t_request_start = std::chrono::steady_clock::now();
    // Runs before any route or mount, so a disallowed Host gets 403 for static files and OPTIONS
    // as well.
    if (!HostAllowed(req.get_header_value("Host"), listen)) {
      WriteJson(res, 403, {{"msg", "forbidden host"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // cors
    std::string origin = req.get_header_value("Origin");
    bool known = std::find(origins.begin(), origins.end(), origin) != origins.end();
    // An exact match echoes the origin; any other origin gets the first listed one, which the
    // browser will not match, and an empty list sends an empty header. Vary: Origin keeps caches
    // from reusing one origin's answer for another.
    res.set_header("Access-Control-Allow-Origin", known ? origin : (origins.empty() ? "" : origins.front()));
    res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    res.set_header("Access-Control-Allow-Headers",
                   "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    res.set_header("Access-Control-Allow-Credentials", "true");
    res.set_header("Access-Control-Max-Age", "86400");
    // Preflight requests end here with 204, before the routes and the login guard see them.
    if (req.method == "OPTIONS") {
      res.status = 204;
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page folder: "/home" itself is answered with its folder form, and
    // only "/home/..." reaches the files.
    if (req.path == "/home" && (req.method == "GET" || req.method == "HEAD")) {
      // The folder form lets the page's relative links resolve under "/home/".
      res.set_redirect("/home/", 301);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Paths that merely share the leading letters, such as "/homework" or "/assetsx", end with 404
    // here; "/assets" itself passes on.
    if ((req.path.starts_with("/home") && !req.path.starts_with("/home/")) ||
        (req.path.starts_with("/assets") && req.path != "/assets" && !req.path.starts_with("/assets/"))) {
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // setJavaScriptContentType: script files go out as "text/javascript".
  svr.set_file_extension_and_mimetype_mapping("js", "text/javascript");
  // "/" goes to "/home", which the pre-routing handler then sends on to "/home/".
  svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/home", 302); });
  svr.set_mount_point("/home", exe_dir + "/statics/web");
  svr.set_mount_point("/assets", exe_dir + "/statics/web/assets");
  RegisterRoutes(svr, ctx);
}

void SpeedLoop(Context& ctx, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    ctx.speed.Sample(ctx.backend.TunnelTraffic ? ctx.backend.TunnelTraffic() : std::nullopt,
                     std::chrono::steady_clock::now());
    std::unique_lock lock(mu);
    // wait_for with a stop token returns the predicate, always false, both on timeout and on stop;
    // the explicit check tells the two apart, so sampling runs once a second until stopped.
    if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; }) || stop.stop_requested())
      return;
  }
}

}  // namespace

std::string Context::PwdAesKey() {
  std::lock_guard lock(key_mu);
  return pwd_aes_key;
}

void Context::SetPwdAesKey(std::string key) {
  std::lock_guard lock(key_mu);
  pwd_aes_key = std::move(key);
}

// Rates are byte differences over the seconds between readings: 1,000,000 then 1,250,000 received
// bytes 0.5 s apart give 500,000 B/s.
void SpeedMeter::Sample(std::optional<Traffic> traffic, std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  if (!traffic) {
    last_.reset();
    recv_ = 0;
    send_ = 0;
    return;
  }
  // now > last_time_ keeps the divisor above zero.
  if (last_ && now > last_time_ && traffic->rx_bytes >= last_->rx_bytes &&
      traffic->tx_bytes >= last_->tx_bytes) {
    double secs = std::chrono::duration<double>(now - last_time_).count();
    recv_ = static_cast<uint64_t>(static_cast<double>(traffic->rx_bytes - last_->rx_bytes) / secs);
    send_ = static_cast<uint64_t>(static_cast<double>(traffic->tx_bytes - last_->tx_bytes) / secs);
  } else {
    // The first reading of an engine (or a new engine's smaller counters).
    recv_ = 0;
    send_ = 0;
  }
  last_ = traffic;
  last_time_ = now;
}

bool HostAllowed(std::string_view host_header, const std::vector<std::string>& listen) {
  if (host_header.empty()) return false;
  std::string_view host = host_header;
  if (host.front() == '[') {
    auto end = host.find(']');
    if (end == std::string_view::npos) return false;
    std::string_view rest = host.substr(end + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = host.substr(0, end + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (host.find(':') != colon) return false;  // a bare IPv6 address is not a valid Host
    host = host.substr(0, colon);
  }
  std::string name = LowerAscii(StripBrackets(host));
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost") return true;
  if (IsLoopbackLiteral(name)) return true;
  for (const auto& addr : listen) {
    if (IsWildcard(addr)) {
      // Rebinding needs a name; an address literal cannot be rebound.
      if (IsAddressLiteral(name)) return true;
    } else if (LowerAscii(StripBrackets(addr)) == name) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> DefaultOrigins(const std::vector<std::string>& listen, int port) {
  std::vector<std::string> out{fmt::format("http://localhost:{}", port)};
  auto add = [&](const std::string& o) {
    if (std::find(out.begin(), out.end(), o) == out.end()) out.push_back(o);
  };
  for (const auto& addr : listen) {
    if (IsWildcard(addr)) continue;
    add(fmt::format("http://{}:{}", OriginHost(StripBrackets(addr)), port));
  }
  add(fmt::format("http://127.0.0.1:{}", port));
  add(fmt::format("http://[::1]:{}", port));
  return out;
}

void WriteJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // The replace handler turns invalid UTF-8 into U+FFFD instead of letting dump throw.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json; charset=utf-8");
}

void CloseApiListener() {
  std::lock_guard lock(g_mu);
  // g_closed makes ApiListening false though g_listener keeps the stopped servers; each stop makes
  // that server's listen_after_bind return.
  g_closed = true;
  for (auto& s : g_listener) s->stop();
}

bool ApiListening() {
  std::lock_guard lock(g_mu);
  return !g_closed && !g_listener.empty();
}

// Blocks the caller until every server has stopped.
void InitApi(Backend backend, Options options) {
  auto ctx = std::make_shared<Context>();
  ctx->backend = std::move(backend);
  ctx->options = std::move(options);
  const Options& opt = ctx->options;

  // The access log.
  mlog::RotateOptions rotation;
  rotation.max_bytes = 20 * mlog::kMegabyte;
  rotation.max_backups = 10;
  rotation.max_age_days = 10;
  rotation.compress = true;
  std::shared_ptr<mlog::Writer> access = mlog::OpenRotatingFile(kAccessLog, rotation);

  std::string exe_dir = opt.exe_dir.empty() ? ExecutableDir() : opt.exe_dir;
  // Without a folder for the mounts it returns before binding, leaving ApiPort at 0.
  if (exe_dir.empty()) return;

  // The port: the "port" configuration value, else the "port" environment
  // variable, else 9091 when free, else one of 10000-10099.
  int port = 0;
  std::string port_text = config::GetString("port");
  if (port_text.empty()) {
    const char* env = std::getenv("port");
    if (env != nullptr) port_text = env;
  }
  if (!port_text.empty()) {
    auto parsed = ParsePort(port_text);
    if (!parsed) {
      fmt::print("端口配置格式错误\n");
      std::fflush(stdout);
      return;
    }
    port = *parsed;
  } else if (!ctx->backend.PortCheck || ctx->backend.PortCheck(kDefaultPort)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    port = kDefaultPort;
  } else {
    std::random_device rd;
    port = 10000 + std::uniform_int_distribution<int>(0, 99)(rd);
  }

  std::vector<std::string> listen = opt.listen.empty() ? settings::ApiListen() : opt.listen;
  if (listen.empty()) listen = {"127.0.0.1", "::1"};

  // Bind every address on one port; an address that cannot be bound (no IPv6
  // here, say) is logged and left out as long as another one is bound.
  std::vector<std::shared_ptr<httplib::Server>> servers;
  std::vector<std::string> bound;
  for (const auto& addr : listen) {
    auto svr = std::make_shared<httplib::Server>();
    // Address reuse rather than port sharing: a second instance cannot take
    // the port too, and the connections a stopped run left in TIME_WAIT do
    // not keep the next run (or its port check) off the port.
    svr->set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    std::string host = StripBrackets(addr);
    bool ok;
    // Cleared so the log shows only an error set by this bind.
    errno = 0;
    // A configured port of 0 lets the system pick one on the first address that binds, say 41234,
    // and later addresses then bind that same port.
    if (port == 0) {
      int p = svr->bind_to_any_port(host);
      ok = p > 0;
      if (ok) port = p;
    } else {
      ok = svr->bind_to_port(host, port);
    }
    if (!ok) {
      applog::App().Error("api 启动失败:{}", fmt::format("listen tcp {}:{}: {}", OriginHost(host), port,
                                                         errno != 0 ? std::strerror(errno) : "bind failed"));
      continue;
    }
    servers.push_back(svr);
    bound.push_back(host);
  }
  if (servers.empty()) return;

  std::vector<std::string> origins =
      opt.allowed_origins.empty() ? DefaultOrigins(listen, port) : opt.allowed_origins;
  for (auto& svr : servers) {
    Configure(*svr, ctx, exe_dir, listen, origins, access);
    RegisterPprof(*svr);
  }
  {
    std::lock_guard lock(g_mu);
    g_listener = servers;
    // Reset so a later InitApi after CloseApiListener listens again.
    g_closed = false;
  }
  ApiPort = port;

  fmt::print("daviv地址localhost:{}\n", port);
  fmt::print("即将打开管理页面...\n");
  std::fflush(stdout);
  if (opt.open_browser.value_or(settings::OpenBrowser()) && ctx->backend.OpenBrowser) {
    auto st = ctx->backend.OpenBrowser(fmt::format("http://localhost:{}", port));
    if (!st) {
      fmt::print("管理页面打开失败: {}\n", st.error().message());
      std::fflush(stdout);
    }
  }

  // Both threads hold ctx by shared_ptr, keeping the Context alive while they run.
  std::jthread speed([ctx](std::stop_token stop) { SpeedLoop(*ctx, stop); });
  std::jthread connect;
  if (opt.auto_connect) connect = std::jthread([ctx](std::stop_token stop) { autoConnect(*ctx, stop); });

  std::vector<std::jthread> serving;
  // int rather than bool because std::vector<bool> packs bits, so threads writing neighbouring
  // elements would race.
  std::vector<int> results(servers.size(), 1);
  for (size_t i = 0; i < servers.size(); i++) {
    // Capturing by reference holds because every thread is joined below before servers and results
    // go away.
    serving.emplace_back([&, i] { results[i] = servers[i]->listen_after_bind() ? 1 : 0; });
  }
  // Serving ends when the listener closes; one address failing closes the rest.
  for (size_t i = 0; i < serving.size(); i++) {
    serving[i].join();
    if (results[i] == 0) {
      applog::App().Error("api 启动失败:{}", fmt::format("serve {}: accept failed", bound[i]));
      CloseApiListener();
    } else {
      CloseApiListener();
    }
  }
  // request_stop lets both helper threads wind down together; the jthread destructors then join
  // them.
  ctx->stopping = true;
  connect.request_stop();
  speed.request_stop();
}

}  // namespace divi::api
