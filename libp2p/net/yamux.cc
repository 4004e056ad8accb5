/*
 * Runs a yamux session over one secured connection. A reader coroutine cuts the incoming chunks
 * into 12-byte headers and bodies and hands each frame to its stream through a map of raw
 * pointers. Stream writes and control frames are appended to one output buffer, which a writer
 * coroutine swaps out and writes to the socket. A keep-alive coroutine pings the peer, and its
 * round trip time decides when receive windows grow. Each stream owns a shared_ptr to the session;
 * the session only points at streams, and a stream leaves the map on reset, on both FINs, or in
 * its destructor; End tears everything down exactly once.
 */
#include "libp2p/net/yamux.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libp2p/log/log.h"
#include "libp2p/net/buffer.h"

namespace libp2p {
namespace {

constexpr std::string_view kLog = "yamux";
// The header is version, type, 16-bit flags, 32-bit stream id and 32-bit length, all big-endian.
constexpr size_t kHeaderSize = 12;
constexpr uint8_t kVersion = 0;

enum FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

// Control frames (acks, window updates, pings) are never held back by the
// write queue limit; a peer that makes us queue this much more without
// reading is abusing us.
constexpr size_t kControlSlack = 4 * 1024 * 1024;

// Big-endian: 0x1234 is written as the bytes 12 34.
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void PutU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint16_t GetU16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened to uint32_t before shifting, so a top byte of 0x80 or more is not shifted
// into the sign of an int.
uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Errors built here make ReadLoop queue a GoAway with kProtocolError and end the session.
divi::Error ProtocolError(std::string what) { return divi::Error("yamux: " + what, kNetProtocol); }

class Session;

class YamuxStream final : public Stream {
 public:
  YamuxStream(std::shared_ptr<Session> session, uint32_t id, Direction direction, uint32_t window);
  ~YamuxStream() override;

  awaitable<divi::Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  awaitable<divi::Status> Write(std::span<const BytesView> bufs) override;
  using ReadWriter::Write;
  awaitable<divi::Status> CloseWrite() override;
  awaitable<divi::Status> Close() override;
  void Reset() override;

  uint32_t id() const override { return id_; }
  Direction direction() const override { return direction_; }
  const std::string& protocol() const override { return protocol_; }
  void SetProtocol(std::string protocol) override { protocol_ = std::move(protocol); }
  std::shared_ptr<MuxedConnection> connection() const override;

 private:
  friend class Session;

  // Called by the session's reader.
  void Deliver(BytesView data);
  void OnRemoteFin();
  void OnRemoteReset();
  void OnWindowUpdate(uint32_t delta);
  void OnSessionEnd();

  divi::Status EndedError() const;
  void MaybeSendWindowUpdate();
  void FinishIfDone();

  std::shared_ptr<Session> session_;
  const uint32_t id_;
  const Direction direction_;
  std::string protocol_;

  // Receive side. credit is what the peer may still send; window is what we
  // aim to let it have in flight (credit + unread bytes).
  ByteBuffer rbuf_;
  size_t rpos_ = 0;
  uint32_t recv_window_;
  uint32_t recv_credit_;
  // When the last window update was sent; MaybeSendWindowUpdate compares it with the round trip
  // time to decide on growth.
  Clock::time_point epoch_;
  std::span<uint8_t> reader_buf_;  // a parked reader's buffer, filled directly
  // Bytes Deliver copied straight into reader_buf_ while a reader was parked.
  size_t reader_got_ = 0;
  Notifier rnotify_;

  // Shrinks by each data frame queued and grows by the peer's window updates; a writer waits while
  // it is zero.
  uint32_t send_window_;
  Notifier wnotify_;

  bool remote_fin_ = false;
  bool local_fin_ = false;
  bool read_closed_ = false;
  bool reset_ = false;
  bool session_ended_ = false;
  // True while streams_ points at this stream; it gates RemoveStream, the reset in the destructor
  // and window updates.
  bool in_map_ = true;
  // Set on outbound streams until the peer's ACK or RST; such a stream is counted in the session's
  // unacked_.
  bool awaiting_ack_ = false;
};

struct WriteLine;

// The session itself, shared by its streams and by its three loop coroutines.
class Session final : public MuxedConnection, public std::enable_shared_from_this<Session> {
 public:
  Session(const asio::any_io_executor& ex, std::shared_ptr<SecureConnection> conn, Direction direction,
          const YamuxOptions& options)
      : ex_(ex),
        conn_(std::move(conn)),
        direction_(direction),
        options_(options),
        next_id_(direction == Direction::kOutbound ? 1 : 2),
        accept_notify_(ex),
        ack_notify_(ex),
        writer_wake_(ex),
        write_space_(ex),
        keepalive_timer_(ex),
        reaper_timer_(ex),
        tasks_(ex) {
    // Options are clamped into sane ranges, for example max_frame 100 becomes 1024 and an
    // initial_window of 64 KiB becomes 256 KiB.
    options_.initial_window = std::max<uint32_t>(options_.initial_window, 256 * 1024);
    options_.max_window = std::max(options_.max_window, options_.initial_window);
    options_.max_unacked_outbound = std::max<size_t>(options_.max_unacked_outbound, 1);
    options_.max_frame = std::clamp<size_t>(options_.max_frame, 1024, 1 << 24);
  }

  // shared_from_this requires the session to be owned by a shared_ptr already; each loop holds
  // self, so the session lives until all loops have returned.
  void Start() {
    auto self = shared_from_this();
    tasks_.Spawn(ex_, ReadLoop(self));
    tasks_.Spawn(ex_, WriteLoop(self));
    tasks_.Spawn(ex_, KeepAliveLoop(self));
  }

  // Waits while max_unacked_outbound streams are still unacknowledged. The SYN goes out as a
  // zero-delta window update, and the new window counts toward total_window_.
  awaitable<divi::Result<std::shared_ptr<Stream>>> OpenStream() override {
    while (!ended_ && unacked_ >= options_.max_unacked_outbound) {
      bool woken = co_await ack_notify_.Wait();
      if (!woken) co_return divi::Error("yamux: open cancelled", kNetCancelled);
    }
    if (ended_) co_return EndError();
    if (remote_go_away_) co_return divi::Error("yamux: peer is going away", kNetClosed);
    if (streams_.size() >= options_.max_streams) co_return divi::Error("yamux: too many streams", kNetLimit);
    // Stops before next_id_ += 2 can wrap: at 0xFFFFFFFE this fails instead of reusing id 0.
    if (next_id_ > std::numeric_limits<uint32_t>::max() - 2) {
      co_return divi::Error("yamux: stream ids exhausted", kNetLimit);
    }
    uint32_t id = next_id_;
    next_id_ += 2;
    auto stream =
        std::make_shared<YamuxStream>(shared_from_this(), id, Direction::kOutbound, options_.initial_window);
    // A non-owning entry: the stream's destructor or reset removes it.
    streams_.emplace(id, stream.get());
    total_window_ += options_.initial_window;
    stream->awaiting_ack_ = true;
    unacked_++;
    QueueHeader(kWindowUpdate, kSyn, id, 0);
    co_return std::shared_ptr<Stream>(std::move(stream));
  }

  // Loops because a wake-up may find the queue empty again. End empties pending_, so after the end
  // this returns the end reason.
  awaitable<divi::Result<std::shared_ptr<Stream>>> AcceptStream() override {
    for (;;) {
      if (!pending_.empty()) {
        auto stream = std::move(pending_.front());
        pending_.pop_front();
        co_return std::shared_ptr<Stream>(std::move(stream));
      }
      if (ended_) co_return EndError();
      bool woken = co_await accept_notify_.Wait();
      if (!woken) co_return divi::Error("accept cancelled", kNetCancelled);
    }
  }

  // The GoAway is queued before End so that the writer sends it as its last words. Join then waits
  // for every loop and the reaper.
  awaitable<void> Close() override {
    if (!ended_) {
      QueueHeader(kGoAway, 0, 0, kNormal);
      End(divi::Error("yamux: connection closed", kNetClosed));
    }
    co_await tasks_.Join();
  }

  bool IsClosed() const override { return ended_; }
  // A callback given after the end runs at once; otherwise End runs each stored callback once.
  void OnClose(std::function<void(const divi::Error&)> callback) override {
    if (ended_) {
      callback(end_reason_);
      return;
    }
    on_close_.push_back(std::move(callback));
  }
  Clock::duration rtt() const override { return rtt_; }

  const PeerId& local_peer() const override { return conn_->local_peer(); }
  const PeerId& remote_peer() const override { return conn_->remote_peer(); }
  const Multiaddr& local_addr() const override { return conn_->local_addr(); }
  const Multiaddr& remote_addr() const override { return conn_->remote_addr(); }
  Direction direction() const override { return direction_; }

 private:
  friend class YamuxStream;
  friend struct WriteLine;

  divi::Error EndError() const { return end_reason_; }

  // ---- writing ----

  uint8_t* QueueFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, size_t body) {
    uint8_t* p = out_.Grow(kHeaderSize + body);
    p[0] = kVersion;
    p[1] = type;
    PutU16(p + 2, flags);
    PutU32(p + 4, id);
    PutU32(p + 8, length);
    writer_wake_.NotifyAll();
    return p + kHeaderSize;
  }
  void QueueHeader(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    if (ended_) return;
    QueueFrame(type, flags, id, length, 0);
  }
  bool WriteQueueFull() const { return out_.size() >= options_.write_queue_limit; }
  // Whether stream may queue a data frame now. Writers that found the queue
  // full take turns in the order they came: a writer with much to send would
  // otherwise refill the queue each time it drains, and a small message (a
  // round trip, a packet of another stream) would wait behind it for good.
  bool MayQueue(const YamuxStream* stream) const {
    return !WriteQueueFull() && (write_line_.empty() || write_line_.front() == stream);
  }

  // Swapping out_ with writing_ lets frames keep queuing while a socket write is in flight.
  // write_space_ is notified as soon as out_ is empty again. After the end, whatever is left is
  // written once under close_timeout; then the socket is closed, which also ends the reader, and
  // the reaper timer is cancelled.
  awaitable<void> WriteLoop(std::shared_ptr<Session> self) {
    for (;;) {
      while (out_.empty() && !ended_) co_await writer_wake_.Wait();
      // The queue can only be empty here once the session has ended.
      if (out_.empty()) break;
      out_.swap(writing_);
      out_.clear();
      write_space_.NotifyAll();
      if (ended_) {
        // Last words (GoAway, resets): best effort, bounded.
        co_await WithTimeout(conn_->Write(writing_.view()), options_.close_timeout);
        break;
      }
      auto st = co_await conn_->Write(writing_.view());
      writing_.clear();
      if (!st) {
        End(st.error().Wrap("yamux write"));
        break;
      }
    }
    conn_->Close();
    writer_done_ = true;
    reaper_timer_.cancel();
  }

  // ---- reading ----

  awaitable<void> ReadLoop(std::shared_ptr<Session> self) {
    while (!ended_) {
      auto chunk = co_await conn_->ReadChunk();
      if (ended_) break;
      if (!chunk) {
        End(chunk.error().Wrap("yamux read"));
        break;
      }
      if (chunk->empty()) {
        End(divi::Error("yamux: connection closed by peer", kNetEof));
        break;
      }
      auto st = Feed(*chunk);
      if (!st) {
        log::Debug(kLog, "closing connection to {}: {}", conn_->remote_peer().ToString(),
                   st.error().message());
        QueueHeader(kGoAway, 0, 0, kProtocolError);
        End(st.error());
        break;
      }
      // With the defaults the session gives up once more than 128 KiB + 4 MiB is queued, that is,
      // control frames the peer keeps provoking but never reads.
      if (out_.size() > options_.write_queue_limit + kControlSlack) {
        End(divi::Error("yamux: peer does not read what it asks for", kNetLimit));
        break;
      }
    }
  }

  // Frames may straddle chunks: header_len_ keeps a partial header and body_left_ the unread body.
  // For example, a header split 5 + 7 across two chunks is only decoded once the second chunk
  // arrives.
  divi::Status Feed(BytesView in) {
    while (!in.empty() && !ended_) {
      if (body_left_ > 0) {
        size_t n = std::min<size_t>(body_left_, in.size());
        // When there is no stream (unknown, refused or removed), the body bytes are skipped but
        // still consumed.
        if (body_stream_ != nullptr) body_stream_->Deliver(in.first(n));
        in = in.subspan(n);
        body_left_ -= uint32_t(n);
        if (body_left_ == 0) {
          auto st = FinishData();
          if (!st) return st;
        }
        continue;
      }
      size_t n = std::min(kHeaderSize - header_len_, in.size());
      std::memcpy(header_ + header_len_, in.data(), n);
      header_len_ += n;
      in = in.subspan(n);
      if (header_len_ < kHeaderSize) break;
      header_len_ = 0;
      auto st = OnHeader();
      if (!st) return st;
    }
    return divi::Status::Ok();
  }

  divi::Status OnHeader() {
    if (header_[0] != kVersion) return ProtocolError("bad version");
    uint8_t type = header_[1];
    uint16_t flags = GetU16(header_ + 2);
    uint32_t id = GetU32(header_ + 4);
    uint32_t length = GetU32(header_ + 8);
    switch (type) {
      case kPing:
        if (id != 0) return ProtocolError("ping on a stream");
        return OnPing(flags, length);
      case kGoAway:
        if (id != 0) return ProtocolError("go away on a stream");
        return OnGoAway(length);
      case kData:
      case kWindowUpdate:
        if (id == 0) return ProtocolError("stream frame on the session");
        return OnStreamFrame(type, flags, id, length);
      default:
        return ProtocolError("unknown frame type");
    }
  }

  // A SYN is echoed as an ACK with the same opaque value. Only an ACK that matches our outstanding
  // ping sets rtt_, clamped to at least 1 µs so that a positive rtt_ means measured.
  divi::Status OnPing(uint16_t flags, uint32_t opaque) {
    if (flags == kSyn) {
      QueueHeader(kPing, kAck, 0, opaque);
    } else if (flags == kAck) {
      if (ping_outstanding_ && opaque == ping_id_) {
        ping_outstanding_ = false;
        rtt_ = std::max<Clock::duration>(Clock::now() - ping_sent_, std::chrono::microseconds(1));
      }
    } else {
      return ProtocolError("bad ping flags");
    }
    return divi::Status::Ok();
  }

  // A normal GoAway only stops new outbound streams; any other code ends the session.
  divi::Status OnGoAway(uint32_t code) {
    remote_go_away_ = true;
    if (code != kNormal) {
      End(divi::Errorf("yamux: peer went away with error {}", code));
    }
    return divi::Status::Ok();
  }

  // A SYN must carry a new id from the peer's parity. When we are inbound, the peer dialled and is
  // the client, so its ids are odd: id 3 passes, id 4 is a protocol error.
  divi::Status OnStreamFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    YamuxStream* stream = nullptr;
    if (auto it = streams_.find(id); it != streams_.end()) stream = it->second;
    bool lingering = stream == nullptr && lingering_.contains(id);
    if (flags & kSyn) {
      if (stream != nullptr || lingering) return ProtocolError("stream opened twice");
      bool peer_is_client = direction_ == Direction::kInbound;
      if ((id % 2 == 1) != peer_is_client) return ProtocolError("stream id of the wrong side");
      // This is null when the stream is refused; its flags and body are then ignored.
      stream = AcceptInbound(id);
    }
    if (lingering) OnLingeringFrame(type, flags, id, length);
    // An ACK or an RST both free an outbound-open slot.
    if (stream != nullptr && (flags & (kAck | kRst))) Acknowledged(stream);
    if (type == kWindowUpdate) {
      if (stream != nullptr) {
        // The sum is computed in 64 bits, so a peer pushing the window past 2^32-1 is caught
        // instead of wrapping.
        if (uint64_t(stream->send_window_) + length > std::numeric_limits<uint32_t>::max()) {
          return ProtocolError("send window overflow");
        }
        stream->OnWindowUpdate(length);
      }
      // Window updates can also carry FIN or RST, for example the zero-delta FIN that CloseWrite
      // sends.
      return ApplyEndFlags(stream, flags);
    }
    // Data: the body follows; end flags apply once it is read.
    if (stream != nullptr) {
      // The whole length is charged against credit at header time, before any body byte arrives.
      if (length > stream->recv_credit_) return ProtocolError("data beyond the receive window");
      stream->recv_credit_ -= length;
    }
    body_stream_ = stream;
    body_flags_ = flags;
    body_left_ = length;
    // A zero-length data frame never enters Feed's body branch, so its end flags are applied here.
    if (length == 0) return FinishData();
    return divi::Status::Ok();
  }

  divi::Status FinishData() {
    YamuxStream* stream = body_stream_;
    body_stream_ = nullptr;
    return ApplyEndFlags(stream, body_flags_);
  }

  // RST wins over FIN when both are set.
  divi::Status ApplyEndFlags(YamuxStream* stream, uint16_t flags) {
    if (stream == nullptr) return divi::Status::Ok();
    if (flags & kRst) {
      stream->OnRemoteReset();
    } else if (flags & kFin) {
      stream->OnRemoteFin();
    }
    return divi::Status::Ok();
  }

  // Refusal is an RST for that id; the peer's OpenStream sees it as an acknowledgement.
  YamuxStream* AcceptInbound(uint32_t id) {
    if (ended_ || streams_.size() >= options_.max_streams ||
        pending_.size() >= options_.max_pending_inbound) {
      log::Debug(kLog, "refusing stream {} from {}", id, conn_->remote_peer().ToString());
      QueueHeader(kWindowUpdate, kRst, id, 0);
      return nullptr;
    }
    auto stream =
        std::make_shared<YamuxStream>(shared_from_this(), id, Direction::kInbound, options_.initial_window);
    streams_.emplace(id, stream.get());
    total_window_ += options_.initial_window;
    QueueHeader(kWindowUpdate, kAck, id, 0);
    pending_.push_back(std::move(stream));
    accept_notify_.NotifyAll();
    // The raw pointer stays valid because pending_ holds the shared_ptr.
    return pending_.back().get();
  }

  void Acknowledged(YamuxStream* stream) {
    if (!stream->awaiting_ack_) return;
    stream->awaiting_ack_ = false;
    unacked_--;
    ack_notify_.NotifyAll();
  }

  // Keeps the id of a stream dropped after its local end was closed until the
  // peer ends its side; false when too many already linger.
  bool Linger(YamuxStream* stream) {
    if (lingering_.size() >= options_.max_streams) return false;
    RemoveStream(stream);
    lingering_.insert(stream->id_);
    return true;
  }

  // A frame for a lingering stream: its data is dropped and its window given
  // back so that the peer can finish; its end forgets the stream.
  void OnLingeringFrame(uint8_t type, uint16_t flags, uint32_t id, uint32_t length) {
    if (flags & (kFin | kRst)) {
      lingering_.erase(id);
    } else if (type == kData && length > 0) {
      QueueHeader(kWindowUpdate, 0, id, length);
    }
  }

  // Safe to call more than once thanks to in_map_. It frees the stream's ack slot and window
  // share, and clears body_stream_ so the rest of the current frame's body is dropped rather than
  // delivered to a removed stream.
  void RemoveStream(YamuxStream* stream) {
    if (!stream->in_map_) return;
    Acknowledged(stream);
    stream->in_map_ = false;
    streams_.erase(stream->id_);
    total_window_ -= stream->recv_window_;
    if (body_stream_ == stream) body_stream_ = nullptr;
  }

  // ---- keep-alive ----

  void SendPing() {
    ping_id_++;
    ping_outstanding_ = true;
    ping_sent_ = Clock::now();
    QueueHeader(kPing, kSyn, 0, ping_id_);
  }

  // Wakes every min(interval, timeout), 20 s with the defaults, to check for a stale ping and to
  // send the next one. With a zero interval only the first ping is sent.
  awaitable<void> KeepAliveLoop(std::shared_ptr<Session> self) {
    SendPing();  // the first round trip time tunes the receive windows
    if (options_.keepalive_interval <= Clock::duration::zero()) co_return;
    auto period = std::min(options_.keepalive_interval, options_.keepalive_timeout);
    auto next_ping = Clock::now() + options_.keepalive_interval;
    while (!ended_) {
      keepalive_timer_.expires_after(period);
      co_await keepalive_timer_.async_wait(kUseAwaitableTuple);
      if (ended_) break;
      auto now = Clock::now();
      if (ping_outstanding_ && now - ping_sent_ > options_.keepalive_timeout) {
        End(divi::Error("yamux: keep-alive timed out", kNetTimeout));
        break;
      }
      if (!ping_outstanding_ && now >= next_ping) {
        SendPing();
        next_ping = now + options_.keepalive_interval;
      }
    }
  }

  // ---- the end ----

  awaitable<void> Reaper(std::shared_ptr<Session> self) {
    if (writer_done_) co_return;
    reaper_timer_.expires_after(options_.close_timeout);
    auto [ec] = co_await reaper_timer_.async_wait(kUseAwaitableTuple);
    if (!ec) conn_->Close();
  }

  // Ends the session once: every stream fails from now on, the writer sends
  // what is queued (a GoAway, when the caller queued one) and closes the
  // socket, which ends the reader.
  void End(divi::Error reason) {
    // Streams are marked out of the map before OnSessionEnd, so their destructors queue no resets.
    // The weak lock fails while the session is being destroyed, and then no reaper is spawned.
    if (ended_) return;
    ended_ = true;
    end_reason_ = std::move(reason);
    auto streams = std::move(streams_);
    // Moved-from containers are cleared so that their state is defined.
    streams_.clear();
    for (auto& [id, stream] : streams) {
      stream->in_map_ = false;
      stream->OnSessionEnd();
    }
    body_stream_ = nullptr;
    // Unaccepted streams hold the session; let them go.
    auto pending = std::move(pending_);
    pending_.clear();
    accept_notify_.NotifyAll();
    ack_notify_.NotifyAll();
    write_space_.NotifyAll();
    writer_wake_.NotifyAll();
    keepalive_timer_.cancel();
    if (auto self = weak_from_this().lock()) tasks_.Spawn(ex_, Reaper(self));
    // Callbacks are moved out first, so each runs once even if one adds another.
    auto callbacks = std::move(on_close_);
    for (auto& cb : callbacks) cb(end_reason_);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<SecureConnection> conn_;
  const Direction direction_;
  YamuxOptions options_;
  // Outbound (dialer, yamux client) sessions use odd ids 1, 3, 5…; inbound ones use even ids 2,
  // 4….
  uint32_t next_id_;

  std::unordered_map<uint32_t, YamuxStream*> streams_;
  // Ids of streams dropped after their local FIN, kept so that later frames for them are
  // recognised instead of opening twice.
  std::unordered_set<uint32_t> lingering_;
  std::deque<std::shared_ptr<YamuxStream>> pending_;
  Notifier accept_notify_;
  size_t total_window_ = 0;
  size_t unacked_ = 0;
  Notifier ack_notify_;

  ByteBuffer out_;
  ByteBuffer writing_;
  // Writers that found the queue full, in arrival order; MayQueue lets only the front one through.
  std::deque<const YamuxStream*> write_line_;
  Notifier writer_wake_;
  Notifier write_space_;

  uint8_t header_[kHeaderSize];
  size_t header_len_ = 0;
  // Body bytes of the current data frame still to come; while nonzero, Feed treats the input as
  // body.
  uint32_t body_left_ = 0;
  uint16_t body_flags_ = 0;
  YamuxStream* body_stream_ = nullptr;

  asio::steady_timer keepalive_timer_;
  uint32_t ping_id_ = 0;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;
  Clock::duration rtt_{};

  bool ended_ = false;
  bool writer_done_ = false;
  bool remote_go_away_ = false;
  divi::Error end_reason_;
  std::vector<std::function<void(const divi::Error&)>> on_close_;
  asio::steady_timer reaper_timer_;
  TaskGroup tasks_;
};

// A stream writer's place in the session's line of writers waiting for room
// in the write queue; leaving lets the next one go.
struct WriteLine {
  // RAII place in write_line_: Join is idempotent, and the destructor leaves, so every exit from
  // Write gives up the turn.
  class Place {
   public:
    Place(Session& session, const YamuxStream* stream) : session_(session), stream_(stream) {}
    ~Place() { Leave(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    void Join() {
      if (joined_) return;
      session_.write_line_.push_back(stream_);
      joined_ = true;
    }
    void Leave() {
      if (!joined_) return;
      joined_ = false;
      auto& line = session_.write_line_;
      if (auto it = std::find(line.begin(), line.end(), stream_); it != line.end()) line.erase(it);
      // Waking everyone on write_space_ lets the new front of the line re-check MayQueue.
      session_.write_space_.NotifyAll();
    }

   private:
    Session& session_;
    const YamuxStream* stream_;
    bool joined_ = false;
  };
};

// The send window always starts at 256 KiB whatever the options, since the peer starts from that
// default too.
YamuxStream::YamuxStream(std::shared_ptr<Session> session, uint32_t id, Direction direction, uint32_t window)
    : session_(std::move(session)),
      id_(id),
      direction_(direction),
      recv_window_(window),
      recv_credit_(window),
      epoch_(Clock::now()),
      rnotify_(session_->ex_),
      send_window_(256 * 1024),
      wnotify_(session_->ex_) {}

// An open stream dropped without a local FIN is reset. If Linger refuses because too many ids
// linger already, it is reset as well.
YamuxStream::~YamuxStream() {
  // Dropped after our side was closed: what we sent stays deliverable, and
  // whatever the peer still sends is drained, not answered with a reset.
  if (in_map_ && local_fin_ && !reset_ && !session_ended_ && session_->Linger(this)) return;
  if (in_map_) {
    session_->QueueHeader(kWindowUpdate, kRst, id_, 0);
    session_->RemoveStream(this);
  }
}

std::shared_ptr<MuxedConnection> YamuxStream::connection() const { return session_; }

// Reset takes precedence over the session's end reason.
divi::Status YamuxStream::EndedError() const {
  if (reset_) return divi::Error("yamux: stream reset", kNetReset);
  if (session_ended_) return session_->EndError();
  return divi::Status::Ok();
}

// Buffered bytes are served first. Otherwise the caller's buffer is parked, so Deliver copies into
// it directly without going through rbuf_. Each return gives credit back through
// MaybeSendWindowUpdate.
awaitable<divi::Result<size_t>> YamuxStream::ReadSome(std::span<uint8_t> buf) {
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (rpos_ < rbuf_.size()) {
      size_t n = std::min(buf.size(), rbuf_.size() - rpos_);
      std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
      rpos_ += n;
      if (rpos_ == rbuf_.size()) {
        rbuf_.clear();
        rpos_ = 0;
      }
      MaybeSendWindowUpdate();
      co_return n;
    }
    if (auto st = EndedError(); !st) co_return st.error();
    if (read_closed_) co_return divi::Error("yamux: stream closed for reading", kNetClosed);
    // A FIN with nothing buffered reads as 0, the end of the stream.
    if (remote_fin_) co_return size_t{0};
    reader_buf_ = buf;
    reader_got_ = 0;
    bool ok = co_await rnotify_.Wait();
    reader_buf_ = {};
    // Bytes delivered while parked are returned even if the wait reported cancellation.
    if (reader_got_ > 0) {
      size_t n = std::exchange(reader_got_, 0);
      MaybeSendWindowUpdate();
      co_return n;
    }
    if (!ok) co_return divi::Error("yamux: read cancelled", kNetCancelled);
  }
}

// After Close the data is discarded but its window is still returned. The parked reader is filled
// only while rbuf_ is empty, so bytes stay in order. rbuf_ is compacted once at least half is
// consumed, e.g. rpos_ 600 of 1000.
void YamuxStream::Deliver(BytesView data) {
  if (read_closed_) {
    MaybeSendWindowUpdate();
    return;
  }
  if (rbuf_.empty() && reader_got_ < reader_buf_.size()) {
    size_t n = std::min(reader_buf_.size() - reader_got_, data.size());
    std::memcpy(reader_buf_.data() + reader_got_, data.data(), n);
    reader_got_ += n;
    data = data.subspan(n);
  }
  if (!data.empty()) {
    if (rpos_ > 0 && rpos_ * 2 >= rbuf_.size()) {
      rbuf_.Consume(rpos_);
      rpos_ = 0;
    }
    rbuf_.Append(data);
  }
  rnotify_.NotifyAll();
}

// Example: window 256 KiB, credit 100 KiB, unread 20 KiB gives in flight 120 KiB and a delta of
// 136 KiB; that is at least half the window, so an update is sent. If the last update was under 4
// RTTs ago, the window doubles (capped by max_window and max_connection_window): 256 KiB becomes
// 512 KiB and the delta grows by 256 KiB.
void YamuxStream::MaybeSendWindowUpdate() {
  if (!in_map_ || remote_fin_ || reset_) return;
  size_t unread = read_closed_ ? 0 : rbuf_.size() - rpos_ + reader_got_;
  uint64_t in_flight = uint64_t(recv_credit_) + unread;
  if (in_flight >= recv_window_) return;
  uint32_t delta = uint32_t(recv_window_ - in_flight);
  if (delta < recv_window_ / 2) return;
  // The window went by within a few round trips: the reader keeps up and the
  // window, not the reader, limits throughput. Grow it.
  auto now = Clock::now();
  auto rtt = session_->rtt_;
  if (rtt > Clock::duration::zero() && now - epoch_ < 4 * rtt &&
      recv_window_ < session_->options_.max_window) {
    uint32_t grow = std::min(recv_window_, session_->options_.max_window - recv_window_);
    if (session_->total_window_ + grow <= session_->options_.max_connection_window) {
      recv_window_ += grow;
      session_->total_window_ += grow;
      delta += grow;
    }
  }
  epoch_ = now;
  recv_credit_ += delta;
  session_->QueueHeader(kWindowUpdate, 0, id_, delta);
}

// Once both sides have sent FIN, the stream leaves the map.
void YamuxStream::OnRemoteFin() {
  remote_fin_ = true;
  rnotify_.NotifyAll();
  FinishIfDone();
}

// Removing it from the map means the destructor sends no RST back.
void YamuxStream::OnRemoteReset() {
  reset_ = true;
  session_->RemoveStream(this);
  rnotify_.NotifyAll();
  wnotify_.NotifyAll();
}

// A zero delta (SYN, ACK or FIN carriers) wakes nobody.
void YamuxStream::OnWindowUpdate(uint32_t delta) {
  send_window_ += delta;
  if (delta > 0) wnotify_.NotifyAll();
}

void YamuxStream::OnSessionEnd() {
  session_ended_ = true;
  rnotify_.NotifyAll();
  wnotify_.NotifyAll();
}

void YamuxStream::FinishIfDone() {
  if (local_fin_ && remote_fin_) session_->RemoveStream(this);
}

// Sends one frame per round of n = min(remaining, send_window_, max_frame) bytes, gathered across
// bufs. With 200 KiB left and a 256 KiB window, 64 KiB frames go out. The writer leaves the line
// after each frame and rejoins at the back if it is full again.
awaitable<divi::Status> YamuxStream::Write(std::span<const BytesView> bufs) {
  WriteLine::Place line(*session_, this);
  size_t index = 0;
  size_t offset = 0;
  auto skip_empty = [&] {
    while (index < bufs.size() && offset == bufs[index].size()) {
      index++;
      offset = 0;
    }
  };
  skip_empty();
  while (index < bufs.size()) {
    if (auto st = EndedError(); !st) co_return st;
    if (local_fin_) co_return divi::Error("yamux: stream closed for writing", kNetClosed);
    if (send_window_ == 0) {
      line.Leave();  // nobody waits behind a writer that cannot send
      bool woken = co_await wnotify_.Wait();
      if (!woken) co_return divi::Error("yamux: write cancelled", kNetCancelled);
      continue;
    }
    if (!session_->MayQueue(this)) {
      line.Join();
      bool woken = co_await session_->write_space_.Wait();
      if (!woken) co_return divi::Error("yamux: write cancelled", kNetCancelled);
      continue;
    }
    size_t remaining = 0;
    for (size_t i = index; i < bufs.size(); i++) remaining += bufs[i].size();
    remaining -= offset;
    // Window and frame cap both fit in uint32_t, so the cast below cannot truncate.
    size_t n = std::min({remaining, size_t(send_window_), session_->options_.max_frame});
    uint8_t* p = session_->QueueFrame(kData, 0, id_, uint32_t(n), n);
    send_window_ -= uint32_t(n);
    line.Leave();
    while (n > 0) {
      size_t take = std::min(n, bufs[index].size() - offset);
      std::memcpy(p, bufs[index].data() + offset, take);
      p += take;
      n -= take;
      offset += take;
      skip_empty();
    }
  }
  co_return divi::Status::Ok();
}

// FIN goes as a zero-delta window update and is sent only once. Waking wnotify_ lets a writer
// blocked on the window return the closed-for-writing error.
awaitable<divi::Status> YamuxStream::CloseWrite() {
  if (auto st = EndedError(); !st) co_return st;
  if (local_fin_) co_return divi::Status::Ok();
  local_fin_ = true;
  session_->QueueHeader(kWindowUpdate, kFin, id_, 0);
  wnotify_.NotifyAll();
  FinishIfDone();
  co_return divi::Status::Ok();
}

// Dropping unread bytes and returning their window lets the peer finish sending. The result is
// CloseWrite's status.
awaitable<divi::Status> YamuxStream::Close() {
  auto st = co_await CloseWrite();
  if (!read_closed_) {
    read_closed_ = true;
    rbuf_.clear();
    rpos_ = 0;
    MaybeSendWindowUpdate();
    rnotify_.NotifyAll();
  }
  co_return st;
}

// After the session has ended nothing is sent; the stream just keeps the end error.
void YamuxStream::Reset() {
  if (reset_ || session_ended_) return;
  reset_ = true;
  if (in_map_) {
    session_->QueueHeader(kWindowUpdate, kRst, id_, 0);
    session_->RemoveStream(this);
  }
  rnotify_.NotifyAll();
  wnotify_.NotifyAll();
}

}  // namespace

// The session must be owned by make_shared before Start, because Start calls shared_from_this.
std::shared_ptr<MuxedConnection> NewYamuxConnection(const asio::any_io_executor& ex,
                                                    std::shared_ptr<SecureConnection> conn,
                                                    Direction direction, const YamuxOptions& options) {
  auto session = std::make_shared<Session>(ex, std::move(conn), direction, options);
  session->Start();
  return session;
}

}  // namespace libp2p
