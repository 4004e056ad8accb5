// Round trips measured by real ICMP echoes between network namespaces.
#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "utils/hosthelpers.h"

namespace divi::utils {
namespace {

using divi::testing::Link;
using divi::testing::NetNs;

class RttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    ASSERT_TRUE(Link(a_, "eth0", "10.91.0.1/24", b_, "eth0", "10.91.0.2/24"));
    ASSERT_TRUE(Link(a_, "eth1", "10.91.1.1/24", silent_, "eth0", "10.91.1.2/24"));
    ASSERT_EQ(silent_.Run({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}), 0);
  }
  NetNs a_{"rtta"}, b_{"rttb"}, silent_{"rtts"};
};

TEST_F(RttTest, AnsweringPeerSilentPeerAndErrors) {
  a_.Within([] {
    auto answered = GetRtt("10.91.0.2");
    ASSERT_TRUE(answered.ok()) << answered.error().message();
    EXPECT_FALSE(answered->empty());
    EXPECT_EQ(answered->find_first_not_of("0123456789"), std::string::npos) << *answered;

    auto silent = GetRtt("10.91.1.2");
    ASSERT_TRUE(silent.ok()) << silent.error().message();
    EXPECT_EQ(*silent, "0");

    // No route there: the echo cannot be sent.
    EXPECT_FALSE(GetRtt("10.200.0.1").ok());
    // A name that resolves nowhere (this namespace has no resolver to reach).
    EXPECT_FALSE(GetRtt("no-such-host.invalid").ok());
  });
}

TEST_F(RttTest, ProbesRunTogetherAndReportEveryTarget) {
  auto pairs = a_.Within([] { return ProbeRtts({"10.91.0.2", "10.91.1.2", "10.200.0.1", "10.91.0.2"}); });
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[0].first, "10.91.0.2");
  EXPECT_EQ(pairs[0].second.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"10.91.1.2", "0"}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"10.200.0.1", "未知"}));
  EXPECT_EQ(pairs[3].first, "10.91.0.2");
}

}  // namespace
}  // namespace divi::utils
