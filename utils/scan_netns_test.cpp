// The scan on a small switched network of namespaces: the scanner with two
// interfaces on the same network, a host that answers echoes, one that does
// not, a reverse-DNS server and an OUI file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/netns.h"
#include "utils/scan.h"
#include "utils/scan_internal.h"

namespace divi::utils {
namespace {

namespace fs = std::filesystem;
using divi::testing::AddBridge;
using divi::testing::Attach;
using divi::testing::NetNs;

// Answers PTR questions for one address; every other question gets NXDOMAIN.
class PtrServer {
 public:
  // thread_ is declared last, so the thread starts only after fd_, both names and both atomics are
  // initialised. Declaring it earlier would let Serve read members that are not yet constructed.
  PtrServer(int fd, std::string qname, std::string answer)
      : fd_(fd), qname_(std::move(qname)), answer_(std::move(answer)), thread_([this] { Serve(); }) {}
  // Stop, join, then close. Serve notices stop_ within one 50 ms poll. Closing the descriptor
  // before the join would pull it out from under a running recvfrom or sendto.
  ~PtrServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  // Counts only questions answered with the PTR record; NXDOMAIN replies are not counted.
  int answered() const { return answered_; }

 private:
  // Encodes a dotted name as length-prefixed labels ending in a zero byte. For example,
  // "host-a.lan" becomes 6 "host-a" 3 "lan" 0, which is 12 bytes. A trailing dot adds no empty
  // label, because the loop ends at the string's end.
  static std::string Labels(const std::string& name) {
    std::string out;
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string::npos) dot = name.size();
      out += static_cast<char>(dot - start);
      out += name.substr(start, dot - start);
      start = dot + 1;
    }
    return out + '\0';
  }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout makes the loop recheck stop_ at least every 50 ms; timeouts and poll
      // errors just go round again.
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Fewer than 17 bytes cannot hold the 12-byte header plus the shortest question: a root name
      // byte, a type and a class.
      if (n < 12 + 5) continue;
      // The question: labels, type, class.
      std::string name;
      // Walks the question's labels from just after the header. Each length byte is followed by
      // that many characters, the labels are joined with dots, and the copy is clipped at the
      // datagram's end.
      size_t i = 12;
      while (i < static_cast<size_t>(n) && buf[i] != 0) {
        size_t l = buf[i++];
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + i), std::min(l, static_cast<size_t>(n) - i));
        i += l;
      }
      // i stands on the zero byte that ends the name: one byte for it, two for the type, two for
      // the class. A name that runs past the datagram leaves qend beyond n, and the question is
      // dropped.
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      uint16_t qtype = static_cast<uint16_t>(buf[i + 1] << 8 | buf[i + 2]);
      // The reply starts as a copy of the query's header and question, so the ID and the question
      // echo the query.
      std::string reply(reinterpret_cast<char*>(buf), qend);
      reply[7] = reply[9] = reply[11] = 0;  // no answers, authorities or additionals yet
      reply[10] = 0;
      // Marks the reply as a response and authoritative, and keeps the query's recursion-desired
      // bit.
      reply[2] = static_cast<char>(0x84 | (buf[2] & 0x01));  // response, authoritative, RD copied
      // Only a PTR question for exactly qname_ gets an answer. Any other type or name, even an A
      // question for the same name, gets NXDOMAIN.
      if (qtype == 12 && name == qname_) {
        reply[3] = 0x00;
        reply[7] = 1;
        std::string rdata = Labels(answer_);
        // Appends the fixed part of the answer record, then the data length as two big-endian
        // bytes, then the encoded answer name.
        reply += std::string("\xc0\x0c\x00\x0c\x00\x01\x00\x00\x00\x3c", 10);
        reply += static_cast<char>(rdata.size() >> 8);
        reply += static_cast<char>(rdata.size());
        reply += rdata;
        answered_++;
      } else {
        reply[3] = 0x03;  // NXDOMAIN
      }
      // The reply goes back to whichever address and port asked.
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_;
  std::string qname_, answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

class ScanNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DIVI_REQUIRE_NETNS();
    ASSERT_TRUE(AddBridge(sw_, "br0"));
    ASSERT_TRUE(Attach(scanner_, "eth0", "10.77.0.1/28", sw_, "br0", "p0"));
    ASSERT_TRUE(Attach(scanner_, "eth1", "10.77.0.2/28", sw_, "br0", "p1"));
    ASSERT_TRUE(Attach(answering_, "eth0", "10.77.0.3/28", sw_, "br0", "p2"));
    ASSERT_TRUE(Attach(silent_, "eth0", "10.77.0.4/28", sw_, "br0", "p3"));
    ASSERT_EQ(answering_.Ip({"link", "set", "eth0", "address", "02:aa:bb:00:00:03"}), 0);
    ASSERT_EQ(silent_.Run({"sysctl", "-qw", "net.ipv4.icmp_echo_ignore_all=1"}), 0);

    // The directory name includes the process ID, so concurrent test processes do not share an
    // oui.csv.
    work_ = fs::temp_directory_path() / fmt::format("dv-scan-{}", getpid());
    fs::remove_all(work_);
    fs::create_directories(work_);
    std::ofstream(work_ / "oui.csv") << "Registry,Assignment,Organization Name,Organization Address\n"
                                        "MA-L,02AABB,\"Test Maker, Inc\",1 Test Road\n";
    // The scan reads oui.csv from the working directory, so the test moves into work_; TearDown
    // moves back.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // The scan's reverse lookups are to reach the loopback PtrServer below through this variable;
    // the test later checks that the server answered at least once.
    setenv("DIVI_SCAN_DNS", "127.0.0.1", 1);

    // The socket is created inside the scanner's namespace, so it binds that namespace's loopback
    // and stays there after the lambda returns. Binding port 53 fails without the needed
    // privilege, and SetUp then fails.
    int fd = scanner_.Within([] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        s = -1;
      }
      return s;
    });
    ASSERT_GE(fd, 0);
    dns_ = std::make_unique<PtrServer>(fd, "3.0.77.10.in-addr.arpa", "host-a.lan");
  }
  // The server thread is stopped first. The working directory is restored before work_ is removed,
  // and only if SetUp got far enough to save it.
  void TearDown() override {
    dns_.reset();
    unsetenv("DIVI_SCAN_DNS");
    if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    fs::remove_all(work_);
  }

  NetNs sw_{"scsw"}, scanner_{"scan"}, answering_{"scha"}, silent_{"schs"};
  fs::path work_, old_cwd_;
  std::unique_ptr<PtrServer> dns_;
};

// The first expectation holds only if no other scan has run in this process.
TEST_F(ScanNetnsTest, ListsEachAnsweringAddressOnceWithMacMakerAndName) {
  EXPECT_FALSE(ScanResults().has_value());
  std::thread scan([&] { scanner_.Within([] { ScanNetwork(); }); });

  // Progress is readable while the scan runs: the scanner's own addresses
  // answer at once, the silent ones hold the scan for a second.
  bool saw_running_with_rows = false, second_returned_while_running = false;
  // Polls up to 500 times, 5 ms apart, while the scan runs. The second ScanNetwork runs on this
  // thread outside the namespaces and must return at once. That is shown by ScanRunning still
  // being true and by the row count not shrinking.
  for (int i = 0; i < 500 && !saw_running_with_rows; i++) {
    auto rows = ScanResults();
    if (ScanRunning() && rows && !rows->empty()) {
      saw_running_with_rows = true;
      ScanNetwork();  // a second scan while one runs returns at once
      second_returned_while_running = ScanRunning();
      auto after = ScanResults();
      ASSERT_TRUE(after.has_value());
      EXPECT_GE(after->size(), rows->size());  // not reset
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  scan.join();
  EXPECT_TRUE(saw_running_with_rows);
  EXPECT_TRUE(second_returned_while_running);
  EXPECT_FALSE(ScanRunning());

  auto rows = ScanResults();
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ips;
  for (const auto& r : *rows) ips.push_back(r.IP);
  std::sort(ips.begin(), ips.end());
  // .4 ignores echoes and the rest of the /28 has no host, so exactly three rows remain. Each
  // address must appear once even though two interfaces cover the same network. The list is sorted
  // first because the order of discovery is not fixed.
  EXPECT_EQ(ips, (std::vector<std::string>{"10.77.0.1", "10.77.0.2", "10.77.0.3"}));
  // Line numbers must run 1 to n in list order, whichever address answered first.
  for (size_t i = 0; i < rows->size(); i++) EXPECT_EQ((*rows)[i].Line, static_cast<int>(i + 1));

  for (const auto& r : *rows) {
    EXPECT_EQ(r.Status, "在线");
    if (r.IP == "10.77.0.3") {
      EXPECT_EQ(r.MAC, "02:aa:bb:00:00:03");
      EXPECT_EQ(r.Manu, "Test Maker, Inc");
      EXPECT_EQ(r.HostName, "host-a.lan.");
    } else {
      // Our own addresses: no neighbour entry, no PTR record.
      EXPECT_EQ(r.MAC, "未找到") << r.IP;
      EXPECT_EQ(r.Manu, "未找到") << r.IP;
      EXPECT_EQ(r.HostName, "未知主机") << r.IP;
    }
  }
  EXPECT_GE(dns_->answered(), 1);

  // A new scan starts from an empty list and finds the same devices again;
  // without oui.csv every maker is unknown.
  fs::remove(work_ / "oui.csv");
  // This scan runs synchronously. The count of 3 also shows the list was reset, not appended to.
  scanner_.Within([] { ScanNetwork(); });
  rows = ScanResults();
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  for (const auto& r : *rows) EXPECT_EQ(r.Manu, "未找到") << r.IP;
}

TEST_F(ScanNetnsTest, LocalAddressesOfTheUpInterfaces) {
  // v9 gets an address but is never set up, so it must be left out. lo is excluded as loopback,
  // leaving the two eth interfaces with the /28 mask 255.255.255.240.
  ASSERT_EQ(scanner_.Ip({"link", "add", "v9", "type", "veth", "peer", "name", "v9p"}), 0);
  ASSERT_EQ(scanner_.Ip({"addr", "add", "10.78.0.1/24", "dev", "v9"}), 0);  // down: left out
  auto locals = scanner_.Within([] {
    auto r = scan_detail::getLocalIPs();
    return r.ok() ? std::optional(*r) : std::nullopt;
  });
  ASSERT_TRUE(locals.has_value());
  std::vector<std::string> got;
  for (const auto& l : *locals) got.push_back(l.iface + " " + l.ip + " " + l.mask);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"eth0 10.77.0.1 255.255.255.240", "eth1 10.77.0.2 255.255.255.240"}));
}

}  // namespace
}  // namespace divi::utils
