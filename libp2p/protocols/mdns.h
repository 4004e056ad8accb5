// mDNS discovery of peers on the local link: a PTR query for the service
// name, answered with the peer's addresses in "dnsaddr=" TXT records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/host/host.h"

namespace libp2p {

namespace mdns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeAny = 255;

struct Question {
  std::string name;
  uint16_t type = kTypePtr;
};

struct Record {
  std::string name;
  uint16_t type = kTypeTxt;
  uint32_t ttl = 120;
  std::string target;            // PTR
  std::vector<std::string> txt;  // TXT: one entry per character string
  Bytes data;                    // every other type, as is
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> additionals;
};

// Names are written uncompressed; compressed names are read.
Bytes Encode(const Message& message);
divi::Result<Message> Parse(BytesView packet);

// The query we send and the answer we give for a service name such as
// "_p2p._udp.local".
Message MakeQuery(const std::string& service);
Message MakeResponse(const std::string& service, const std::string& peer_name, const PeerId& id,
                     const std::vector<Multiaddr>& addrs);
// The peer a response announces for service, if any.
std::optional<AddrInfo> PeerFromResponse(const Message& message, const std::string& service);

}  // namespace mdns

struct MdnsOptions {
  // Without ".local", which is added.
  std::string service_name = "_p2p._udp";
  // IPv4 address of the interface to query and answer on; empty: every
  // interface that is up and carries multicast (not loopback or tunnels).
  std::string interface_address;
  uint16_t port = 5353;
  std::chrono::seconds query_interval{10};
};

using PeerFoundHandler = std::function<void(const AddrInfo&)>;

// Runs on the host's executor; found peers (never ourselves) go to
// on_found. Stops with Stop(), its destruction or the host's Close.
class MdnsService {
 public:
  MdnsService(Host& host, MdnsOptions options, PeerFoundHandler on_found);
  ~MdnsService();
  MdnsService(const MdnsService&) = delete;
  MdnsService& operator=(const MdnsService&) = delete;

  divi::Status Start();
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p
