/*
 * Runs the client's start-up sequence and wraps it in the platform service. autoStart handles
 * install and uninstall arguments, then runs the service: its start launches run on a detached
 * thread and its stop calls Stop. run refuses a second instance, prepares the log directory and
 * logging, and starts the tray and control-plane tasks. It then chooses by token: with none it
 * serves the API at once, a 36-character one joins that network through the control plane, and any
 * other is decrypted and decoded into connection settings. Both run and Stop work on the
 * process-wide data::Session state.
 */
#include "main/startup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "api/api.h"
#include "applog/applog.h"
#include "config/config.h"
#include "data/session.h"
#include "settings/settings.h"
#include "utils/cipher.h"

namespace divi::app {
namespace {

constexpr char kLogDir[] = "./data/logs";

platform::ServiceConfig ServiceSettings() { return {"divi", "divi", "durerev", "", ""}; }

void Flush() { std::fflush(stdout); }

// The process has no console window of its own on Linux.
void hideConsoleWindow() {}

}  // namespace

bool run(const Services& s) {
  auto& log = applog::App();
  auto& session = data::Session();

  fmt::print("BuildV:{}", settings::BuildVersion());
  Flush();

  // The instance check runs before anything is created, so a refused second instance leaves no log
  // directory and starts no tray.
  if (s.HasRun && s.HasRun(kInstanceNames)) {
    fmt::print("运行中，请勿重复运行");
    Flush();
    log.Info("运行中，请勿重复运行");
    return false;
  }

  if (s.TrayMain) std::thread(s.TrayMain).detach();

  // Directories are made only when the log directory is missing; an existing one (EEXIST) is
  // accepted, and any other failure ends the process with status 1.
  struct stat st {};
  if (::stat(kLogDir, &st) != 0) {
    if (::mkdir("./data", 0755) != 0 && errno != EEXIST) {
      fmt::print("mkdir ./data: {}\n", std::strerror(errno));
      Flush();
      std::exit(1);
    }
    if (::mkdir(kLogDir, 0755) != 0 && errno != EEXIST) {
      fmt::print("mkdir {}: {}\n", kLogDir, std::strerror(errno));
      Flush();
      std::exit(1);
    }
  }
  log.SetFile(std::string(kLogDir) + "/socketLog.txt", 20, 20, 5);

  // The level is read three times, and the end-to-end test counts at least three readings in the
  // output; the main log keeps the last reading.
  int level = config::GetLogLevel(true);
  (void)config::GetMetric();
  log.SetLevel(level);
  applog::Saas().SetLevel(level);
  level = config::GetLogLevel(true);
  log.SetLevel(level);
  if (config::GetLogLevel(true) == config::kLevelError) hideConsoleWindow();

  log.Info("build time {}\n", settings::BuildVersion());

  if (s.InitSaas) std::thread(s.InitSaas).detach();

  // Auto-start is set up only when the configured auto_start value is exactly open and a setter is
  // given; a failure is only logged.
  if (config::GetString("auto_start") == "open" && s.OpenAutoStart) {
    if (auto r = s.OpenAutoStart(); !r) log.Info("设置开机启动失败:{}", r.error().message());
  }

  utils::InitAes("");

  // A built-in token takes precedence; the environment variable token is read, and kept as the
  // startup token, only when the built-in one is empty.
  std::string token = settings::BuiltinStartupToken();
  if (token.empty()) {
    const char* env = std::getenv("token");
    token = env != nullptr ? env : "";
    session.StartupToken.Store(token);
  }

  auto serve = [&] {
    if (s.InitApi) s.InitApi();
  };

  if (token.empty()) {
    serve();
    return true;
  }

  // A 36-character token, such as the UUIDs in the tests, names a network to join through the
  // control plane.
  if (token.size() == 36) {
    bool up = false;
    // Makes up to three checks with a pause after each failed one: with the default 1000 ms this
    // gives up after about three seconds, logging attempts 0, 1 and 2, and the API is then not
    // served.
    for (int i = 0; i < 3; i++) {
      if (session.SaasState == data::kSaasConnected) {
        up = true;
        break;
      }
      log.Info("未连接到saas {}", i);
      std::this_thread::sleep_for(s.saas_wait);
    }
    if (!up) return true;
    Status joined = s.Join ? s.Join(token) : Status(Error("saas cli is nil"));
    if (!joined) {
      log.Info("saas join 失败{}", joined.error().message());
      return true;
    }
    log.Info("saas join 成功");
    // Marks the session as joined through the control plane; Stop later uses JoinedViaSaas to
    // choose leaving the network.
    session.ConnectTime.Store(std::chrono::system_clock::now());
    session.ConnState = data::kConnected;
    session.JoinedViaSaas = 1;
    session.CurrentToken.Store(token);
    std::string area;
    // The area name is optional; if it cannot be read it stays empty and is saved that way.
    if (s.GetNetworkNameByUUID) {
      auto name = s.GetNetworkNameByUUID(token);
      if (name) {
        area = *name;
      } else {
        log.Error("获取区域名称失败:{}", name.error().message());
      }
    }
    // A failed write of the configuration on this task ends the process.
    if (auto w = api::addToken(session.LocalNodeName.Load(), area); !w) log.Fatal("{}", w.error().message());
    if (auto w = api::updateTokenTime(); !w) log.Fatal("{}", w.error().message());
    // Two peer events are sent, and the unit test checks that exactly two are queued.
    data::SendPeerEvent();
    data::SendPeerEvent();
    serve();
    return true;
  }

  // Any other token is decrypted and then decoded; a failure at either step prints the error and
  // returns without serving.
  auto plain = utils::AesDecrypt(token);
  if (!plain) {
    fmt::print("token解析失败:{}\n", plain.error().message());
    Flush();
    return true;
  }
  auto decoded = config::DecodeToken(*plain);
  if (!decoded) {
    fmt::print("token格式错误:{}\n", decoded.error().message());
    Flush();
    return true;
  }
  // The checks go in order, so only the first empty field among Server, CIp and Cn is reported.
  const char* missing = decoded->Server.empty() ? "服务端地址为空"
                        : decoded->CIp.empty()  ? "客户端IP为空"
                        : decoded->Cn.empty()   ? "客户端网卡名称为空"
                                                : nullptr;
  if (missing != nullptr) {
    fmt::print("{}\n", missing);
    Flush();
    return true;
  }
  session.CurrentToken.Store(token);
  data::SendToken(*decoded);
  serve();
  return true;
}

Status Stop(const Services& s) {
  auto& session = data::Session();
  // Joined through the control plane: leave the network, clear the local name and address and go
  // idle, with JoinedViaSaas left at 1. A failed Close is only logged, and Stop still returns Ok.
  if (session.JoinedViaSaas == 1) {
    Status closed = s.Close ? s.Close() : Status(Error("saas cli is nil"));
    if (!closed) applog::App().Info("关闭saas失败:{}", closed.error().message());
    fmt::print("关闭saas\n");
    Flush();
    session.LocalNodeName.Store("");
    session.LocalAddress.Store("");
    session.ConnState = data::kIdle;
  } else {
    // Otherwise the close request is sent from a helper thread, which is joined before Stop
    // returns.
    std::thread([] { data::SendClose(); }).join();
  }
  return Status::Ok();
}

int autoStart(const Services& s, const std::vector<std::string>& args) {
  platform::ServiceConfig svc = ServiceSettings();
  bool interactive = platform::ServiceInteractive();
  if (!args.empty()) {
    fmt::print("服务状态:{}\n", interactive);
    Flush();
    std::string root = "/";
    // The root option is read only from the second argument; substr(7) drops --root=, so
    // --root=/tmp/r gives /tmp/r.
    if (args.size() > 1 && args[1].starts_with("--root=")) root = args[1].substr(7);
    // Install runs whatever the interactive state, uninstall only when interactive; either way the
    // program goes on to run the service.
    if (args[0] == "install") {
      if (auto st = platform::InstallService(svc, root); !st) {
        applog::App().Error("install service: {}", st.error().message());
      }
    }
    if (args[0] == "uninstall" && interactive) {
      if (auto st = platform::UninstallService(svc, root); !st) {
        applog::App().Error("uninstall service: {}", st.error().message());
      }
    }
  }
  platform::ServiceProgram program;
  // Start returns at once while run goes on in a detached thread. The exit routine follows only
  // when run returns true, so a refused second instance keeps waiting for its stop. s is captured
  // by reference and must outlive the service.
  program.Start = [&s] {
    std::thread([&s] {
      if (run(s) && s.TrayExit) s.TrayExit();
    }).detach();
    return Status::Ok();
  };
  program.Stop = [&s] { return Stop(s); };
  Status ran = platform::RunService(svc, program);
  if (!ran) applog::App().Error("{}", ran.error().message());
  // Under the service manager, make sure the unit is seen as stopped.
  if (!interactive) (void)platform::StopInstalledService(svc);
  // Service failures are only logged; the result is always 0.
  return 0;
}

}  // namespace divi::app
