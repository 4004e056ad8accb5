#include "core/daemon/daemon.h"

namespace divi::core::daemon {

Result<std::unique_ptr<Daemon>> New(std::unique_ptr<config::Config> config) {
  if (!config) return Error("config is nil");
  return Error("the engine is not available in this build yet");
}

}  // namespace divi::core::daemon
