/*
 * Serves the circuit relay hop protocol. A handler registered on the host reads one request per
 * stream, then either records a reservation for the asking peer or, for a connect, opens a stop
 * stream to a reserved destination and pipes bytes both ways. All state lives in one Impl shared
 * by the handler and the owning RelayService: the reservation table with its end times and the
 * per-peer and total circuit counters. The handler holds Impl only weakly and checks alive, so
 * streams that arrive after the service is destroyed are reset. Expired reservations are pruned
 * lazily, before each reserve, connect and count query.
 */
#include "libp2p/relay/service.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "libp2p/log/log.h"
#include "libp2p/net/errors.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/pb_util.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "relay";
// Bounds the wait for the request on a hop stream and for the destination's reply on a stop
// stream.
constexpr auto kMessageTimeout = std::chrono::seconds(30);
// Size of each Copy's read buffer, so a single read forwards at most this many bytes.
constexpr size_t kCopyBuffer = 16 * 1024;

// Wall-clock seconds since the Unix epoch, used only for the expiry told to the client, while the
// table itself keeps Clock time points.
uint64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Copies from one end to the other until end of stream, an error or the data
// limit; passes an orderly end on as a half close.
awaitable<void> Copy(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to,
                     std::optional<uint64_t> limit) {
  std::vector<uint8_t> buf(kCopyBuffer);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await from->ReadSome(buf);
    if (!n) break;
    // A zero-byte read is the peer's orderly end; only the write side of the other end is closed,
    // so data can still flow the other way.
    if (*n == 0) {
      co_await to->CloseWrite();
      co_return;
    }
    total += *n;
    // The limit counts bytes read, and a chunk that would cross it is dropped: with limit 100 and
    // two reads of 60, the first 60 are forwarded, then total reaches 120 and both streams are
    // reset.
    if (limit && total > *limit) {
      log::Debug(kLog, "circuit reached its data limit");
      break;
    }
    auto st = co_await to->Write(BytesView(buf.data(), *n));
    if (!st) break;
  }
  // Any ending other than an orderly end resets both ends, which also makes the opposite Copy's
  // read fail, so the pair finishes together.
  from->Reset();
  to->Reset();
}

}  // namespace

struct RelayService::Impl : std::enable_shared_from_this<Impl> {
  Impl(Host& h, RelayServiceOptions o) : host(h), options(o) {}

  Host& host;
  RelayServiceOptions options;
  bool alive = true;
  // Maps each peer to the Clock time its reservation ends; an entry counts as expired once that
  // time is reached.
  std::unordered_map<PeerId, Clock::time_point> reservations;
  // Counts open circuits per peer, with both ends counted; Release erases an entry when it falls
  // to zero.
  std::unordered_map<PeerId, size_t> circuits_of;
  size_t circuits = 0;

  void Prune() {
    auto now = Clock::now();
    std::erase_if(reservations, [now](const auto& e) { return e.second <= now; });
  }

  circuit::pb::HopMessage Status(circuit::pb::Status status) {
    circuit::pb::HopMessage m;
    m.set_type(circuit::pb::HopMessage::STATUS);
    m.set_status(status);
    return m;
  }

  awaitable<void> Answer(Stream& s, const circuit::pb::HopMessage& m) {
    auto bytes = relay_pb::Serialize(m);
    co_await WriteRelayMessage(s, bytes);
  }

  // Ends with a status and no circuit: the stream is closed after it.
  awaitable<void> Refuse(Stream& s, circuit::pb::Status status) {
    co_await Answer(s, Status(status));
    co_await s.Close();
  }

  awaitable<void> HandleHop(std::shared_ptr<Stream> s) {
    // Reads exactly one request, waiting at most kMessageTimeout; a timeout or read failure resets
    // the stream without an answer.
    auto in = co_await WithTimeout(ReadRelayMessage(*s), kMessageTimeout);
    if (!in || !*in) {
      s->Reset();
      co_return;
    }
    auto req = relay_msg::ParseHopRequest(**in);
    // A malformed request is answered with that status before the connection is checked, so it
    // gets the same reply over a relayed connection.
    if (req.status == circuit::pb::MALFORMED_MESSAGE) {
      co_await Refuse(*s, req.status);
      co_return;
    }
    auto conn = s->connection();
    // Relaying over a relayed connection would let circuits chain without
    // bound.
    if (!conn || conn->IsRelayed()) {
      co_await Refuse(*s, circuit::pb::PERMISSION_DENIED);
      co_return;
    }
    // Any other non-OK status from parsing is passed back as the refusal.
    if (req.status != circuit::pb::OK) {
      co_await Refuse(*s, req.status);
      co_return;
    }
    if (req.type == circuit::pb::HopMessage::RESERVE) {
      co_await Reserve(*s, conn->remote_peer());
    } else {
      // For a connect the requester is always the source; req.peer is used only here, after the OK
      // check.
      co_await Connect(s, conn->remote_peer(), *req.peer);
    }
  }

  awaitable<void> Reserve(Stream& s, const PeerId& peer) {
    Prune();
    // A peer already in the table may renew even when the table is full: with max_reservations 128
    // and 128 live entries, a renewal is accepted and a new peer is refused.
    if (!reservations.contains(peer) && reservations.size() >= options.max_reservations) {
      log::Debug(kLog, "refusing reservation of {}: table full", peer.ToString());
      co_await Refuse(s, circuit::pb::RESERVATION_REFUSED);
      co_return;
    }
    reservations[peer] = Clock::now() + options.reservation_ttl;
    auto m = Status(circuit::pb::OK);
    auto* r = m.mutable_reservation();
    // With the default one-hour ttl, expire is the current Unix time plus 3600.
    r->set_expire(UnixNow() +
                  std::chrono::duration_cast<std::chrono::seconds>(options.reservation_ttl).count());
    auto self = Multiaddr::FromString("/p2p/" + host.id().ToString());
    for (const auto& a : host.Addrs()) {
      // Relayed addresses are skipped; each remaining one gets /p2p/<our id> appended, so the
      // client can hand out a way to reach us.
      if (IsRelay(a)) continue;
      r->add_addrs(relay_pb::AsPbBytes(a.Encapsulate(*self).bytes()));
    }
    if (relay_pb::HasLimit(options.limit)) relay_pb::ToPb(options.limit, m.mutable_limit());
    log::Debug(kLog, "reservation for {}", peer.ToString());
    co_await Answer(s, m);
    co_await s.Close();
  }

  awaitable<void> Connect(std::shared_ptr<Stream> s, PeerId src, PeerId dst) {
    Prune();
    // Only the destination needs a reservation; the source may be any peer that reached us
    // directly.
    if (!reservations.contains(dst)) {
      co_await Refuse(*s, circuit::pb::NO_RESERVATION);
      co_return;
    }
    // All three limits must have room, and the per-peer limit applies to each end separately.
    if (circuits >= options.max_circuits || circuits_of[src] >= options.max_circuits_per_peer ||
        circuits_of[dst] >= options.max_circuits_per_peer) {
      co_await Refuse(*s, circuit::pb::RESOURCE_LIMIT_EXCEEDED);
      co_return;
    }
    // Only over a connection the destination keeps with us: a relay never
    // dials out on someone's behalf.
    auto dst_conn = host.BestConnection(dst);
    if (!dst_conn || dst_conn->IsRelayed()) {
      co_await Refuse(*s, circuit::pb::CONNECTION_FAILED);
      co_return;
    }
    // Counted from here so that concurrent connects respect the limits.
    ++circuits;
    ++circuits_of[src];
    ++circuits_of[dst];
    // Release undoes the three increments on every exit from here on, refusals and the end of the
    // pipe included.
    struct Release {
      Impl* self;
      PeerId a, b;
      ~Release() {
        --self->circuits;
        for (const auto* p : {&a, &b}) {
          if (--self->circuits_of[*p] == 0) self->circuits_of.erase(*p);
        }
      }
    } release{this, src, dst};

    auto stop = co_await host.NewStream(dst, std::string(kRelayStopProtocol));
    if (!stop) {
      log::Debug(kLog, "stop stream to {} failed: {}", dst.ToString(), stop.error().message());
      co_await Refuse(*s, circuit::pb::CONNECTION_FAILED);
      co_return;
    }
    auto d = *stop;
    circuit::pb::StopMessage sreq;
    sreq.set_type(circuit::pb::StopMessage::CONNECT);
    sreq.mutable_peer()->set_id(relay_pb::AsPbBytes(src.bytes()));
    if (relay_pb::HasLimit(options.limit)) relay_pb::ToPb(options.limit, sreq.mutable_limit());
    auto out = relay_pb::Serialize(sreq);
    // in starts as an error, so a failed write and a failed or timed-out read both fall into the
    // refusal below.
    auto in = divi::Result<Bytes>(divi::Error("stop write failed"));
    if (auto st = co_await WriteRelayMessage(*d, out); st) {
      auto r = co_await WithTimeout(ReadRelayMessage(*d), kMessageTimeout);
      if (r) in = std::move(*r);
    }
    // Anything but an accepting stop reply resets the stop stream and refuses the source.
    if (!in || !relay_msg::StopAccepted(*in)) {
      d->Reset();
      co_await Refuse(*s, circuit::pb::CONNECTION_FAILED);
      co_return;
    }
    auto ok = Status(circuit::pb::OK);
    if (relay_pb::HasLimit(options.limit)) relay_pb::ToPb(options.limit, ok.mutable_limit());
    auto okb = relay_pb::Serialize(ok);
    // If the source cannot be told OK, both streams are reset and no bytes are relayed.
    if (auto st = co_await WriteRelayMessage(*s, okb); !st) {
      d->Reset();
      s->Reset();
      co_return;
    }
    log::Debug(kLog, "circuit {} -> {} open", src.ToString(), dst.ToString());
    // Runs until both directions end; the counters stay held for the whole life of the circuit.
    co_await Pipe(s, d);
    log::Debug(kLog, "circuit {} -> {} closed", src.ToString(), dst.ToString());
  }

  awaitable<void> Pipe(std::shared_ptr<Stream> a, std::shared_ptr<Stream> b) {
    using namespace asio::experimental::awaitable_operators;
    auto both = [](std::shared_ptr<Stream> a, std::shared_ptr<Stream> b,
                   std::optional<uint64_t> limit) -> awaitable<void> {
      // Both directions run concurrently, and the pipe ends only when both have finished.
      co_await (Copy(a, b, limit) && Copy(b, a, limit));
    };
    // With a duration limit, the whole pipe races against it and both streams are reset if time
    // runs out; a data limit applies to each direction on its own.
    if (options.limit.duration_seconds) {
      bool finished = co_await WithTimeout(both(a, b, options.limit.data_bytes),
                                           std::chrono::seconds(*options.limit.duration_seconds));
      if (!finished) {
        log::Debug(kLog, "circuit reached its time limit");
        a->Reset();
        b->Reset();
      }
    } else {
      co_await both(a, b, options.limit.data_bytes);
    }
  }
};

RelayService::RelayService(Host& host, RelayServiceOptions options)
    : impl_(std::make_shared<Impl>(host, options)) {
  // The weak reference keeps the host's handler from holding Impl alive after the service is
  // destroyed.
  std::weak_ptr<Impl> weak = impl_;
  host.SetStreamHandler(std::string(kRelayHopProtocol), [weak](std::shared_ptr<Stream> s) -> awaitable<void> {
    auto impl = weak.lock();
    if (!impl || !impl->alive) {
      s->Reset();
      co_return;
    }
    co_await impl->HandleHop(std::move(s));
  });
}

RelayService::~RelayService() {
  // Clearing alive makes any later hop stream be reset; the handler is removed only while the host
  // is still open.
  impl_->alive = false;
  if (!impl_->host.closed()) impl_->host.RemoveStreamHandler(kRelayHopProtocol);
}

size_t RelayService::reservations() const {
  // Prunes first so the count leaves out expired entries, even though the method is const.
  impl_->Prune();
  return impl_->reservations.size();
}

size_t RelayService::circuits() const { return impl_->circuits; }

}  // namespace libp2p
