// The route handlers: password and login, connection and saved tokens,
// status, settings and tools.
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "api/api.h"
#include "api/auth.h"
#include "api/internal.h"
#include "applog/applog.h"
#include "config/config.h"
#include "data/session.h"
#include "settings/settings.h"
#include "utils/cipher.h"

namespace divi::api {
namespace {

using httplib::Request;
using httplib::Response;
using Json = nlohmann::json;

// Wall-clock seconds since the Unix epoch, the unit ParseToken and the saved token use times take.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Ok(Response& res, Json body) { WriteJson(res, 200, body); }
// Failures answer 400 with a one-field object whose key, "msg" or "errmsg", each handler picks.
void Fail(Response& res, const char* key, const std::string& text) { WriteJson(res, 400, {{key, text}}); }

// A form field of a POST body (URL-encoded or multipart).
std::string FormValue(const Request& req, const char* name) {
  // A multipart part with the field's name wins over a URL or form parameter of the same name.
  if (req.has_file(name)) return req.get_file_value(name).content;
  return req.get_param_value(name);
}

// checkToken: the login guard in front of every guarded route.
bool checkToken(const Request& req, Response& res) {
  // With no password stored, every guarded route is open.
  if (!config::PwExists()) return true;
  // The header value is used whole as the token; no scheme prefix is removed.
  std::string token = req.get_header_value("Authorization");
  if (token.empty()) {
    WriteJson(res, 401, {{"msg", "请登录"}});
    return false;
  }
  int64_t now = UnixNow();
  auto claims = ParseToken(token, settings::JwtKey(), now);
  if (!claims) {
    applog::App().Info("token检查失败:{}\n", claims.error().message());
    WriteJson(res, 401, {{"msg", "token无效，请重新登录"}});
    return false;
  }
  // ParseToken lets a token without exp through; here an exp of 0 is refused too, so only tokens
  // that carry an expiry are accepted.
  if (claims->Claims.ExpiresAt == 0 || claims->Claims.ExpiresAt < now) {
    WriteJson(res, 401, {{"msg", "token过期，请重新登录"}});
    return false;
  }
  return true;
}

// Wraps a handler so it runs only when checkToken passes; otherwise checkToken has already written
// the 401 answer.
httplib::Server::Handler Guarded(httplib::Server::Handler h) {
  return [h = std::move(h)](const Request& req, Response& res) {
    if (checkToken(req, res)) h(req, res);
  };
}

// Decrypts a password the page sent under PwdAesKey.
Result<std::string> OpenPassword(Context& ctx, const std::string& field) {
  // The key is the one getPwdAesKey last stored in the shared Context, so a key must be fetched
  // before any password field is sent, and a later fetch replaces it for every client.
  return utils::AesDecryptByKey(field, ctx.PwdAesKey());
}

// Stores plain as a fresh hash.
Status StorePassword(std::string_view plain, const char* hash_failure, Response& res) {
  // Writes the 400 answer itself on failure, so callers just return; hash_failure is the message
  // prefix for a hashing error.
  auto hash = HashPassword(plain);
  if (!hash) {
    Fail(res, "msg", hash_failure + hash.error().message());
    return hash.error();
  }
  auto st = config::SetPwd(*hash);
  if (!st) {
    Fail(res, "msg", "密码保存失败:" + st.error().message());
    return st.error();
  }
  return Status::Ok();
}

// Rewrites a stored password of the older form as a hash once it has been
// checked; a failure leaves the old form, which still works.
void UpgradeStoredPassword(std::string_view plain, std::string_view stored) {
  if (IsPasswordHash(stored)) return;
  auto hash = HashPassword(plain);
  // A hashing error is folded into the same Status, so both failures are only logged and the login
  // still succeeds.
  Status st = hash ? config::SetPwd(*hash) : Status(hash.error());
  if (!st) applog::App().Error("password upgrade failed: {}", st.error().message());
}

// ---- password and login ----

void existsPwd(Context&, const Request&, Response& res) {
  // exists is reported as 1 or 0.
  Ok(res, {{"msg", "ok"}, {"exists", config::PwExists() ? 1 : 0}});
}

void getPwdAesKey(Context& ctx, const Request&, Response& res) {
  // An empty key without the helper, otherwise 32 random characters.
  std::string key = ctx.backend.GenerateRandomString ? ctx.backend.GenerateRandomString(32) : std::string();
  ctx.SetPwdAesKey(key);
  Ok(res, {{"msg", "ok"}, {"key", key}});
}

void setPwd(Context& ctx, const Request& req, Response& res) {
  // Only creates a password when none exists; changing one goes through resetPwd, which needs the
  // old one.
  if (config::PwExists()) return Fail(res, "msg", "已存在密码，请尝试重置密码");
  std::string pwd = FormValue(req, "pwd");
  if (pwd.empty()) return Fail(res, "msg", "密码不能为空");
  auto plain = OpenPassword(ctx, pwd);
  if (!plain) return Fail(res, "msg", "密码解密失败:" + plain.error().message());
  if (!StorePassword(*plain, "密码加密失败:", res)) return;
  Ok(res, {{"msg", "ok"}});
}

void resetPwd(Context& ctx, const Request& req, Response& res) {
  if (!config::PwExists()) return Fail(res, "msg", "尚未设置密码，不能设置新密码");
  std::string old_field = FormValue(req, "oldPwd");
  if (old_field.empty()) return Fail(res, "msg", "旧密码不能为空");
  std::string new_field = FormValue(req, "newPwd");
  if (new_field.empty()) return Fail(res, "msg", "新密码不能为空");
  auto old_plain = OpenPassword(ctx, old_field);
  if (!old_plain) return Fail(res, "msg", "旧密码解密失败:" + old_plain.error().message());
  // The old password is checked in either stored form; an error here means the check could not be
  // made, not that the password was wrong.
  auto same = CheckPassword(*old_plain, config::GetPwd());
  if (!same) return Fail(res, "msg", "旧密码加密失败:" + same.error().message());
  if (!*same) return Fail(res, "msg", "旧密码错误");
  auto new_plain = OpenPassword(ctx, new_field);
  if (!new_plain) return Fail(res, "msg", "新密码解密失败:" + new_plain.error().message());
  // The new password is always stored hashed, whatever form the old one had.
  if (!StorePassword(*new_plain, "新密码加密失败:", res)) return;
  Ok(res, {{"msg", "ok"}});
}

void login(Context& ctx, const Request& req, Response& res) {
  // Any exception thrown below becomes a generic 400 instead of leaving the handler.
  try {
    if (!config::PwExists()) return Fail(res, "msg", "尚未设置密码，不需要登录");
    std::string pwd = FormValue(req, "pwd");
    if (pwd.empty()) return Fail(res, "msg", "密码不能为空");
    auto plain = OpenPassword(ctx, pwd);
    if (!plain) return Fail(res, "msg", "密码解密失败:" + plain.error().message());
    std::string stored = config::GetPwd();
    auto same = CheckPassword(*plain, stored);
    if (!same) return Fail(res, "msg", "密码加密失败:" + same.error().message());
    if (!*same) return Fail(res, "msg", "密码错误");
    // Runs only after a successful check, so an older cipher-text password becomes a hash at its
    // first successful login.
    UpgradeStoredPassword(*plain, stored);
    auto token = IssueToken(settings::JwtKey(), UnixNow());
    if (!token) return Fail(res, "msg", "token生成失败:" + token.error().message());
    Ok(res, {{"msg", "ok"}, {"token", *token}});
  } catch (const std::exception&) {
    Fail(res, "msg", "操作失败");
  }
}

void delPwd(Context& ctx, const Request& req, Response& res) {
  // Without a stored password the call succeeds and changes nothing.
  if (!config::PwExists()) return Ok(res, {{"msg", "操作成功"}});
  std::string pwd = FormValue(req, "pwd");
  if (pwd.empty()) return Fail(res, "msg", "密码不能为空");
  auto plain = OpenPassword(ctx, pwd);
  if (!plain) return Fail(res, "msg", "密码解密失败:" + plain.error().message());
  auto same = CheckPassword(*plain, config::GetPwd());
  if (!same) return Fail(res, "msg", "密码加密失败:" + same.error().message());
  if (!*same) return Fail(res, "msg", "密码错误");
  (void)config::SetPwd("");
  Ok(res, {{"msg", "操作成功"}});
}

// ---- connection and saved tokens ----

// A JSON body decoded into one text field; a field of another type or a
// body that is no JSON object is an error.
Result<std::string> BindText(const Request& req, const char* key) {
  // An empty body reports "EOF".
  if (req.body.empty()) return Error("EOF");
  auto body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    try {
      (void)Json::parse(req.body);
    } catch (const std::exception& e) {
      return Error(e.what());
    }
    return Error("invalid JSON");
  }
  // A literal null body, like a null or missing field, gives an empty string, which callers refuse
  // as empty: {"token":null} ends in the same answer as {}.
  if (body.is_null()) return std::string();
  if (!body.is_object()) return Errorf("cannot decode {} into an object", body.type_name());
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  // {"token":5} fails with a type message instead of being converted.
  if (!it->is_string()) return Errorf("field \"{}\" must be a string, not {}", key, it->type_name());
  return it->get<std::string>();
}

Status Unavailable(const char* what) { return Errorf("{} unavailable", what); }

// After a control-plane connect: the state, then the saved list.
void MarkJoined(const std::string& uuid, const std::string& area_name) {
  // CurrentToken is stored before addToken and updateTokenTime because both look up the saved
  // entry through it; stored later, the network would be filed under the previous token.
  auto& s = data::Session();
  s.ConnectTime.Store(std::chrono::system_clock::now());
  s.ConnState = data::kConnected;
  s.JoinedViaSaas = 1;
  s.CurrentToken.Store(uuid);
  if (auto st = addToken(s.LocalNodeName.Load(), area_name); !st) {
    applog::App().Error("保存token失败:{}", st.error().message());
  }
  if (auto st = updateTokenTime(); !st) applog::App().Error("保存token失败:{}", st.error().message());
  data::SendPeerEvent();
}

void startSocket(Context& ctx, const Request& req, Response& res) {
  // Serialises /start calls so each one checks the state left by the previous one.
  std::lock_guard lock(ctx.start_mu);
  auto& s = data::Session();
  if (s.ConnState != data::kIdle) return Fail(res, "errmsg", "请关闭成功后再连接");
  auto token = BindText(req, "token");
  if (!token) return Fail(res, "errmsg", "参数错误: " + token.error().message());
  if (token->empty()) return Fail(res, "errmsg", "token不能为空");
  // Token length picks the path: 9 or 36 characters go to the control plane, which Token2Id turns
  // into a network uuid before Join; any other length is taken as an AES-encrypted local token.
  if (token->size() == 9 || token->size() == 36) {
    Status connected = ctx.backend.ConnectSaas ? ctx.backend.ConnectSaas() : Unavailable("control plane");
    // Control-plane failures answer under "msg", the local-token ones under "errmsg".
    if (!connected) return Fail(res, "msg", "无法连接到saas，请重试");
    Result<NetworkRef> ref =
        ctx.backend.Token2Id ? ctx.backend.Token2Id(*token) : Result<NetworkRef>(Error("saas cli is nil"));
    if (!ref) return Fail(res, "msg", "ID转换错误: " + ref.error().message());
    Status joined = ctx.backend.Join ? ctx.backend.Join(ref->uuid) : Unavailable("control plane");
    if (!joined) return Fail(res, "msg", "连接失败:" + joined.error().message());
    MarkJoined(ref->uuid, ref->name);
    return Ok(res, {{"msg", "ok"}});
  }
  auto plain = utils::AesDecrypt(*token);
  if (!plain) return Fail(res, "errmsg", "token解析失败:" + plain.error().message());
  // The local token must decrypt, decode and name a server, a client IP and an interface before
  // anything is stored.
  auto decoded = config::DecodeToken(*plain);
  if (!decoded) return Fail(res, "errmsg", "token格式错误:" + decoded.error().message());
  if (decoded->Server.empty()) return Fail(res, "errmsg", "服务端地址为空");
  if (decoded->CIp.empty()) return Fail(res, "errmsg", "客户端IP为空");
  if (decoded->Cn.empty()) return Fail(res, "errmsg", "客户端网卡名称为空");
  // CurrentToken is set and the decoded token handed on; ConnState is not changed here.
  s.CurrentToken.Store(*token);
  data::SendToken(*decoded);
  s.JoinedViaSaas = 0;
  Ok(res, {{"msg", "ok"}});
}

void closeSocket(Context& ctx, const Request&, Response& res) {
  auto& s = data::Session();
  int state = s.ConnState;
  // Idle or already closing: nothing to close.
  if (state == data::kIdle || state == data::kClosing) return Fail(res, "errmsg", "请连接后再关闭");
  // A control-plane join is closed through Backend.Close; whatever Close returns, the node name,
  // address and state are reset to idle afterwards.
  if (s.JoinedViaSaas == 1) {
    Status closed = ctx.backend.Close ? ctx.backend.Close() : Unavailable("control plane");
    if (!closed) {
      Fail(res, "errmsg", "关闭失败:" + closed.error().message());
    } else {
      Ok(res, {{"msg", "ok"}});
    }
    fmt::print("关闭saas\n");
    std::fflush(stdout);
    s.LocalNodeName.Store("");
    s.LocalAddress.Store("");
    s.ConnState = data::kIdle;
    return;
  }
  // A local-token connection is closed through data::SendClose.
  data::SendClose();
  Ok(res, {{"msg", "ok"}});
}

void getTokens(Context&, const Request&, Response& res) {
  auto list = config::GetToken();
  if (!list) return Fail(res, "errmsg", list.error().message());
  Json arr = Json::array();
  for (const auto& t : *list) arr.push_back(t);
  Ok(res, {{"msg", "ok"}, {"list", arr}});
}

void delToken(Context&, const Request& req, Response& res) {
  std::string token = FormValue(req, "token");
  if (token.empty()) return Fail(res, "errmsg", "token不能为空");
  if (auto st = config::DelToken(token); !st) return Fail(res, "errmsg", st.error().message());
  Ok(res, {{"msg", "ok"}});
}

void getConnStatus(Context&, const Request&, Response& res) {
  auto& s = data::Session();
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(s.ConnectTime.Load().time_since_epoch()).count();
  // time is ConnectTime in Unix seconds; any non-positive value is reported as 0.
  Ok(res, {{"msg", "ok"}, {"open", s.ConnState.load()}, {"time", secs > 0 ? secs : 0}});
}

void setClientName(Context& ctx, const Request& req, Response& res) {
  auto name = BindText(req, "clientName");
  if (!name) return Fail(res, "errmsg", "参数错误: " + name.error().message());
  if (name->empty()) return Fail(res, "errmsg", "客户端名称不能为空");
  if (auto st = config::SetClientName(*name); !st) return Fail(res, "errmsg", st.error().message());
  // The result of the control-plane rename is ignored, so the stored name and the session change
  // either way.
  if (ctx.backend.UpdateName) (void)ctx.backend.UpdateName(*name);
  auto& s = data::Session();
  s.LocalNodeName.Store(*name);
  (void)config::UpdateTokenName(s.CurrentToken.Load(), *name);
  Ok(res, {{"msg", "操作成功"}});
}

void getClientName(Context&, const Request&, Response& res) {
  Ok(res, {{"name", config::GetString("client_name")}});
}

// ---- status ----

std::string UpTo(const std::string& s, char c) { return s.substr(0, s.find(c)); }

void getStatus(Context& ctx, const Request&, Response& res) {
  auto& s = data::Session();
  std::string node = s.LocalNodeName.Load();
  // No local node name: an empty list.
  if (node.empty()) return Ok(res, {{"msg", "ok"}, {"list", Json::array()}});
  std::vector<std::map<std::string, std::string>> list;
  list.push_back({{"name", node + "(本机)"},
                  {"ip", UpTo(s.LocalAddress.Load(), '/')},
                  {"OsName", s.LocalOsName.Load()}});
  // Control-plane peers are added only for a control-plane join.
  if (s.JoinedViaSaas == 1 && ctx.backend.GetList) {
    for (auto& m : ctx.backend.GetList()) list.push_back(std::move(m));
  }
  std::vector<std::string> targets;
  for (const auto& e : list) {
    auto st = e.find("status");
    if (st != e.end() && st->second == "已连接") targets.push_back(UpTo(e.at("ip"), ':'));
  }
  std::vector<std::pair<std::string, std::string>> rtts;
  if (!targets.empty()) {
    if (ctx.backend.ProbeRtts) {
      rtts = ctx.backend.ProbeRtts(targets);
    } else {
      // Without a prober each target gets the unknown marker instead of a round-trip time.
      for (const auto& t : targets) rtts.emplace_back(t, "未知");
    }
  }
  // Each result goes to every row whose ip, cut at ':', matches it, so rows sharing an address
  // share the value.
  for (const auto& [target, rtt] : rtts) {
    for (auto& e : list) {
      auto ip = e.find("ip");
      if (ip != e.end() && UpTo(ip->second, ':') == target) e["rtt"] = rtt;
    }
  }
  // Rows sort by name in descending byte order, a row without a name counting as empty: names "b",
  // "a", "c" come out as c, b, a.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    auto an = a.find("name"), bn = b.find("name");
    std::string_view x = an == a.end() ? "" : std::string_view(an->second);
    std::string_view y = bn == b.end() ? "" : std::string_view(bn->second);
    return x > y;
  });
  Json arr = Json::array();
  for (const auto& e : list) arr.push_back(e);
  Ok(res, {{"msg", "ok"}, {"list", arr}});
}

void coreRoute(Context& ctx, const Request&, Response& res) {
  // With no current network or no backend the answer is an empty object; a network with no update
  // yet answers JSON null.
  std::optional<Json> routes = ctx.backend.CoreRoutes ? ctx.backend.CoreRoutes() : std::nullopt;
  Ok(res, routes ? *routes : Json::object());
}

void getStun(Context& ctx, const Request&, Response& res) {
  Result<Json> answer =
      ctx.backend.Stun ? ctx.backend.Stun() : Result<Json>(Error("STUN client unavailable"));
  if (!answer) return Fail(res, "errmsg", "获取STUN信息失败:" + answer.error().message());
  Ok(res, *answer);
}

void getSpeed(Context& ctx, const Request&, Response& res) {
  // Only reads the latest rates kept in ctx.speed; the sampling happens elsewhere.
  Ok(res, {{"recv", ctx.speed.RecvSpeed()}, {"send", ctx.speed.SendSpeed()}});
}

// Matches exact upper- or lower-case names only; anything else, such as "Info" or "trace", selects
// debug.
int LevelCode(const std::string& name) {
  static const std::map<std::string, int> kLevels = {{"DEBUG", applog::kDebug}, {"debug", applog::kDebug},
                                                     {"INFO", applog::kInfo},   {"info", applog::kInfo},
                                                     {"WARN", applog::kWarn},   {"warn", applog::kWarn},
                                                     {"ERROR", applog::kError}, {"error", applog::kError},
                                                     {"OFF", applog::kOff},     {"off", applog::kOff}};
  auto it = kLevels.find(name);
  return it == kLevels.end() ? applog::kDebug : it->second;
}

// ---- settings and tools ----

void setAutoStart(Context& ctx, const Request&, Response& res) {
  // The stored setting toggles: "open" turns start at logon off, anything else, unset included,
  // turns it on. The host change comes first and the setting is written only after it succeeds.
  if (config::GetString("auto_start") == "open") {
    Status st = ctx.backend.CloseAutoStart ? ctx.backend.CloseAutoStart() : Unavailable("start at logon");
    if (!st) return Fail(res, "msg", "关闭失败:" + st.error().message());
    if (auto w = config::SetAutoStart("close"); !w)
      return Fail(res, "msg", "关闭失败:" + w.error().message());
  } else {
    Status st = ctx.backend.OpenAutoStart ? ctx.backend.OpenAutoStart() : Unavailable("start at logon");
    if (!st) return Fail(res, "msg", "开启失败:" + st.error().message());
    if (auto w = config::SetAutoStart("open"); !w) return Fail(res, "msg", "开启失败:" + w.error().message());
  }
  Ok(res, {{"msg", "操作成功"}});
}

void getAutoStart(Context&, const Request&, Response& res) {
  std::string v = config::GetString("auto_start");
  // An unset setting is reported as "close".
  Ok(res, {{"status", v.empty() ? "close" : v}});
}

// Failures still answer 200, with the message under "err" instead of "msg".
void FireSwitch(Response& res, const std::function<Status()>& fn) {
  Status st = fn ? fn() : Unavailable("firewall control");
  if (!st) return Ok(res, {{"err", st.error().message()}});
  Ok(res, {{"msg", "ok"}});
}

}  // namespace

// Every handler reaches the shared Context through a captured shared_ptr, which keeps it alive as
// long as the server holds the handlers. bind yields an open route, guarded puts checkToken in
// front of it.
void RegisterRoutes(httplib::Server& svr, const std::shared_ptr<Context>& ctx) {
  using Fn = void (*)(Context&, const Request&, Response&);
  auto bind = [ctx](Fn fn) -> httplib::Server::Handler {
    return [ctx, fn](const Request& req, Response& res) { fn(*ctx, req, res); };
  };
  auto guarded = [&](Fn fn) { return Guarded(bind(fn)); };

  svr.Get("/p2p", guarded(getStatus));
  svr.Get("/log/level", guarded([](Context&, const Request&, Response& res) {
            Ok(res, {{"msg", "ok"}, {"open", applog::App().Level() == applog::kOff ? "close" : "open"}});
          }));
  // The level name is the path segment, as in /log/warn; the answer is an empty 200.
  svr.Get(R"(/log/([^/]+))", guarded([](Context&, const Request& req, Response& res) {
            applog::App().SetLevel(LevelCode(req.matches[1].str()));
            res.status = 200;
          }));
  svr.Get("/t", guarded([](Context&, const Request&, Response& res) { Ok(res, {{"msg", "ok"}}); }));
  svr.Get(R"(/p2ptest/([^/]+)/([^/]+))", guarded([](Context&, const Request&, Response& res) {
            Ok(res, {{"msg", "fail"}});
          }));
  svr.Get("/firestatus", guarded([](Context& c, const Request&, Response& res) {
            // Without FirewallStatus the firewall is reported as closed.
            bool on = c.backend.FirewallStatus && c.backend.FirewallStatus();
            Ok(res, {{"msg", "ok"}, {"fire", on ? "open" : "close"}});
          }));
  svr.Post("/openfire", guarded([](Context& c, const Request&, Response& res) {
             FireSwitch(res, c.backend.OpenFirewall);
           }));
  svr.Post("/closefire", guarded([](Context& c, const Request&, Response& res) {
             FireSwitch(res, c.backend.CloseFirewall);
           }));
  svr.Get(R"(/setRelayServer/([^/]+))", guarded([](Context&, const Request&, Response& res) {
            Ok(res, {{"msg", "fail"}});
          }));
  // The port reported is the one this API listens on.
  svr.Get("/getPort", guarded([](Context&, const Request&, Response& res) {
            Ok(res, {{"msg", "ok"}, {"port", ApiPort.load()}});
          }));
  svr.Post("/start", guarded(startSocket));
  svr.Post("/close", guarded(closeSocket));
  svr.Post("/getTokens", guarded(getTokens));
  svr.Post("/getConnStatus", guarded(getConnStatus));
  // These four run without the login guard: they are the steps that come before a token can exist.
  svr.Post("/existsPwd", bind(existsPwd));
  svr.Post("/getPwdAesKey", bind(getPwdAesKey));
  svr.Post("/setPwd", bind(setPwd));
  svr.Post("/resetPwd", guarded(resetPwd));
  svr.Post("/login", bind(login));
  svr.Post("/delToken", guarded(delToken));
  svr.Post("/stun", guarded(getStun));
  svr.Post("/delPwd", guarded(delPwd));
  svr.Post("/setClientName", guarded(setClientName));
  svr.Post("/getClientName", guarded(getClientName));
  svr.Get("/coreRoute", guarded(coreRoute));
  svr.Post("/setAutoStart", guarded(setAutoStart));
  svr.Post("/getAutoStart", guarded(getAutoStart));
  svr.Get("/getSpeed", guarded(getSpeed));
  svr.Post("/scan", guarded([](Context& c, const Request&, Response& res) {
             if (c.backend.ScanNetwork) {
               // The scan runs on a detached thread holding its own copy of the function, so the
               // request answers at once and progress is read through /scanResult.
               auto scan = c.backend.ScanNetwork;
               std::thread([scan] { scan(); }).detach();
             }
             Ok(res, {{"msg", "操作成功"}});
           }));
  svr.Post("/scanResult", guarded([](Context& c, const Request&, Response& res) {
             bool running = c.backend.ScanRunning && c.backend.ScanRunning();
             std::optional<Json> rows = c.backend.ScanResults ? c.backend.ScanResults() : std::nullopt;
             // data is null until a scan has produced results.
             Ok(res, {{"run", running}, {"data", rows ? *rows : Json(nullptr)}});
           }));
}

// Both helpers act on whatever CurrentToken holds when called, so it must be stored first.
Status addToken(const std::string& name, const std::string& area_name) {
  return config::UpsertToken(data::Session().CurrentToken.Load(), name, area_name, UnixNow());
}

Status updateTokenTime() { return config::UpdateTokenTime(data::Session().CurrentToken.Load(), UnixNow()); }

// Waits connect_pause, then reconnects the saved token with the latest use time, skipping entries
// never used (UseTime 0). Returns as soon as stop is requested during any pause.
void autoConnect(Context& ctx, std::stop_token stop) {
  auto pause = [&](std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      // Sleeps in steps of at most 20 ms so a stop request is noticed within about 20 ms.
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(20), d));
    }
    // True only when the whole pause passed without a stop request.
    return !stop.stop_requested();
  };
  if (!pause(ctx.options.connect_pause)) return;
  auto list = config::GetToken();
  if (!list) return;
  std::vector<config::TokenConfig> used;
  for (const auto& t : *list) {
    if (t.UseTime > 0) used.push_back(t);
  }
  if (used.empty()) return;
  // Latest use first; stable_sort keeps list order among equal times, so of two tokens used in the
  // same second the earlier-listed one is picked.
  std::stable_sort(used.begin(), used.end(),
                   [](const auto& a, const auto& b) { return a.UseTime > b.UseTime; });
  const config::TokenConfig pick = used.front();
  auto& s = data::Session();
  // Stored before either path so addToken and updateTokenTime find the picked entry.
  s.CurrentToken.Store(pick.Token);
  auto& log = applog::App();
  // A saved 36-character token is joined directly as a network uuid, without Token2Id.
  if (pick.Token.size() == 36) {
    log.Info("选择[{}]自动连接", pick.Name);
    bool up = false;
    // Checks the control-plane state up to three times, pausing after each miss; with the 1000 ms
    // default it gives up about three seconds after the first pause.
    for (int round = 1; round <= 3; round++) {
      if (s.SaasState == data::kSaasConnected) {
        up = true;
        break;
      }
      log.Info("saas连接中...{}", round);
      if (!pause(ctx.options.connect_pause)) return;
    }
    if (!up) {
      log.Info("saas未连接，请手动连接");
      s.ConnState = data::kIdle;
      return;
    }
    Status joined = ctx.backend.Join ? ctx.backend.Join(pick.Token) : Unavailable("control plane");
    if (!joined) {
      log.Error("连接saas失败:{}", joined.error().message());
      s.ConnState = data::kIdle;
      return;
    }
    s.ConnectTime.Store(std::chrono::system_clock::now());
    s.ConnState = data::kConnected;
    s.JoinedViaSaas = 1;
    std::string name;
    // The network name is best effort: a missing helper or a failed lookup saves the entry with an
    // empty network name.
    if (ctx.backend.GetNetworkNameByUUID) {
      auto n = ctx.backend.GetNetworkNameByUUID(pick.Token);
      if (n) {
        name = *n;
      } else {
        log.Error("获取区域名称失败:{}", n.error().message());
      }
    }
    if (auto st = addToken(s.LocalNodeName.Load(), name); !st)
      log.Error("保存token失败:{}", st.error().message());
    if (auto st = updateTokenTime(); !st) log.Error("保存token失败:{}", st.error().message());
    data::SendPeerEvent();
    return;
  }
  // Any other token is decrypted, decoded and handed on like the local path of /start; failures
  // are only logged.
  auto plain = utils::AesDecrypt(pick.Token);
  if (!plain) return log.Error("自动连接失败,token 解密失败:{}", plain.error().message());
  auto decoded = config::DecodeToken(*plain);
  if (!decoded) return log.Error("自动连接失败,token 解析失败:{}", decoded.error().message());
  log.Info("选择[{}]自动连接", pick.Name);
  data::SendToken(*decoded);
}

}  // namespace divi::api
