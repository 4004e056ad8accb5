// rizavo-v2o-64zuz: the client. Process initialisation, then the entry:
// privileges, the service wrapper and the start-up sequence.
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "applog/applog.h"
#include "config/config.h"
#include "core/mlog/logger.h"
#include "data/session.h"
#include "main/startup.h"
#include "main/wiring.h"
#include "platform/service.h"

int main(int argc, char** argv) {
  using namespace divi;
  // The stop signals are taken by the service wrapper; every thread started
  // from here on inherits the blocked mask.
  platform::BlockStopSignals();

  // Process initialisation: the session's channels (built with it), the
  // configuration store with its defaults, the libp2p log bridge.
  (void)data::Session();
  if (auto st = config::Init(); !st) {
    fmt::print("{}\n", st.error().message());
    std::fflush(stdout);
    return 1;
  }
  mlog::InstallLibP2PSink();
  data::Dispatcher dispatcher;
  dispatcher.Start();

  app::Services services = app::ProgramServices();
  if (services.GetPrivileges && services.GetPrivileges()) {
    applog::App().Info("提权成功");
  } else {
    applog::App().Info("提权失败");
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = app::autoStart(services, args);
  std::fflush(stdout);
  // Tasks of the start-up sequence may still run; end without tearing down
  // the state they use.
  std::_Exit(rc);
}
