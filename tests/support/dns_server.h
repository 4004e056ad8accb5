// A DNS server on 127.0.0.1 (UDP, a port of its own), for tests that look
// names up without reaching any outside resolver: give c-ares servers() as
// its server list.
//
//   divi::testing::DnsServer dns;
//   dns.AddAddress("node.example", "127.0.0.1");
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>

namespace divi::testing {

// A DNS server on 127.0.0.1 that answers TXT, A and AAAA queries from a
// table. Names it does not know get NXDOMAIN; names in `silent` get no answer
// at all.
class DnsServer {
 public:
  // Binding with port 0 in `addr` lets the kernel pick a free loopback port, which getsockname
  // reads back into `port_` before the serving thread starts. A failed bind only leaves `bound_`
  // false for ok() to report; the thread runs regardless.
  DnsServer() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Serve checks `stop_` at least every 20 ms, when poll times out. Joining before close keeps the
  // thread from polling a closed descriptor.
  ~DnsServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }

  bool ok() const { return bound_; }
  std::string servers() const { return "127.0.0.1:" + std::to_string(port_); }
  void Add(const std::string& name, const std::string& txt) {
    // Character strings of at most 255 bytes each.
    std::vector<uint8_t> rdata;
    // Example: a 300-byte txt becomes a 255 length byte, 255 bytes, then a 45 length byte and 45
    // bytes, 302 bytes in all. An empty txt gives empty rdata. Repeated calls for one name add
    // further records.
    for (size_t i = 0; i < txt.size(); i += 255) {
      size_t len = std::min<size_t>(255, txt.size() - i);
      rdata.push_back(static_cast<uint8_t>(len));
      rdata.insert(rdata.end(), txt.begin() + i, txt.begin() + i + len);
    }
    std::lock_guard lock(mu_);
    records_[name].push_back({16, std::move(rdata)});
  }
  // An A or AAAA record, by the address's family.
  void AddAddress(const std::string& name, const std::string& ip) {
    // The throwing overload of make_address is used, so text that is not an address raises an
    // exception here.
    auto a = asio::ip::make_address(ip);
    std::vector<uint8_t> rdata;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      rdata.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      rdata.assign(b.begin(), b.end());
    }
    std::lock_guard lock(mu_);
    records_[name].push_back({static_cast<uint16_t>(a.is_v4() ? 1 : 28), std::move(rdata)});
  }
  void Silence(const std::string& name) {
    std::lock_guard lock(mu_);
    silent_.push_back(name);
  }
  // Counts every datagram of at least 12 bytes, including queries for silenced names and malformed
  // questions that get no reply.
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Datagrams too short for the 12-byte DNS header are dropped without a reply.
      if (n < 12) continue;
      ++queries_;
      // Question: labels from offset 12, then type and class.
      std::string name;
      size_t pos = 12;
      // Length-prefixed labels are joined with dots and no trailing dot. For example, 4 "node" 7
      // "example" 0 gives "node.example". This is then an exact, case-sensitive key into
      // `records_`.
      while (pos < static_cast<size_t>(n) && buf[pos] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(buf + pos + 1), buf[pos]);
        pos += buf[pos] + 1;
      }
      // The 5 bytes past `pos` are the root label's zero byte, a 2-byte type and a 2-byte class.
      // That is why qtype is read from pos + 1.
      size_t question_end = pos + 5;
      if (question_end > static_cast<size_t>(n)) continue;
      uint16_t qtype = static_cast<uint16_t>(buf[pos + 1] << 8 | buf[pos + 2]);
      std::vector<std::vector<uint8_t>> answers;
      bool nxdomain = false;
      {
        std::lock_guard lock(mu_);
        // A silenced name gets no reply at all, so the client runs into its own timeout.
        if (std::find(silent_.begin(), silent_.end(), name) != silent_.end()) continue;
        auto it = records_.find(name);
        // A known name without records of the asked type still answers NOERROR, with zero answers.
        nxdomain = it == records_.end();
        if (!nxdomain) {
          for (const auto& [type, rdata] : it->second) {
            if (type == qtype) answers.push_back(rdata);
          }
        }
      }
      std::vector<uint8_t> out(buf, buf + question_end);
      // Byte 3 is 0x80 (recursion available), with rcode 3 added for NXDOMAIN. Authority and
      // additional counts are zeroed because only answers are appended.
      out[2] = 0x81;  // response, recursion desired
      out[3] = nxdomain ? 0x83 : 0x80;
      out[6] = 0;
      out[7] = nxdomain ? 0 : static_cast<uint8_t>(answers.size());
      out[8] = out[9] = out[10] = out[11] = 0;
      if (!nxdomain) {
        for (const auto& rdata : answers) {
          // Each answer is a 0xc00c pointer back to the question name at offset 12, then the type,
          // class IN, a 60-second TTL and the rdata length.
          uint8_t rr[] = {0xc0,
                          0x0c,
                          static_cast<uint8_t>(qtype >> 8),
                          static_cast<uint8_t>(qtype),
                          0,
                          1,
                          0,
                          0,
                          0,
                          60,
                          static_cast<uint8_t>(rdata.size() >> 8),
                          static_cast<uint8_t>(rdata.size())};
          out.insert(out.end(), rr, rr + sizeof rr);
          out.insert(out.end(), rdata.begin(), rdata.end());
        }
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  // Guards `records_` and `silent_`, which the test thread changes while Serve reads them.
  std::mutex mu_;
  std::map<std::string, std::vector<std::pair<uint16_t, std::vector<uint8_t>>>> records_;
  std::vector<std::string> silent_;
  std::thread thread_;
};

}  // namespace divi::testing
