#include "libp2p/log/log.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace libp2p::log {
namespace {

// Installs a capturing sink at kInfo and checks that the Debug entry is filtered and the format
// arguments are applied. It then checks that after ClearSink even kError is disabled and dropped.
TEST(Libp2pLogTest, SinkReceivesEntriesAtOrAboveItsLevel) {
  std::vector<std::string> got;
  SetSink([&](Level l, std::string_view c, std::string_view m) {
    got.push_back(fmt::format("{} {} {}", static_cast<int>(l), c, m));
  }, Level::kInfo);
  Debug("yamux", "dropped {}", 1);
  Info("yamux", "stream {} opened", 3);
  Error("noise", "bad {}", "tag");
  ClearSink();
  Error("noise", "after clear");
  EXPECT_EQ(got, (std::vector<std::string>{"0 yamux stream 3 opened", "2 noise bad tag"}));
  EXPECT_FALSE(Enabled(Level::kError));
}

}  // namespace
}  // namespace libp2p::log
