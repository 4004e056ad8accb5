/*
 * Unit tests for the scan steps that work on plain values and text: address-range arithmetic, OUI
 * CSV parsing, manufacturer lookup by MAC prefix, parsing of neighbour-table and NetBIOS
 * node-status listings, the JSON form of a row, and the scan state before any scan. Every case
 * runs on fixed strings and needs no network or namespaces.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "utils/scan.h"
#include "utils/scan_internal.h"

namespace divi::utils::scan_detail {
namespace {

// Holds only while no test in this process has started a scan, since the state is shared by the
// whole process.
TEST(ScanState, NoListBeforeTheFirstScan) {
  EXPECT_FALSE(ScanRunning());
  EXPECT_FALSE(ScanResults().has_value());
}

TEST(GetIPRange, Table) {
  struct Case {
    std::string ip, mask;
    uint64_t size;
    std::string first, last;
  };
  for (const auto& c : std::vector<Case>{
           {"192.168.1.37", "255.255.255.0", 256, "192.168.1.0", "192.168.1.255"},
           {"10.0.0.5", "255.255.255.254", 2, "10.0.0.4", "10.0.0.5"},
           {"10.0.0.5", "255.255.255.255", 1, "10.0.0.5", "10.0.0.5"},
           {"172.16.9.9", "255.255.0.0", 65536, "172.16.0.0", "172.16.255.255"},
           {"10.1.2.3", "0.0.0.0", 1ull << 32, "0.0.0.0", "255.255.255.255"},
       }) {
    auto r = getIPRange(c.ip, c.mask);
    ASSERT_TRUE(r.ok()) << c.ip;
    EXPECT_EQ(r->size(), c.size) << c.ip << "/" << c.mask;
    EXPECT_EQ(r->At(0), c.first);
    EXPECT_EQ(r->At(r->size() - 1), c.last);
  }
  auto two = getIPRange("10.0.0.5", "255.255.255.254");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(ListRange(*two), (std::vector<std::string>{"10.0.0.4", "10.0.0.5"}));
  // Counting carries into the bytes before the last.
  auto carry = getIPRange("10.0.0.200", "255.255.254.0");
  ASSERT_TRUE(carry.ok());
  auto list = ListRange(*carry);
  ASSERT_EQ(list.size(), 512u);
  EXPECT_EQ(list[255], "10.0.0.255");
  EXPECT_EQ(list[256], "10.0.1.0");

  // A three-part address and an IPv6-style mask are both rejected, and each message ends with the
  // text that was rejected.
  auto bad_ip = getIPRange("10.0.0", "255.255.255.0");
  ASSERT_FALSE(bad_ip.ok());
  EXPECT_EQ(bad_ip.error().message(), "无效的IP地址: 10.0.0");
  auto bad_mask = getIPRange("10.0.0.1", "ffff:ff00::");
  ASSERT_FALSE(bad_mask.ok());
  EXPECT_EQ(bad_mask.error().message(), "无效的子网掩码: ffff:ff00::");
}

TEST(ParseOui, IeeeLayoutQuotingAndStops) {
  // Covers a CRLF line ending, a lower-case assignment, doubled quotes inside a quoted field, a
  // blank line that does not stop reading, and a repeated assignment.
  const std::string ieee =
      "Registry,Assignment,Organization Name,Organization Address\n"
      "MA-L,00000C,\"Cisco Systems, Inc\",170 WEST TASMAN DRIVE SAN JOSE CA US 95134\r\n"
      "MA-L,a4c3f0,\"Intel \"\"Corporate\"\"\",Lot 8 Jalan Hi-Tech 2/3  Kulim Kedah MY 09000\n"
      "\n"
      "MA-L,00000C,Cisco Again,elsewhere\n";
  auto map = ParseOui(ieee);
  EXPECT_EQ(map.at("00000C"), "Cisco Again");  // a later record overwrites
  EXPECT_EQ(map.at("A4C3F0"), "Intel \"Corporate\"");
  // The header row parses as a record too, so its Assignment column, upper-cased, becomes a key.
  EXPECT_EQ(map.at("ASSIGNMENT"), "Organization Name");  // the header, harmless
  EXPECT_EQ(map.size(), 3u);

  struct Case {
    const char* name;
    std::string csv;
    std::vector<std::string> keys;
  };
  // After a valid header and first record, each case shows where reading stops: a record with a
  // different field count, a quote inside an unquoted field, or a quote never closed. What was
  // read before that point stays. Keys come in map order, so "111111" sorts before "A".
  for (const auto& c : std::vector<Case>{
           {"two fields store nothing", "Registry,Assignment\nMA-L,00000C\n", {}},
           {"field count changes",
            "R,A,O,D\nMA-L,111111,One,x\nMA-L,222222,Two\nMA-L,333333,Three,x\n",
            {"111111", "A"}},
           {"bare quote", "R,A,O,D\nMA-L,111111,One,x\nMA-L,22\"2222,Two,x\n", {"111111", "A"}},
           {"unterminated quote", "R,A,O,D\nMA-L,111111,One,x\nMA-L,222222,\"Two,x\n", {"111111", "A"}},
           {"empty file", "", {}},
       }) {
    auto m = ParseOui(c.csv);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  EXPECT_FALSE(loadOUIDatabase("/nonexistent/oui.csv").ok());
}

TEST(GetManufacturer, Table) {
  OuiMap oui{{"02AABB", "Test Maker"}, {"A4C3F0", "Intel"}};
  struct Case {
    std::string mac, want;
  };
  // Separators may be colons or hyphens, and case is ignored; the first three bytes decide the
  // match. Text shorter than eight characters, such as "02:aa:b", gives not found, and so does the
  // not-found marker itself.
  for (const auto& c : std::vector<Case>{
           {"02:aa:bb:00:00:03", "Test Maker"},
           {"a4-c3-f0-12-34-56", "Intel"},
           {"A4:C3:F0:12:34:56", "Intel"},
           {"02:aa:bc:00:00:03", "未找到"},
           {"02:aa:b", "未找到"},  // shorter than 8
           {"未找到", "未找到"},
           {"", "未找到"},
       }) {
    EXPECT_EQ(getManufacturer(c.mac, oui), c.want) << c.mac;
  }
}

TEST(Neighbours, MacAndNameOfTheAddressOwnLine) {
  const std::string listing =
      "192.168.1.10 dev eth0 lladdr 02:00:00:00:00:10 REACHABLE\n"
      "192.168.1.1 dev eth0 lladdr 02:00:00:00:00:01 STALE\n"
      "192.168.1.7 dev eth0 FAILED\n"
      "fe80::1 dev eth0 lladdr 02:00:00:00:00:99 router STALE\n";
  struct Case {
    std::string ip, mac;
    std::optional<std::string> name;
  };
  for (const auto& c : std::vector<Case>{
           // 192.168.1.1 is a prefix of the first line's address: that line is
           // another device's and is passed over.
           {"192.168.1.1", "02:00:00:00:00:01", "192.168.1.1"},
           {"192.168.1.10", "02:00:00:00:00:10", "192.168.1.10"},
           {"192.168.1.7", "未找到", "192.168.1.7"},
           {"192.168.1.2", "未找到", std::nullopt},
       }) {
    EXPECT_EQ(MacFromNeighbours(listing, c.ip), c.mac) << c.ip;
    EXPECT_EQ(NameFromNeighbours(listing, c.ip), c.name) << c.ip;
  }
  EXPECT_EQ(MacFromNeighbours("", "192.168.1.1"), "未找到");

  // Windows arp output: the MAC is the field after the address on an indented row. The interface
  // line contains the local address but not as its first field, so it is not a row.
  const std::string arp =
      "\r\n接口: 192.168.1.37 --- 0x7\r\n"
      "  Internet 地址         物理地址              类型\r\n"
      "  192.168.1.10          0a-00-27-00-00-10     动态\r\n"
      "  192.168.1.1           0a-00-27-00-00-01     动态\r\n";
  EXPECT_EQ(MacFromNeighbours(arp, "192.168.1.1"), "0a-00-27-00-00-01");
  EXPECT_EQ(MacFromNeighbours(arp, "192.168.1.37"), "未找到");  // the interface line is not a row
}

TEST(NodeStatus, WorkstationNameFromNbtstatAndNmblookup) {
  struct Case {
    const char* name;
    std::string listing;
    std::optional<std::string> want;
  };
  // In both layouts the group <00> entry and the <20> entry are passed over, and only the unique
  // <00> entry gives the name. nmblookup marks groups with <GROUP> and leaves unique entries
  // unmarked.
  for (const auto& c : std::vector<Case>{
           {"nbtstat",
            "\r\n以太网:\r\n节点 IP 址址: [192.168.1.5] 范围 ID: []\r\n\r\n"
            "           NetBIOS 远程计算机名称表\r\n\r\n"
            "       名称               类型         状态\r\n"
            "    ---------------------------------------------\r\n"
            "    WORKGROUP      <00>  GROUP       已注册\r\n"
            "    DESKTOP-7Q2    <00>  UNIQUE      已注册\r\n"
            "    DESKTOP-7Q2    <20>  UNIQUE      已注册\r\n",
            "DESKTOP-7Q2"},
           {"nmblookup",
            "Looking up status of 192.168.1.5\n"
            "\tWORKGROUP       <00> - <GROUP> B <ACTIVE> \n"
            "\tNAS-BOX         <00> -         B <ACTIVE> \n"
            "\tNAS-BOX         <20> -         B <ACTIVE> \n"
            "\n\tMAC Address = 00-00-00-00-00-00\n",
            "NAS-BOX"},
           {"no answer", "Looking up status of 192.168.1.9\nNo reply from 192.168.1.9\n", std::nullopt},
       }) {
    EXPECT_EQ(NameFromNodeStatus(c.listing), c.want) << c.name;
  }
}

TEST(ScanResultJson, KeysAreTheFieldNames) {
  // Line must come out as a JSON number, and the strings, including the non-ASCII status, must
  // come out unchanged.
  nlohmann::json j = ScanResult{3, "在线", "host-a.lan.", "10.0.0.3", "02:aa:bb:00:00:03", "Test Maker"};
  EXPECT_EQ(j, nlohmann::json::parse(R"({"Line":3,"Status":"在线","HostName":"host-a.lan.",
      "IP":"10.0.0.3","MAC":"02:aa:bb:00:00:03","Manu":"Test Maker"})"));
}

}  // namespace
}  // namespace divi::utils::scan_detail
