// AutoNAT: peers dial us back at the addresses we think are ours, and their
// answers tell whether we are reachable from outside. The client asks,
// decides and publishes EvtLocalReachabilityChanged; the server answers
// other peers' requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "libp2p/host/host.h"

namespace libp2p::autonat {

inline constexpr std::string_view kProtocol = "/libp2p/autonat/1.0.0";
// Requests and responses are small; a few dozen addresses fit easily.
inline constexpr size_t kMaxMessage = 8 * 1024;

enum class ResponseStatus : int {
  kOk = 0,
  kDialError = 100,
  kDialRefused = 101,
  kBadRequest = 200,
  kInternalError = 300,
};

struct DialRequest {
  PeerId peer;
  std::vector<Multiaddr> addrs;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::kInternalError;
  std::string status_text;
  std::optional<Multiaddr> addr;
};

Bytes EncodeDialRequest(const DialRequest& request);
Bytes EncodeDialResponse(const DialResponse& response);
// A message of the wrong type, a missing part or an unknown status is an
// error; addresses we cannot parse are skipped.
divi::Result<DialRequest> ParseDialRequest(BytesView data);
divi::Result<DialResponse> ParseDialResponse(BytesView data);

// Turns single answers into a verdict the way the libp2p implementations do:
// one success makes us public at once; a failure first spends the
// confidence gathered for the current verdict, and only then makes us
// private. Answers that agree with the verdict raise the confidence up to
// max_confidence.
class ReachabilityTracker {
 public:
  explicit ReachabilityTracker(int max_confidence = 3) : max_confidence_(max_confidence) {}

  // Returns true when the verdict changed.
  bool Record(bool dialed_back);
  Reachability status() const { return status_; }
  int confidence() const { return confidence_; }

 private:
  int max_confidence_;
  Reachability status_ = Reachability::kUnknown;
  int confidence_ = 0;
};

struct ServerOptions {
  // One dial back, all addresses together.
  Clock::duration dial_timeout = std::chrono::seconds(15);
  // Dial backs per throttle interval: for everyone together and per peer.
  size_t global_limit = 30;
  size_t per_peer_limit = 3;
  Clock::duration throttle_interval = std::chrono::minutes(1);
  // Addresses dialled per request at most.
  size_t max_addrs = 16;
  // Dial back private and loopback addresses too (tests, LANs).
  bool allow_private_addrs = false;
  Clock::duration read_timeout = std::chrono::seconds(10);
};

// Answers dial-back requests. It dials only addresses on the IP the
// requester's connection comes from, never over a relayed connection, and
// from a separate identity so that the dial back is a new connection.
class Server {
 public:
  Server(Host& host, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Requests answered so far, and how many of them led to a dial.
  size_t requests() const;
  size_t dials() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct ClientOptions {
  // First probe after start (peers need a moment to connect and identify).
  Clock::duration boot_delay = std::chrono::seconds(15);
  // Next probe while the verdict is unknown or not yet confident.
  Clock::duration retry_interval = std::chrono::seconds(90);
  // Next probe once confident.
  Clock::duration refresh_interval = std::chrono::minutes(15);
  // Next probe after our addresses changed.
  Clock::duration address_change_delay = std::chrono::seconds(2);
  // One request: stream, question and the server's dial back.
  Clock::duration request_timeout = std::chrono::seconds(30);
  int max_confidence = 3;
  // Ask for private and loopback addresses too (tests, LANs).
  bool allow_private_addrs = false;
};

// Asks connected peers that serve AutoNAT to dial us back, decides our
// reachability and publishes every change on the host's event bus.
class Client {
 public:
  Client(Host& host, ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the probing task on the host (it ends with the host's Close).
  void Start();
  Reachability reachability() const;
  int confidence() const;

  // The addresses a probe asks to be dialled at: our advertised and
  // observed addresses, not relayed (and public only, unless allowed).
  std::vector<Multiaddr> CandidateAddrs() const;
  // One request to server, whose answer is recorded like a probe's.
  awaitable<divi::Result<DialResponse>> Probe(PeerId server);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace libp2p::autonat
