#include "core/mlog/config.h"

namespace divi::mlog {

void CoreConfigList::Append(CoreConfig c) {
  std::lock_guard lock(mu_);
  list_.push_back(std::move(c));
}

void CoreConfigList::Append(const std::vector<CoreConfig>& cs) {
  std::lock_guard lock(mu_);
  list_.insert(list_.end(), cs.begin(), cs.end());
}

std::vector<CoreConfig> CoreConfigList::Snapshot() const {
  std::lock_guard lock(mu_);
  return list_;
}

CoreConfigList& CoreConfigs() {
  // Never destroyed: loggers may still write while the process exits.
  static auto* list = new CoreConfigList;
  return *list;
}

}  // namespace divi::mlog
