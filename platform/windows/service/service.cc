// The service wrapper on Windows: the service control manager.
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace divi::platform {
namespace {

std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

Error LastError(const char* what) {
  return Errorf("{}: error {}", what, static_cast<unsigned long>(GetLastError()));
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

std::wstring ExecutablePath(const ServiceConfig& c) {
  if (!c.executable.empty()) return Wide(c.executable);
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
  return std::wstring(buf, n);
}

// The running service: what the control handler and ServiceMain share.
struct Running {
  const ServiceConfig* config = nullptr;
  const ServiceProgram* program = nullptr;
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Status result;
};
Running g_running;

void Report(DWORD state, DWORD exit_code = NO_ERROR) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  st.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  st.dwWin32ExitCode = exit_code;
  st.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 10000;
  SetServiceStatus(g_running.status_handle, &st);
}

DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      Report(SERVICE_STOP_PENDING);
      std::lock_guard lock(g_running.mu);
      g_running.stop = true;
      g_running.cv.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Waits for the stop request, then calls Stop.
Status RunUntilStopped(const ServiceProgram& program) {
  if (program.Start) {
    if (auto st = program.Start(); !st) return st;
  }
  {
    std::unique_lock lock(g_running.mu);
    g_running.cv.wait(lock, [] { return g_running.stop; });
  }
  return program.Stop ? program.Stop() : Status::Ok();
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  std::wstring name = Wide(g_running.config->name);
  g_running.status_handle = RegisterServiceCtrlHandlerExW(name.c_str(), Control, nullptr);
  if (g_running.status_handle == nullptr) {
    g_running.result = LastError("RegisterServiceCtrlHandlerEx");
    return;
  }
  Report(SERVICE_START_PENDING);
  Report(SERVICE_RUNNING);
  g_running.result = RunUntilStopped(*g_running.program);
  Report(SERVICE_STOPPED, g_running.result ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard lock(g_running.mu);
      g_running.stop = true;
      g_running.cv.notify_all();
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

bool ServiceInteractive() {
  // A service runs in session 0 without a console of its own.
  DWORD session = 0;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session)) return true;
  return session != 0 || GetConsoleWindow() != nullptr;
}

std::string ServiceUnitText(const ServiceConfig&) { return ""; }

Status InstallService(const ServiceConfig& config, const std::string&) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (scm.h == nullptr) return LastError("OpenSCManager");
  std::wstring path = L"\"" + ExecutablePath(config) + L"\"";
  std::wstring name = Wide(config.name);
  std::wstring display = Wide(config.display_name);
  ScHandle svc(CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                              path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (svc.h == nullptr) return LastError("CreateService");
  std::wstring description = Wide(config.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  return Status::Ok();
}

Status UninstallService(const ServiceConfig& config, const std::string&) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (scm.h == nullptr) return LastError("OpenSCManager");
  std::wstring name = Wide(config.name);
  ScHandle svc(OpenServiceW(scm.h, name.c_str(), DELETE));
  if (svc.h == nullptr) return LastError("OpenService");
  if (!DeleteService(svc.h)) return LastError("DeleteService");
  return Status::Ok();
}

void BlockStopSignals() {}

Status RunService(const ServiceConfig& config, const ServiceProgram& program) {
  g_running.config = &config;
  g_running.program = &program;
  if (ServiceInteractive()) {
    SetConsoleCtrlHandler(ConsoleHandler, TRUE);
    return RunUntilStopped(program);
  }
  std::wstring name = Wide(config.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return LastError("StartServiceCtrlDispatcher");
  return g_running.result;
}

Status StopInstalledService(const ServiceConfig& config) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.h == nullptr) return LastError("OpenSCManager");
  std::wstring name = Wide(config.name);
  ScHandle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_STOP));
  if (svc.h == nullptr) return LastError("OpenService");
  SERVICE_STATUS st{};
  if (!ControlService(svc.h, SERVICE_CONTROL_STOP, &st)) return LastError("ControlService");
  return Status::Ok();
}

}  // namespace divi::platform
