/*
 * Tests the status readers against recorded and inline command outputs, the GBK decoder on good
 * and broken input, and the switch and status calls with no program reachable on PATH. Recorded
 * netsh outputs are read as raw bytes from testdata and checked for the return value, a piece of
 * the echoed decoded text and the final verdict line.
 */
#include "fire/firewall.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace divi::fire {
namespace {

std::string Fixture(const std::string& name) {
  // Binary mode keeps the GBK bytes unaltered; a missing file yields an empty string, which the
  // caller asserts against.
  std::ifstream in("testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(NetshStatus, RecordedOutputs) {
  struct Case {
    std::string fixture;
    bool on;
    std::string verdict;  // the last line printed
    std::string shown;    // a piece of the decoded text printed before it
  };
  // The English output holds neither Chinese keyword, so it prints the unknown verdict and reads
  // as off.
  for (const auto& c : std::vector<Case>{
           {"netsh_domain_on.gbk", true, "防火墙已开启", "域配置文件 设置:"},
           {"netsh_all_on.gbk", true, "防火墙已开启", "公用配置文件 设置:"},
           {"netsh_all_off.gbk", false, "防火墙已关闭", "专用配置文件 设置:"},
           {"netsh_english.txt", false, "未知防火墙状态", "Domain Profile Settings:"},
       }) {
    std::string raw = Fixture(c.fixture);
    ASSERT_FALSE(raw.empty()) << c.fixture;
    std::ostringstream out;
    EXPECT_EQ(NetshStatusFromOutput(raw, out), c.on) << c.fixture;
    std::string printed = out.str();
    EXPECT_NE(printed.find(c.shown), std::string::npos) << printed;
    // The verdict must be the last line and preceded by a newline, which shows the decoded text
    // was echoed before it.
    EXPECT_TRUE(printed.ends_with("\n" + c.verdict + "\n")) << printed;
  }
}

TEST(NetshStatus, UndecodableOutputReadsAsOff) {
  std::ostringstream out;
  // A decoding failure prints only the failure line: no verdict text appears, and the reading is
  // off.
  EXPECT_FALSE(NetshStatusFromOutput(Fixture("netsh_truncated.gbk"), out));
  EXPECT_TRUE(out.str().starts_with("转换失败: ")) << out.str();
  EXPECT_EQ(out.str().find("防火墙"), std::string::npos);
}

TEST(GbkToUtf8, DecodesAndRefusesBrokenSequences) {
  auto text = GbkToUtf8("\xc6\xf4\xd3\xc3 \xb9\xd8\xb1\xd5");  // 启用 关闭
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "启用 关闭");
  EXPECT_EQ(*GbkToUtf8(""), "");
  EXPECT_FALSE(GbkToUtf8("ok \x81\x20").ok());  // a lead byte with a bad trail byte
  EXPECT_FALSE(GbkToUtf8("ok \xd7").ok());      // cut short
}

TEST(UfwStatus, ActiveInactiveAndOther) {
  struct Case {
    std::string text;
    bool on;
    std::string verdict;
  };
  for (const auto& c : std::vector<Case>{
           {"Status: active\n\nTo                         Action      From\n--                         "
            "------      ----\n"
            "22/tcp                     ALLOW       Anywhere\n",
            true, "防火墙已开启"},
           {"Status: inactive\n", false, "防火墙已关闭"},
           {"ERROR: problem running\n", false, "未知防火墙状态"},
       }) {
    std::ostringstream out;
    // Each output is echoed unchanged at the start and the verdict ends it; text with no status
    // line gives the unknown verdict.
    EXPECT_EQ(UfwStatusFromOutput(c.text, out), c.on) << c.text;
    EXPECT_TRUE(out.str().starts_with(c.text));
    EXPECT_TRUE(out.str().ends_with(c.verdict + "\n")) << out.str();
  }
}

TEST(Firewall, MissingProgramIsAnErrorAndReadsAsOffSilently) {
  // PATH is pointed at a fresh empty directory so no firewall program can be found, and it is
  // restored before any assertion so an early ASSERT return cannot leave it changed.
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  auto empty = std::filesystem::temp_directory_path() / fmt::format("dv-fw-empty-{}", getpid());
  std::filesystem::create_directories(empty);
  setenv("PATH", empty.c_str(), 1);
  auto open = OpenFirewall_a();
  auto close = CloseFirewall_a();
  ::testing::internal::CaptureStdout();
  bool on = Firewall_status_a();
  std::string printed = ::testing::internal::GetCapturedStdout();
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(open.ok());
  // The open error must name ufw, the program the Linux commands run.
  EXPECT_NE(open.error().message().find("ufw"), std::string::npos) << open.error().message();
  EXPECT_FALSE(close.ok());
  EXPECT_FALSE(on);
  // A status run that fails prints nothing at all, not even the unknown verdict.
  EXPECT_EQ(printed, "");
}

}  // namespace
}  // namespace divi::fire
