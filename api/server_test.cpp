// The management API over real HTTP on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <jwt.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Builds a string of n characters from letters and digits, spending one RAND_bytes byte per
// character; n of zero gives an empty string.
std::string RandomText(size_t n) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out(n, 'a');
  for (auto& c : out) {
    unsigned char b = 0;
    RAND_bytes(&b, 1);
    // The byte is reduced modulo 62, the alphabet length, so byte 200 gives 200 % 62 = 14, which
    // picks 'o'.
    c = kAlphabet[b % 62];
  }
  return out;
}

// What the fake control plane and host helpers were asked, and answer.
struct Fakes {
  // Guards every field below. Each fake callback takes it on the server thread, and each test
  // takes it before changing an answer from the test thread.
  std::mutex mu;
  // While false, ConnectSaas reports a refused connection, so a join through the control plane
  // cannot start.
  bool saas_up = false;
  // A non-empty text makes Join fail with exactly that text; empty lets Join succeed.
  std::string join_error;
  std::string close_error;
  // Each UUID passed to a successful Join, in call order.
  std::vector<std::string> joined;
  // Handed back unchanged by GetList as the member list.
  std::vector<std::map<std::string, std::string>> members;
  // Each address given to ProbeRtts. It accumulates across calls until SetUp clears it.
  std::vector<std::string> probed;
  // Returned by CoreRoutes; empty by default, and it can also hold a JSON null.
  std::optional<Json> routes;
  // Read by both OpenAutoStart and CloseAutoStart, so one value fails either direction. SetUp does
  // not reset it.
  std::string auto_start_error;
};
Fakes* g_fakes = nullptr;

// Every callback that touches f captures it by reference, so f must outlive the Backend. Here
// fakes_ is deleted only after the server thread is joined.
Backend MakeBackend(Fakes& f) {
  Backend b;
  b.GenerateRandomString = RandomText;
  b.ConnectSaas = [&f]() -> Status {
    std::lock_guard l(f.mu);
    if (!f.saas_up) return Error("connection refused");
    return Status::Ok();
  };
  // A 36-character token is taken as a UUID with no network name. "netabc123" maps to a fixed UUID
  // and the name "office", and anything else fails. ControlPlaneConnectSavesTokenAndCloses relies
  // on all three outcomes.
  b.Token2Id = [](const std::string& token) -> Result<NetworkRef> {
    if (token.size() == 36) return NetworkRef{token, ""};
    if (token == "netabc123") return NetworkRef{"11111111-2222-3333-4444-555555555555", "office"};
    return Error("network not found");
  };
  // On success it also stores a node name, address and OS name in the session. The later
  // /getTokens and /p2p answers read these values.
  b.Join = [&f](const std::string& uuid) -> Status {
    std::lock_guard l(f.mu);
    if (!f.join_error.empty()) return Error(f.join_error);
    f.joined.push_back(uuid);
    data::Session().LocalNodeName.Store("me");
    data::Session().LocalAddress.Store("10.1.0.2/32");
    data::Session().LocalOsName.Store("linux");
    return Status::Ok();
  };
  b.Close = [&f]() -> Status {
    std::lock_guard l(f.mu);
    if (!f.close_error.empty()) return Error(f.close_error);
    return Status::Ok();
  };
  // Copies the member list while holding the lock, so the server never reads it during a change.
  b.GetList = [&f] {
    std::lock_guard l(f.mu);
    return f.members;
  };
  b.CoreRoutes = [&f] {
    std::lock_guard l(f.mu);
    return f.routes;
  };
  b.ProbeRtts = [&f](const std::vector<std::string>& targets) {
    std::lock_guard l(f.mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& t : targets) {
      f.probed.push_back(t);
      out.emplace_back(t, t == "10.1.0.3" ? "7" : "未知");
    }
    return out;
  };
  b.OpenAutoStart = [&f]() -> Status {
    std::lock_guard l(f.mu);
    if (!f.auto_start_error.empty()) return Error(f.auto_start_error);
    return Status::Ok();
  };
  // Sharing one callback means a failing toggle cannot reveal its direction, so RoutesAndAutoStart
  // accepts either failure message.
  b.CloseAutoStart = b.OpenAutoStart;
  // It always fails with this text, so /openfire is expected to answer 200 with the text under
  // "err".
  b.OpenFirewall = [] { return Status(Error("ufw: exit status 1")); };
  b.CloseFirewall = [] { return Status::Ok(); };
  // Always false, which /firestatus reports as "close".
  b.FirewallStatus = [] { return false; };
  return b;
}

// One server serves the whole suite from its own thread. SetUp restores the stored password, saved
// tokens, session and fakes before each test, so no test depends on another's leftovers.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps parallel runs from sharing a tree.
    root_ = fs::temp_directory_path() / ("divi-api-test-" + std::to_string(getpid()));
    // The web files sit under statics/web. secret.txt sits at the root, outside that folder, for
    // the escape checks in RedirectsAndStaticFiles.
    fs::create_directories(root_ / "statics/web/assets");
    fs::create_directories(root_ / "work");
    std::ofstream(root_ / "statics/web/index.html") << "<html>page</html>";
    std::ofstream(root_ / "statics/web/app.js") << "console.log(1)";
    std::ofstream(root_ / "statics/web/assets/a.js") << "var a";
    std::ofstream(root_ / "statics/web/assets/s.css") << "body{}";
    std::ofstream(root_ / "secret.txt") << "outside";
    // The later relative paths ./data/conf and ./data/logs/apiLog.txt resolve inside the temporary
    // tree only after this chdir.
    ASSERT_EQ(chdir((root_ / "work").c_str()), 0);
    ASSERT_TRUE(config::Init("./data/conf").ok());
    utils::InitAes("");
    // The loop below waits for ApiPort to become non-zero, and every client uses ApiPort rather
    // than this variable.
    setenv("port", "0", 1);
    fakes_ = new Fakes;
    Options opt;
    opt.exe_dir = root_.string();
    opt.listen = {"127.0.0.1"};
    opt.open_browser = false;
    opt.auto_connect = false;
    // The Backend is built once and moved into the thread's capture. InitApi keeps serving until
    // CloseApiListener is called, and then returns so the thread can be joined.
    server_ = new std::thread([b = MakeBackend(*fakes_), opt] { InitApi(b, opt); });
    // Polls up to 1000 times at 10 ms, about ten seconds. If ApiPort is still zero, the assert
    // fails the suite.
    for (int i = 0; i < 1000 && ApiPort == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(ApiPort.load(), 0);
  }
  // The listener is closed first so InitApi returns and join cannot hang. fakes_ is deleted after
  // the join because the Backend callbacks still refer to it. The error_code keeps a cleanup
  // failure from throwing.
  static void TearDownTestSuite() {
    CloseApiListener();
    server_->join();
    delete server_;
    delete fakes_;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  void SetUp() override {
    // An empty password leaves the guarded routes open, and an empty token list starts /getTokens
    // from nothing.
    ASSERT_TRUE(config::SetPwd("").ok());
    ASSERT_TRUE(config::WriteToken({}).ok());
    auto& s = data::Session();
    s.ConnState = data::kIdle;
    s.JoinedViaSaas = 0;
    s.CurrentToken.Store("");
    s.LocalNodeName.Store("");
    s.LocalAddress.Store("");
    s.LocalOsName.Store("");
    s.ConnectTime.Store({});
    // Channels are drained so a token or event left by an earlier test cannot satisfy a later
    // TryReceive check.
    while (s.TokenChan.TryReceive()) {
    }
    while (s.PeerEventChan.TryReceive()) {
    }
    // The server thread may read the fakes at any moment, so they are reset under the lock.
    std::lock_guard l(fakes_->mu);
    fakes_->saas_up = false;
    fakes_->join_error.clear();
    fakes_->close_error.clear();
    fakes_->joined.clear();
    fakes_->members.clear();
    fakes_->probed.clear();
    fakes_->routes.reset();
  }

  // A new client for each request, with a 10-second read timeout so a stuck handler fails the test
  // instead of blocking it.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", ApiPort.load());
    c.set_read_timeout(10, 0);
    return c;
  }
  // A request and its answer parsed as JSON (null when the body is not JSON).
  std::pair<int, Json> Call(const std::string& method, const std::string& path, const std::string& body = "",
                            const std::string& auth = "", const httplib::Params& form = {}) {
    // GET ignores body and form. A POST sends the form encoded when one is given, else the body as
    // JSON. A transport failure gives status -1.
    auto c = Client();
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    httplib::Result r = method == "GET" ? c.Get(path, h)
                        : !form.empty() ? c.Post(path, h, form)
                                        : c.Post(path, h, body, "application/json");
    if (!r) return {-1, nullptr};
    // Every POST answer, and every answer claiming JSON, must carry exactly this content type with
    // its charset.
    if (method == "POST" || r->get_header_value("Content-Type").starts_with("application/json")) {
      EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
    }
    // The third argument turns exceptions off, so a non-JSON body does not throw.
    return {r->status, Json::parse(r->body, nullptr, false)};
  }
  // Each call asks the server for a fresh key. PasswordFlows shows that this makes text encrypted
  // under an older key fail.
  std::string Key() { return Call("POST", "/getPwdAesKey").second["key"]; }
  // Encrypts under the given key, as the web page would before posting a password.
  std::string Enc(const std::string& plain, const std::string& key) {
    return *utils::AesEncryptByKey(plain, key);
  }
  // Fetches a key, then posts the password in the form field "pwd". The assert requires status
  // 200.
  void SetPassword(const std::string& plain) {
    std::string key = Key();
    auto [st, body] = Call("POST", "/setPwd", "", "", {{"pwd", Enc(plain, key)}});
    ASSERT_EQ(st, 200) << body.dump();
  }
  // Gives the issued token, or an empty string when the answer has no "token".
  std::string Login(const std::string& plain) {
    std::string key = Key();
    auto [st, body] = Call("POST", "/login", "", "", {{"pwd", Enc(plain, key)}});
    EXPECT_EQ(st, 200) << body.dump();
    return body.value("token", "");
  }

  // Declared static inline so the server, its thread and the fakes are shared by every test in the
  // suite.
  static inline fs::path root_;
  static inline std::thread* server_ = nullptr;
  static inline Fakes* fakes_ = nullptr;
};

// Starts from the state SetUp leaves: idle session, no password, empty fakes. Each route must give
// its exact status, and the whole body is compared, so an extra field fails too.
TEST_F(ApiTest, FixedAnswers) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    Json body;
  };
  std::vector<Case> cases = {
      {"GET", "/t", 200, {{"msg", "ok"}}},
      {"GET", "/p2ptest/a/b", 200, {{"msg", "fail"}}},
      {"GET", "/setRelayServer/7", 200, {{"msg", "fail"}}},
      {"GET", "/getPort", 200, {{"msg", "ok"}, {"port", ApiPort.load()}}},
      {"GET", "/p2p", 200, {{"msg", "ok"}, {"list", Json::array()}}},
      {"GET", "/coreRoute", 200, Json::object()},
      {"GET", "/getSpeed", 200, {{"recv", 0}, {"send", 0}}},
      {"POST", "/getConnStatus", 200, {{"msg", "ok"}, {"open", 0}, {"time", 0}}},
      {"POST", "/getClientName", 200, {{"name", ""}}},
      {"POST", "/getTokens", 200, {{"msg", "ok"}, {"list", Json::array()}}},
      {"POST", "/existsPwd", 200, {{"msg", "ok"}, {"exists", 0}}},
      {"POST", "/delPwd", 200, {{"msg", "操作成功"}}},
      {"POST", "/login", 400, {{"msg", "尚未设置密码，不需要登录"}}},
      {"POST", "/resetPwd", 400, {{"msg", "尚未设置密码，不能设置新密码"}}},
      {"POST", "/close", 400, {{"errmsg", "请连接后再关闭"}}},
      {"POST", "/delToken", 400, {{"errmsg", "token不能为空"}}},
      {"POST", "/stun", 400, {{"errmsg", "获取STUN信息失败:STUN client unavailable"}}},
      {"GET", "/firestatus", 200, {{"msg", "ok"}, {"fire", "close"}}},
      {"POST", "/openfire", 200, {{"err", "ufw: exit status 1"}}},
      {"POST", "/closefire", 200, {{"msg", "ok"}}},
      {"POST", "/scanResult", 200, {{"run", false}, {"data", nullptr}}},
      {"POST", "/scan", 200, {{"msg", "操作成功"}}},
  };
  // Each case is sent with no body, form or Authorization header.
  for (const auto& c : cases) {
    auto [st, body] = Call(c.method, c.path);
    EXPECT_EQ(st, c.status) << c.path;
    EXPECT_EQ(body, c.body) << c.path;
  }
  // Wrong method or no route: the plain 404, with the CORS headers.
  for (auto [m, p] : {std::pair{"POST", "/t"}, {"GET", "/start"}, {"GET", "/nowhere"}}) {
    auto c = Client();
    // POST /t and GET /start use the wrong method for their routes. The POST carries an empty
    // text/plain body.
    auto r = std::string(m) == "GET" ? c.Get(p) : c.Post(p, "", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << p;
    // Even the plain 404 carries the allowed-origin header.
    EXPECT_FALSE(r->get_header_value("Access-Control-Allow-Origin").empty()) << p;
  }
}

// Expected mapping: off or OFF turns logging off, warn and ERROR set their levels, and info sets
// info. "Info" and the unknown "level2" both end at debug. The report says "close" only when
// logging is off.
TEST_F(ApiTest, LogLevelSetterAndReport) {
  struct Case {
    const char* param;
    int level;
    const char* open;
  };
  for (const Case& c : std::vector<Case>{{"off", applog::kOff, "close"},
                                         {"OFF", applog::kOff, "close"},
                                         {"warn", applog::kWarn, "open"},
                                         {"ERROR", applog::kError, "open"},
                                         {"Info", applog::kDebug, "open"},
                                         {"info", applog::kInfo, "open"},
                                         {"level2", applog::kDebug, "open"}}) {
    // The setter answers 200 with an empty body.
    auto r = Client().Get(std::string("/log/") + c.param);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(applog::App().Level(), c.level) << c.param;
    auto [st, body] = Call("GET", "/log/level");
    EXPECT_EQ(body, Json({{"msg", "ok"}, {"open", c.open}})) << c.param;
  }
  // Restores the info level so later tests log as usual.
  applog::App().SetLevel(applog::kInfo);
}

// Expected chain: "/" gives 302 to /home, /home gives 301 to /home/, and /home/ serves index.html.
// Scripts under /home/ and /assets/ come back as text/javascript.
TEST_F(ApiTest, RedirectsAndStaticFiles) {
  auto c = Client();
  auto root = c.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 302);
  EXPECT_EQ(root->get_header_value("Location"), "/home");
  auto home = c.Get("/home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 301);
  EXPECT_EQ(home->get_header_value("Location"), "/home/");
  auto index = c.Get("/home/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, "<html>page</html>");
  for (const char* js : {"/home/app.js", "/assets/a.js"}) {
    auto r = c.Get(js);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << js;
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript") << js;
  }
  auto css = c.Get("/assets/s.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");
  // A HEAD request for a file also answers 200.
  auto head = c.Head("/home/app.js");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Each path must answer 404 and never include secret.txt's content. The set covers dot-dot
  // segments, percent-encoded dots, the /home prefix without a slash, and a file that does not
  // exist.
  for (const char* bad : {"/home/../secret.txt", "/home/../../secret.txt", "/home/%2e%2e/%2e%2e/secret.txt",
                          "/assets/../../../secret.txt", "/home/assets/../../secret.txt", "/homesecret.txt",
                          "/home/missing.html"}) {
    auto r = c.Get(bad);
    ASSERT_TRUE(r) << bad;
    EXPECT_EQ(r->status, 404) << bad;
    EXPECT_EQ(r->body.find("outside"), std::string::npos) << bad;
  }
}

TEST_F(ApiTest, PreflightAndCors) {
  // The password is set to show that preflight needs no token.
  SetPassword("pw");
  const std::string own = "http://localhost:" + std::to_string(ApiPort.load());
  struct Case {
    const char* path;
    std::string origin;
    std::string allowed;
  };
  for (const Case& c : std::vector<Case>{{"/getTokens", own, own},
                                         {"/nowhere", "http://127.0.0.1:" + std::to_string(ApiPort.load()),
                                          "http://127.0.0.1:" + std::to_string(ApiPort.load())},
                                         {"/getTokens", "http://evil.example", own},
                                         {"/p2p", "", own}}) {
    auto cl = Client();
    httplib::Request req;
    req.method = "OPTIONS";
    req.path = c.path;
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    auto r = cl.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << c.path;
    EXPECT_TRUE(r->body.empty());
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), c.allowed) << c.origin;
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, PUT, DELETE, UPDATE");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"),
              "Origin, X-Requested-With, Content-Type, Accept, Authorization");
    EXPECT_EQ(r->get_header_value("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r->get_header_value("Access-Control-Max-Age"), "86400");
  }
}

// Expected accepted hosts: localhost in any case with or without a port, any 127.x address, and
// [::1]. Everything else gets 403: names that merely begin with a loopback name, other addresses,
// and an empty Host.
TEST_F(ApiTest, HostHeaderChecked) {
  const std::string port = std::to_string(ApiPort.load());
  struct Case {
    std::string host;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"localhost:" + port, 200},
                                         {"LOCALHOST", 200},
                                         {"127.0.0.1:" + port, 200},
                                         {"127.8.9.10", 200},
                                         {"[::1]:" + port, 200},
                                         {"evil.example:" + port, 403},
                                         {"127.0.0.1.evil.example", 403},
                                         {"localhost.evil.example", 403},
                                         {"192.0.2.1:" + port, 403},
                                         {"", 403}}) {
    auto cl = Client();
    // The Host header is set explicitly, so the value under test is the one sent.
    auto r = cl.Get("/t", {{"Host", c.host}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << "'" << c.host << "'";
  }
  EXPECT_TRUE(HostAllowed("10.0.0.5:9091", {"0.0.0.0"}));
  EXPECT_FALSE(HostAllowed("rebind.example:9091", {"0.0.0.0"}));
  EXPECT_TRUE(HostAllowed("192.0.2.7", {"127.0.0.1", "192.0.2.7"}));
  EXPECT_TRUE(HostAllowed("[2001:db8::1]:80", {"2001:db8::1"}));
}

TEST_F(ApiTest, GuardRefusals) {
  // Open without a password.
  EXPECT_EQ(Call("POST", "/getTokens").first, 200);
  SetPassword("pw");
  // Tokens are signed with the same key the server reads through settings::JwtKey.
  const std::string key = settings::JwtKey();
  int64_t now = std::time(nullptr);
  std::string good = *IssueToken(key, now);
  // Issued 7300 seconds in the past, and expected to be refused as past its lifetime.
  std::string expired = *IssueToken(key, now - 7300);
  // A correctly signed token without "exp", one signed with HS512, one with "alg" "none".
  auto sign = [&](jwt_alg_t alg, const std::string& claims) {
    jwt_t* j = nullptr;
    jwt_new(&j);
    jwt_add_grants_json(j, claims.c_str());
    jwt_set_alg(j, alg, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size()));
    char* out = jwt_encode_str(j);
    std::string t = out != nullptr ? out : "";
    free(out);
    jwt_free(j);
    return t;
  };
  // Turns standard base64 into base64url: "+" becomes "-", "/" becomes "_", and trailing "=" are
  // dropped, so "ab+/==" becomes "ab-_".
  auto url = [](std::string s) {
    for (auto& ch : s) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
    while (!s.empty() && s.back() == '=') s.pop_back();
    return s;
  };
  std::string no_exp = sign(JWT_ALG_HS256, R"({"iss":"tv"})");
  std::string hs512 = sign(JWT_ALG_HS512, "{\"exp\":" + std::to_string(now + 60) + "}");
  // The header claims the "none" algorithm, and the final dot leaves the signature empty.
  std::string none = url(utils::Base64Encode(R"({"alg":"none","typ":"JWT"})")) + "." +
                     url(utils::Base64Encode("{\"exp\":" + std::to_string(now + 60) + "}")) + ".";
  struct Case {
    const char* name;
    std::string auth;
    int status;
    Json body;
  };
  // Expected results: the raw token is required, so a "Bearer " prefix is refused. A missing "exp"
  // gets the expiry message rather than the invalid one. HS512 with the same key is accepted.
  std::vector<Case> cases = {
      {"no header", "", 401, {{"msg", "请登录"}}},
      {"bearer prefix", "Bearer " + good, 401, {{"msg", "token无效，请重新登录"}}},
      {"expired", expired, 401, {{"msg", "token无效，请重新登录"}}},
      {"no exp", no_exp, 401, {{"msg", "token过期，请重新登录"}}},
      {"alg none", none, 401, {{"msg", "token无效，请重新登录"}}},
      {"HS512", hs512, 200, {{"msg", "ok"}, {"list", Json::array()}}},
      {"issued", good, 200, {{"msg", "ok"}, {"list", Json::array()}}},
  };
  for (const auto& c : cases) {
    auto [st, body] = Call("POST", "/getTokens", "", c.auth);
    EXPECT_EQ(st, c.status) << c.name;
    EXPECT_EQ(body, c.body) << c.name;
  }
  // The unguarded password routes answer without a token.
  EXPECT_EQ(Call("POST", "/existsPwd").second, Json({{"msg", "ok"}, {"exists", 1}}));
  EXPECT_EQ(Call("POST", "/getPwdAesKey").first, 200);
  // /setPwd refuses when a password already exists, and /login with no "pwd" field reports the
  // empty-password message.
  EXPECT_EQ(Call("POST", "/setPwd").second["msg"], "已存在密码，请尝试重置密码");
  EXPECT_EQ(Call("POST", "/login").second["msg"], "密码不能为空");
}

TEST_F(ApiTest, PasswordFlows) {
  // Before any key the page's cipher text cannot be opened.
  Context fresh;
  (void)fresh;
  // "x" is not cipher text and is refused with 400. A form with no "pwd" gets the empty-password
  // message.
  auto [st0, b0] = Call("POST", "/setPwd", "", "", {{"pwd", "x"}});
  EXPECT_EQ(st0, 400);
  EXPECT_EQ(Call("POST", "/setPwd").second["msg"], "密码不能为空");

  SetPassword("first");
  // The stored form must be a salted hash that does not contain the plain text.
  std::string stored = config::GetPwd();
  EXPECT_TRUE(IsPasswordHash(stored)) << "stored as a salted hash";
  EXPECT_EQ(stored.find("first"), std::string::npos);

  // Login: wrong, right; a key replaced after encryption refuses the old one.
  std::string k1 = Key();
  std::string under_k1 = Enc("first", k1);
  // This call replaces k1 on the server, so under_k1 can no longer be opened. Only the message's
  // leading word is checked.
  Key();
  auto [stale_st, stale] = Call("POST", "/login", "", "", {{"pwd", under_k1}});
  EXPECT_EQ(stale_st, 400);
  EXPECT_TRUE(stale["msg"].get<std::string>().starts_with("密码")) << stale.dump();
  std::string k = Key();
  EXPECT_EQ(Call("POST", "/login", "", "", {{"pwd", Enc("wrong", k)}}).second, Json({{"msg", "密码错误"}}));
  // "%%%" cannot be decrypted. rfind(x, 0) == 0 is a prefix test.
  EXPECT_EQ(Call("POST", "/login", "", "", {{"pwd", "%%%"}})
                .second["msg"]
                .get<std::string>()
                .rfind("密码解密失败:", 0),
            0u);
  std::string token = Login("first");
  ASSERT_FALSE(token.empty());
  // A valid token is also accepted on an unguarded route.
  EXPECT_EQ(Call("GET", "/t", "", token).first, 200);

  // Reset: each message, then the real change.
  k = Key();
  struct Case {
    httplib::Params form;
    std::string msg;
  };
  // Each form is incomplete or wrong, and its message prefix is checked. After every refusal the
  // stored hash must be unchanged.
  for (const auto& c : std::vector<Case>{
           {{{"newPwd", Enc("n", k)}}, "旧密码不能为空"},
           {{{"oldPwd", Enc("first", k)}}, "新密码不能为空"},
           {{{"oldPwd", Enc("bad", k)}, {"newPwd", Enc("n", k)}}, "旧密码错误"},
           {{{"oldPwd", "!!"}, {"newPwd", Enc("n", k)}}, "旧密码解密失败:"},
           {{{"oldPwd", Enc("first", k)}, {"newPwd", "!!"}}, "新密码解密失败:"},
       }) {
    auto [st, body] = Call("POST", "/resetPwd", "", token, c.form);
    EXPECT_EQ(st, 400);
    EXPECT_EQ(body["msg"].get<std::string>().rfind(c.msg, 0), 0u) << body.dump();
    EXPECT_EQ(config::GetPwd(), stored) << "a refused reset keeps the password";
  }
  // The full form with the right old password succeeds, and the new password then logs in.
  EXPECT_EQ(Call("POST", "/resetPwd", "", token, {{"oldPwd", Enc("first", k)}, {"newPwd", Enc("second", k)}})
                .second,
            Json({{"msg", "ok"}}));
  EXPECT_NE(config::GetPwd(), stored);
  EXPECT_FALSE(Login("second").empty());

  // Delete: wrong password refused, right one clears and opens the guard.
  k = Key();
  // "first" is no longer the password after the reset, so deleting with it is refused.
  EXPECT_EQ(Call("POST", "/delPwd", "", token, {{"pwd", Enc("first", k)}}).second,
            Json({{"msg", "密码错误"}}));
  EXPECT_EQ(Call("POST", "/delPwd", "", token).second, Json({{"msg", "密码不能为空"}}));
  EXPECT_EQ(Call("POST", "/delPwd", "", token, {{"pwd", Enc("second", k)}}).second,
            Json({{"msg", "操作成功"}}));
  // The stored password is now empty, which opens the guard: /getTokens succeeds without a token.
  EXPECT_EQ(config::GetPwd(), "");
  EXPECT_EQ(Call("POST", "/getTokens").first, 200);
}

// A password stored in the older encrypted form is still accepted at login and then rewritten as a
// hash. A failed login must leave the old form untouched, and a second login checks the rewritten
// hash.
TEST_F(ApiTest, OlderStoredPasswordUpgradedAtLogin) {
  auto old = utils::AesEncrypt("legacy");
  ASSERT_TRUE(old.ok());
  ASSERT_TRUE(config::SetPwd(*old).ok());
  std::string k = Key();
  EXPECT_EQ(Call("POST", "/login", "", "", {{"pwd", Enc("nope", k)}}).second, Json({{"msg", "密码错误"}}));
  EXPECT_EQ(config::GetPwd(), *old) << "a failed login changes nothing";
  EXPECT_FALSE(Login("legacy").empty());
  EXPECT_TRUE(IsPasswordHash(config::GetPwd()));
  EXPECT_FALSE(Login("legacy").empty()) << "the rewritten hash still admits the password";
}

// Encodes a config::Token and encrypts it with AesEncrypt's second argument set to true, giving
// the cipher text that /start handles as a legacy token.
std::string LegacyToken(const config::Token& t) { return *utils::AesEncrypt(config::EncodeToken(t), true); }

// Every refused /start must leave ConnState idle. The expected text is a prefix of the answer
// under the given key. The cases cover a missing body, malformed JSON, a wrong type, a UUID while
// the control plane is down, plain text, cipher text that holds no JSON, and legacy tokens missing
// their server, client IP or interface name.
TEST_F(ApiTest, StartAndCloseAnswers) {
  const std::string uuid = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* key;
    std::string text;  // prefix
  };
  std::vector<Case> cases = {
      {"empty token", R"({"token":""})", 400, "errmsg", "token不能为空"},
      {"no body", "", 400, "errmsg", "参数错误: "},
      {"not JSON", "{token", 400, "errmsg", "参数错误: "},
      {"token of another type", R"({"token":5})", 400, "errmsg", "参数错误: "},
      {"uuid, control plane away", R"({"token":")" + uuid + R"("})", 400, "msg", "无法连接到saas，请重试"},
      {"20 characters, not cipher text", R"({"token":"abcdefghijklmnopqrst"})", 400, "errmsg",
       "token解析失败:"},
      {"cipher text of no JSON", R"({"token":")" + *utils::AesEncrypt("not json", true) + R"("})", 400,
       "errmsg", "token格式错误:"},
      {"no server", R"({"token":")" + LegacyToken({"", "a", "c", "10.0.0.2", "tun0"}) + R"("})", 400,
       "errmsg", "服务端地址为空"},
      {"no cip", R"({"token":")" + LegacyToken({"s:1", "a", "c", "", "tun0"}) + R"("})", 400, "errmsg",
       "客户端IP为空"},
      {"no cn", R"({"token":")" + LegacyToken({"s:1", "a", "c", "10.0.0.2", ""}) + R"("})", 400, "errmsg",
       "客户端网卡名称为空"},
  };
  for (const auto& c : cases) {
    auto [st, body] = Call("POST", "/start", c.body);
    EXPECT_EQ(st, c.status) << c.name;
    ASSERT_TRUE(body.contains(c.key)) << c.name << " " << body.dump();
    EXPECT_EQ(body[c.key].get<std::string>().rfind(c.text, 0), 0u) << c.name << " " << body.dump();
    EXPECT_EQ(data::Session().ConnState.load(), data::kIdle) << c.name;
  }

  // A complete legacy token is handed on; the state stays as it was.
  config::Token legacy{"s:1", "a", "c", "10.0.0.2", "tun0"};
  std::string text = LegacyToken(legacy);
  EXPECT_EQ(Call("POST", "/start", Json({{"token", text}}).dump()).second, Json({{"msg", "ok"}}));
  EXPECT_EQ(data::Session().CurrentToken.Load(), text);
  // The channel was drained in SetUp, so this value can only come from the /start above.
  auto handed = data::Session().TokenChan.TryReceive();
  ASSERT_TRUE(handed.has_value());
  EXPECT_EQ(*handed, legacy);
  EXPECT_EQ(data::Session().JoinedViaSaas.load(), 0);
}

TEST_F(ApiTest, ControlPlaneConnectSavesTokenAndCloses) {
  {
    std::lock_guard l(fakes_->mu);
    fakes_->saas_up = true;
  }
  // A 9-character identifier resolves to a UUID and the network's name.
  EXPECT_EQ(Call("POST", "/start", R"({"token":"netabc123"})").second, Json({{"msg", "ok"}}));
  auto& s = data::Session();
  // A control-plane join must mark the session connected and joined through the control plane,
  // store the UUID as current, and post "peer" on PeerEventChan.
  EXPECT_EQ(s.ConnState.load(), data::kConnected);
  EXPECT_EQ(s.JoinedViaSaas.load(), 1);
  EXPECT_EQ(s.CurrentToken.Load(), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(s.PeerEventChan.TryReceive(), std::optional<std::string>("peer"));
  // The saved entry takes its name from Join, its network name from Token2Id, and a positive use
  // time.
  auto list = Call("POST", "/getTokens").second["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "me");
  EXPECT_EQ(list[0]["areaName"], "office");
  EXPECT_GT(list[0]["useTime"].get<int64_t>(), 0);
  auto status = Call("POST", "/getConnStatus").second;
  // A connected session reports open as 2, where the idle one in FixedAnswers reports 0.
  EXPECT_EQ(status["open"], 2);
  EXPECT_GT(status["time"].get<int64_t>(), 0);

  // A second start while connected is refused.
  EXPECT_EQ(Call("POST", "/start", R"({"token":"netabc123"})").second,
            Json({{"errmsg", "请关闭成功后再连接"}}));

  // Close with a control-plane error still returns to idle.
  {
    std::lock_guard l(fakes_->mu);
    fakes_->close_error = "rpc error";
  }
  // The close error is reported with 400. Even so, the session returns to idle and the local name
  // is cleared, while JoinedViaSaas stays 1.
  auto [cst, cbody] = Call("POST", "/close");
  EXPECT_EQ(cst, 400);
  EXPECT_EQ(cbody, Json({{"errmsg", "关闭失败:rpc error"}}));
  EXPECT_EQ(s.ConnState.load(), data::kIdle);
  EXPECT_EQ(s.LocalNodeName.Load(), "");
  EXPECT_EQ(s.JoinedViaSaas.load(), 1);

  // The same network again: one entry, the network name replaced.
  EXPECT_EQ(Call("POST", "/start", R"({"token":"11111111-2222-3333-4444-555555555555"})").second,
            Json({{"msg", "ok"}}));
  list = Call("POST", "/getTokens").second["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["areaName"], "");
  {
    std::lock_guard l(fakes_->mu);
    fakes_->close_error.clear();
  }
  EXPECT_EQ(Call("POST", "/close").second, Json({{"msg", "ok"}}));

  // A refused join.
  {
    std::lock_guard l(fakes_->mu);
    fakes_->join_error = "no such network";
  }
  // The join error is passed through in the answer. "unknown12" fails in Token2Id, so no join is
  // attempted.
  EXPECT_EQ(Call("POST", "/start", R"({"token":"netabc123"})").second,
            Json({{"msg", "连接失败:no such network"}}));
  EXPECT_EQ(Call("POST", "/start", R"({"token":"unknown12"})").second,
            Json({{"msg", "ID转换错误: network not found"}}));

  // delToken removes the entry.
  EXPECT_EQ(Call("POST", "/delToken", "", "", {{"token", "11111111-2222-3333-4444-555555555555"}}).second,
            Json({{"msg", "ok"}}));
  EXPECT_EQ(Call("POST", "/getTokens").second["list"], Json::array());
}

// With JoinedViaSaas at 0, close only hands "close" to CloseChan and moves the state to closing. A
// second close is refused because the state is no longer connected.
TEST_F(ApiTest, CloseOfALegacyConnectionAsksTheDispatcher) {
  auto& s = data::Session();
  s.ConnState = data::kConnected;
  s.JoinedViaSaas = 0;
  EXPECT_EQ(Call("POST", "/close").second, Json({{"msg", "ok"}}));
  EXPECT_EQ(s.ConnState.load(), data::kClosing);
  EXPECT_EQ(s.CloseChan.TryReceive(), std::optional<std::string>("close"));
  EXPECT_EQ(Call("POST", "/close").second, Json({{"errmsg", "请连接后再关闭"}}));
}

TEST_F(ApiTest, ClientName) {
  // An empty name is refused, and a body of "[" gives the parameter-error prefix.
  EXPECT_EQ(Call("POST", "/setClientName", R"({"clientName":""})").second,
            Json({{"errmsg", "客户端名称不能为空"}}));
  EXPECT_TRUE(
      Call("POST", "/setClientName", "[").second["errmsg"].get<std::string>().starts_with("参数错误: "));
  // Only the entry whose third field matches CurrentToken ("tok-1") is renamed. The other entry
  // keeps its name.
  ASSERT_TRUE(config::WriteToken({{"old", "net", "tok-1", 5}, {"x", "y", "tok-2", 6}}).ok());
  data::Session().CurrentToken.Store("tok-1");
  EXPECT_EQ(Call("POST", "/setClientName", R"({"clientName":"desk"})").second, Json({{"msg", "操作成功"}}));
  EXPECT_EQ(Call("POST", "/getClientName").second, Json({{"name", "desk"}}));
  auto list = Call("POST", "/getTokens").second["list"];
  EXPECT_EQ(list[0]["name"], "desk");
  EXPECT_EQ(list[1]["name"], "x");
  // Not joined: the member list is this node alone, under its new name.
  EXPECT_EQ(Call("GET", "/p2p").second,
            Json({{"msg", "ok"}, {"list", {{{"name", "desk(本机)"}, {"ip", ""}, {"OsName", ""}}}}}));
}

// With a joined session, the list holds the four members plus this node. The expected order is
// zeta, this node, gamma, beta, alpha. Only connected members are probed, which is zeta and alpha.
TEST_F(ApiTest, MemberListWithRoundTrips) {
  auto& s = data::Session();
  s.LocalNodeName.Store("m");
  s.LocalAddress.Store("10.1.0.2/24");
  s.LocalOsName.Store("linux");
  s.JoinedViaSaas = 1;
  {
    std::lock_guard l(fakes_->mu);
    fakes_->members = {
        {{"name", "zeta"}, {"ip", "10.1.0.3"}, {"status", "已连接"}, {"mode", "p2p"}},
        {{"name", "alpha"}, {"ip", "10.1.0.4"}, {"status", "已连接"}, {"mode", "relay"}},
        {{"name", "beta"}, {"ip", "10.1.0.5"}, {"status", "当前网络未连接"}, {"mode", ""}},
        {{"name", "gamma"}, {"ip", "10.1.0.3:1"}, {"status", "未知"}, {"mode", ""}},
    };
  }
  auto list = Call("GET", "/p2p").second["list"];
  // Four fake members plus the local node make five.
  ASSERT_EQ(list.size(), 5u);
  std::vector<std::string> names;
  for (auto& e : list) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"zeta", "m(本机)", "gamma", "beta", "alpha"}));
  EXPECT_EQ(list[0]["rtt"], "7");
  EXPECT_EQ(list[4]["rtt"], "未知");
  EXPECT_FALSE(list[3].contains("rtt")) << "a member not connected is not probed";
  EXPECT_EQ(list[2]["rtt"], "7") << "an entry with the same address gets the time too";
  EXPECT_FALSE(list[1].contains("status"));
  // This node's entry has the prefix length removed from its address and carries no status.
  EXPECT_EQ(list[1]["ip"], "10.1.0.2");
  std::lock_guard l(fakes_->mu);
  // Exactly two probes prove that beta, gamma and this node were not probed.
  EXPECT_EQ(fakes_->probed.size(), 2u);
}

TEST_F(ApiTest, RoutesAndAutoStart) {
  {
    std::lock_guard l(fakes_->mu);
    fakes_->routes = Json{{"192.168.5.0/24", {{"gateway", "10.1.0.3"}, {"p2p_id", "12D3KooW"}}}};
  }
  // The routes from CoreRoutes come back unchanged, and a JSON null passes through as null.
  EXPECT_EQ(Call("GET", "/coreRoute").second,
            Json({{"192.168.5.0/24", {{"gateway", "10.1.0.3"}, {"p2p_id", "12D3KooW"}}}}));
  {
    std::lock_guard l(fakes_->mu);
    fakes_->routes = Json(nullptr);
  }
  EXPECT_EQ(Call("GET", "/coreRoute").second, Json(nullptr));

  // The stored value decides the expected toggle. Two toggles return to the start, and an empty
  // value reads as "close".
  std::string start = config::GetString("auto_start");
  std::string other = start == "open" ? "close" : "open";
  EXPECT_EQ(Call("POST", "/setAutoStart").second, Json({{"msg", "操作成功"}}));
  EXPECT_EQ(Call("POST", "/getAutoStart").second, Json({{"status", other}}));
  EXPECT_EQ(Call("POST", "/setAutoStart").second, Json({{"msg", "操作成功"}}));
  EXPECT_EQ(Call("POST", "/getAutoStart").second, Json({{"status", start == "" ? "close" : start}}));
  {
    std::lock_guard l(fakes_->mu);
    fakes_->auto_start_error = "denied";
  }
  // Either failure message is accepted, because both directions share one callback. The status
  // must stay as it was.
  auto [st, body] = Call("POST", "/setAutoStart");
  EXPECT_EQ(st, 400);
  EXPECT_TRUE(body == Json({{"msg", "关闭失败:denied"}}) || body == Json({{"msg", "开启失败:denied"}}))
      << body.dump();
  EXPECT_EQ(Call("POST", "/getAutoStart").second["status"], start == "" ? "close" : start);
  // Cleared here because SetUp does not reset auto_start_error.
  std::lock_guard l(fakes_->mu);
  fakes_->auto_start_error.clear();
}

// Every profiling path must answer 200 with a non-empty body.
TEST_F(ApiTest, ProfilingEndpoints) {
  auto c = Client();
  for (const char* p :
       {"/debug/pprof/", "/debug/pprof/heap", "/debug/pprof/allocs", "/debug/pprof/block",
        "/debug/pprof/mutex", "/debug/pprof/threadcreate", "/debug/pprof/goroutine", "/debug/pprof/cmdline",
        "/debug/pprof/trace", "/debug/pprof/symbol", "/debug/pprof/profile?seconds=1"}) {
    auto r = c.Get(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 200) << p;
    EXPECT_FALSE(r->body.empty()) << p;
  }
  // The command line must include the test binary's name.
  EXPECT_NE(c.Get("/debug/pprof/cmdline")->body.find("api_server_test"), std::string::npos);
  EXPECT_NE(c.Get("/debug/pprof/heap")->body.find("in_use_bytes: "), std::string::npos);
  auto threads = c.Get("/debug/pprof/goroutine")->body;
  EXPECT_NE(threads.find("threads: "), std::string::npos);
  EXPECT_NE(threads.find("stack of the answering thread"), std::string::npos);
  // "{:#x}" prints the address of fopen in hex with a 0x prefix. The symbol route is expected to
  // resolve it back to the name.
  auto addr = fmt::format("{:#x}", reinterpret_cast<uintptr_t>(&fopen));
  auto sym = c.Post("/debug/pprof/symbol", addr, "text/plain");
  ASSERT_TRUE(sym);
  EXPECT_NE(sym->body.find("fopen"), std::string::npos) << sym->body;
}

// The log line appears only after the answer is sent. The loop polls up to 500 times at 20 ms,
// about ten seconds, rereading the file relative to the work folder.
TEST_F(ApiTest, AccessLogWritten) {
  Call("GET", "/t");
  // The line is written once the answer has gone out.
  std::string text;
  for (int i = 0; i < 500 && text.find("\"/t\"") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in("./data/logs/apiLog.txt");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The method is padded to a fixed width, then followed by the quoted path.
  EXPECT_NE(text.find("GET     \"/t\""), std::string::npos) << text.substr(0, 300);
}

// The first sample gives zero. After that, each rate is the byte difference over the elapsed time
// since the previous sample.
TEST(SpeedMeter, RatesOverTheLastReading) {
  SpeedMeter m;
  auto t0 = std::chrono::steady_clock::time_point(std::chrono::seconds(100));
  m.Sample(Traffic{1000, 2000}, t0);
  EXPECT_EQ(m.RecvSpeed(), 0u);
  m.Sample(Traffic{4000, 2500}, t0 + std::chrono::seconds(1));
  // (4000 − 1000) / 1 s = 3000 received and (2500 − 2000) / 1 s = 500 sent per second.
  EXPECT_EQ(m.RecvSpeed(), 3000u);
  EXPECT_EQ(m.SendSpeed(), 500u);
  m.Sample(Traffic{5000, 2500}, t0 + std::chrono::milliseconds(3000));
  // (5000 − 4000) / 2 s = 500 received; sent is unchanged, so 0.
  EXPECT_EQ(m.RecvSpeed(), 500u);
  EXPECT_EQ(m.SendSpeed(), 0u);
  m.Sample(Traffic{10, 10}, t0 + std::chrono::seconds(4));  // a new engine
  // Counters lower than the last reading give 0, not a negative rate.
  EXPECT_EQ(m.RecvSpeed(), 0u);
  // A missing reading sets both rates to 0.
  m.Sample(std::nullopt, t0 + std::chrono::seconds(5));
  EXPECT_EQ(m.RecvSpeed(), 0u);
  EXPECT_EQ(m.SendSpeed(), 0u);
}

}  // namespace
}  // namespace divi::api
