// Member sessions: one per remote member. A session owns the member's queue
// of outgoing packets, finds and connects the member when needed, keeps
// several VPN streams open to it, moves packets between its queue, its
// streams and the device-bound queue, and retires relayed streams once a
// direct connection exists.
//
// VPN stream wire format: each direction is a sequence of messages, an
// unsigned varint (minimal, at most 9 bytes) with the payload length followed
// by the payload, one IP packet unchanged. Lengths above 4 MiB, truncated
// messages, end of stream and resets end the stream.
//
// Everything here runs on the host's executor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/mlog/logger.h"
#include "core/pkgs/util/netip.h"
#include "core/protocol/packet.h"
#include "libp2p/crypto/addr_info.h"
#include "libp2p/host/host.h"
#include "libp2p/net/async.h"

namespace divi::core::protocol {

inline constexpr std::string_view kVPNProtocol = "/vuv2o/vpn/0.0.1";
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;
inline constexpr size_t kSessionQueueSize = 2000;
inline constexpr int32_t kTargetStreamNum = 5;

class Peer;

// What a session needs from the engine that holds it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual libp2p::Host& host() = 0;
  virtual const mlog::Logger& log() const = 0;
  virtual PayloadPool& payloads() = 0;
  // Writes received packets to the device now (the views are valid for the
  // call only); what the device refuses is dropped and logged.
  virtual void ToDevice(std::span<const std::span<const uint8_t>> packets) = 0;
  // Whether a packet from `from` with this source may enter the device
  // (logged when not); on success the source may be bound to `from`.
  virtual bool AcceptSource(Peer& from, const util::Addr& src, const util::Addr& dst) = 0;
  // The member's address record from the provider servers.
  virtual libp2p::awaitable<Result<std::optional<libp2p::AddrInfo>>> FindPeer(const libp2p::PeerId& id) = 0;
  // Every connection to the peer runs through a relay.
  virtual bool IsRelay(const libp2p::PeerId& id) = 0;
  // Runs a task that the engine's Close cancels and waits for.
  virtual void Spawn(libp2p::awaitable<void> task) = 0;
  virtual bool closing() const = 0;
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Engine& engine, libp2p::PeerId id);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const libp2p::PeerId& id() const { return id_; }
  const std::string& id_text() const { return id_text_; }

  // The source address the engine last let in from this member and the route
  // generation it was checked against: the packets of a flow skip the check
  // until the routes change. Host executor only.
  struct AcceptedSource {
    util::Addr src;
    uint64_t generation = 0;
  };
  AcceptedSource accepted;

  // Makes sure the session is connected and has its streams; returns at once.
  void WriteSignal();
  // Queues a packet for the member and wakes a stream writer; false when the
  // queue is full (the caller keeps the packet).
  bool Enqueue(Payload* p);
  PacketQueue& TUN2StreamCh() { return tun2str_; }

  // Serves one VPN stream (either direction) until it ends.
  libp2p::awaitable<void> streamWorker(std::shared_ptr<libp2p::Stream> stream);

  // Resets every stream and wakes every waiting task so that they end.
  void Close();

  int32_t streamNum() const { return streamNum_.load(std::memory_order_relaxed); }
  bool lastCreateStreamState() const { return lastCreateStreamState_.load(std::memory_order_relaxed); }

 private:
  libp2p::awaitable<void> streamCheck();
  libp2p::awaitable<void> connect();
  libp2p::awaitable<void> background();
  libp2p::awaitable<void> readLoop(std::shared_ptr<libp2p::Stream> s);
  libp2p::awaitable<void> writeLoop(std::shared_ptr<libp2p::Stream> s);
  // Whether a received packet may go to the device (well-formed, not
  // multicast, a source the engine accepts from this member); logs why not.
  bool Admit(std::span<const uint8_t> m);
  libp2p::awaitable<void> Sleep(std::chrono::milliseconds d);
  void Release(Payload* p);

  Engine& e_;
  libp2p::PeerId id_;
  std::string id_text_;
  mlog::Logger log_;
  PacketQueue tun2str_;
  bool backgroundStarted_ = false;
  bool checkRunning_ = false;
  bool closed_ = false;
  std::atomic<bool> lastCreateStreamState_{false};
  int32_t targetStreamNum_ = kTargetStreamNum;
  std::atomic<int32_t> streamNum_{0};
  std::map<libp2p::Stream*, std::shared_ptr<libp2p::Stream>> streams_;
  libp2p::Notifier writers_;
  // The writer that drains the queue. Writers do not share out the packets:
  // packets spread over several streams reach the other side out of order
  // (each stream's reader drains what it holds), and the TCP flows inside the
  // tunnel take reordering for loss. The turn stays with one writer while its
  // stream lasts; a writer on a relayed stream gives it up whenever the queue
  // runs dry, so that a direct stream can take over.
  const libp2p::Stream* activeWriter_ = nullptr;
  // The writer holding the turn waits here while the queue is empty.
  libp2p::Notifier turnHolder_;
  bool holderIdle_ = false;
};

bool IsMulticast(const util::Addr& a);

}  // namespace divi::core::protocol
