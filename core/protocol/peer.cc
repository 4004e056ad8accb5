/*
 * Runs one remote member's session on the host executor. WriteSignal starts a periodic relay
 * cleanup and, one at a time, a check that connects the member, looking it up when needed, and
 * opens one more VPN stream. Each stream's worker runs a read loop and a write loop. The read loop
 * passes well-formed, accepted packets to the device in batches. The write loop drains the session
 * queue, but only the writer holding the turn does so. When a worker ends it triggers a new check,
 * so the stream count recovers.
 */
#include "core/protocol/peer.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "core/pkgs/util/ip.h"
#include "libp2p/multiformats/varint.h"
#include "libp2p/net/msgio.h"

namespace divi::core::protocol {

using libp2p::awaitable;

namespace {
// How many queued packets one stream write gathers, and how many bytes.
constexpr size_t kWriteBatch = 64;
// A batch stops at 64 packets or once 128 KiB are gathered. With 2000-byte packets, each 2002
// bytes with its length, 64 of them make 128128 bytes, so the count limit comes first.
constexpr size_t kWriteBatchBytes = 128 * 1024;
// Received packets handed to the device together at most.
constexpr size_t kReadBatch = 128;

// Bytes in decimal, space-separated inside brackets: {1, 2, 255} gives "[1 2 255]".
std::string Hex(std::span<const uint8_t> b) {
  std::string out = "[";
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(b[i]);
  }
  return out + "]";
}

// An ID longer than six characters shows as "<peer.ID " followed by its first two characters, "*",
// its last six characters and ">"; a shorter ID stays as it is.
std::string ShortID(const std::string& id) {
  // The usual short display form of a peer ID: its last six characters.
  return id.size() > 6 ? "<peer.ID " + id.substr(0, 2) + "*" + id.substr(id.size() - 6) + ">" : id;
}
}  // namespace

bool IsMulticast(const util::Addr& a) {
  auto b = a.Bytes();
  if (a.Is4()) return (b[0] & 0xf0) == 0xe0;
  if (a.Is6()) return b[0] == 0xff;
  return false;
}

Peer::Peer(Engine& engine, libp2p::PeerId id)
    : e_(engine),
      id_(std::move(id)),
      id_text_(id_.ToString()),
      log_(engine.log().Named(ShortID(id_text_))),
      tun2str_(kSessionQueueSize),
      writers_(engine.host().executor()),
      turnHolder_(engine.host().executor()) {}

// Packets still queued go back to the engine's pool.
Peer::~Peer() {
  while (Payload* p = tun2str_.Pop()) Release(p);
}

void Peer::Release(Payload* p) { e_.payloads().Put(std::unique_ptr<Payload>(p)); }

// With no writer holding the turn, every waiting writer is woken and the first to find packets
// takes the turn. When the holder is idle on turnHolder_, only the holder is woken.
bool Peer::Enqueue(Payload* p) {
  if (!tun2str_.Push(p)) return false;
  // A writer at work takes the packet after its current write.
  if (activeWriter_ == nullptr)
    writers_.NotifyAll();
  else if (holderIdle_)
    turnHolder_.NotifyAll();
  return true;
}

void Peer::WriteSignal() {
  if (closed_ || e_.closing()) return;
  // The relay cleanup starts once per session, on the first signal.
  if (!backgroundStarted_) {
    backgroundStarted_ = true;
    e_.Spawn(background());
  }
  // One check at a time: the check is started for every packet sent, and
  // while one runs another would only open the same stream again.
  if (checkRunning_) return;
  // With the target at 5, a check still runs at five streams and may open a sixth; at six, none
  // runs. After a failed open, every signal runs a check.
  if (lastCreateStreamState() && streamNum() > targetStreamNum_) return;
  checkRunning_ = true;
  e_.Spawn(streamCheck());
}

// Streams are reset from a local map, leaving streams_ empty. Waking both notifiers lets waiting
// writers see closed_ and return.
void Peer::Close() {
  closed_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [_, s] : streams) s->Reset();
  writers_.NotifyAll();
  turnHolder_.NotifyAll();
}

awaitable<void> Peer::Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(libp2p::kUseAwaitableTuple);
}

awaitable<void> Peer::streamCheck() {
  auto self = shared_from_this();
  // Done's destructor clears checkRunning_ on every return path, so a later WriteSignal can start
  // the next check.
  struct Done {
    Peer* p;
    ~Done() { p->checkRunning_ = false; }
  } done{this};
  if (!lastCreateStreamState()) co_await connect();
  if (closed_ || e_.closing()) co_return;
  // The count is checked again after the possible wait in connect.
  if (streamNum() > targetStreamNum_) co_return;
  // A second connect round runs when the first one left the member unreached.
  if (!lastCreateStreamState()) co_await connect();
  if (closed_ || e_.closing()) co_return;
  auto s = co_await e_.host().NewStream(id_, std::string(kVPNProtocol));
  if (!s) {
    // Marks the member unreachable, so the next check runs connect before trying to open a stream
    // again.
    lastCreateStreamState_ = false;
    log_.Warnf("fail to open {} stream: {}", id_text_, s.error());
    co_return;
  }
  // A stream that opened means the member is reachable.
  lastCreateStreamState_ = true;
  auto stream = *s;
  log_.Debugf("open {} stream by {}", id_text_, stream->connection()->remote_addr().ToString());
  e_.Spawn(streamWorker(std::move(stream)));
}

awaitable<void> Peer::connect() {
  log_.Infof("start find peer {}", id_text_);
  // Already connected (the member dialled us), or reachable at addresses the
  // host already knows (mDNS, an earlier lookup): nothing to look up.
  libp2p::AddrInfo known;
  known.id = id_;
  // known carries only the ID, so Connect can use only the addresses the host already has.
  bool reached = e_.host().IsConnected(id_);
  if (!reached) {
    auto st = co_await e_.host().Connect(known);
    reached = st.ok();
  }
  if (reached) {
    lastCreateStreamState_ = true;
  } else {
    // Up to five lookups. A failed lookup or a failed connect waits two seconds before the next
    // try, and a lookup that finds no record ends the search at once.
    for (int attempt = 0; attempt < 5 && !closed_ && !e_.closing(); ++attempt) {
      auto rec = co_await e_.FindPeer(id_);
      if (!rec) {
        log_.Warnf("fail to find peer {}: {}", id_text_, rec.error());
        co_await Sleep(std::chrono::seconds(2));
        continue;
      }
      if (!rec->has_value()) break;
      const libp2p::AddrInfo& info = **rec;
      auto st = co_await e_.host().Connect(info);
      if (st) {
        e_.log().Infof("success connect {}", libp2p::AddrInfoToJson(info).dump());
        lastCreateStreamState_ = true;
        break;
      }
      co_await Sleep(std::chrono::seconds(2));
    }
    if (!lastCreateStreamState()) e_.log().Warnf("fail to connect peer {}", id_text_);
  }
  log_.Infof("end find peer {}", id_text_);
}

awaitable<void> Peer::streamWorker(std::shared_ptr<libp2p::Stream> stream) {
  if (!stream) co_return;
  auto self = shared_from_this();
  if (closed_ || e_.closing()) {
    stream->Reset();
    co_return;
  }
  // Registers the stream in streams_ and streamNum_ before serving it; both are undone once the
  // loops end.
  streams_[stream.get()] = stream;
  streamNum_.fetch_add(1, std::memory_order_relaxed);
  std::string remote = stream->connection()->remote_addr().ToString();
  log_.Infof("successfully create new stream {}[{}:{}]", id_text_, remote, stream->id());
  {
    using namespace asio::experimental::awaitable_operators;
    // Whichever loop ends first ends the other, so a read error also stops writing and the other
    // way round.
    co_await (readLoop(stream) || writeLoop(stream));
  }
  auto st = co_await stream->Close();
  (void)st;
  stream->Reset();
  streams_.erase(stream.get());
  streamNum_.fetch_sub(1, std::memory_order_relaxed);
  log_.Infof("stream[{}] closed!", stream->id());
  // A lost stream triggers a new check, which opens streams again toward the target.
  WriteSignal();
}

awaitable<void> Peer::writeLoop(std::shared_ptr<libp2p::Stream> s) {
  // Lengths and payloads of a batch, gathered into one stream write: the
  // connection then seals the batch in as few messages as it can.
  std::array<std::array<uint8_t, libp2p::kMaxUvarintSize>, kWriteBatch> heads;
  std::array<libp2p::BytesView, 2 * kWriteBatch> parts;
  std::array<Payload*, kWriteBatch> taken;
  // The turn is handed on when this writer ends, however it ends.
  struct Turn {
    Peer* peer;
    const libp2p::Stream* mine;
    ~Turn() {
      // Only the turn holder hands the turn on; a writer that never held it leaves it alone.
      if (peer->activeWriter_ != mine) return;
      peer->activeWriter_ = nullptr;
      peer->holderIdle_ = false;
      peer->writers_.NotifyAll();  // another writer takes what is left
    }
  } turn{this, s.get()};
  const bool relayed = s->connection() && s->connection()->IsRelayed();
  for (;;) {
    // Another stream holds the turn: wait until it is handed on, then look again.
    if (activeWriter_ != nullptr && activeWriter_ != s.get()) {
      if (closed_ || e_.closing()) co_return;
      bool woken = co_await writers_.Wait();
      if (!woken || closed_ || e_.closing()) co_return;
      continue;
    }
    size_t n = 0, bytes = 0;
    while (n < kWriteBatch && bytes < kWriteBatchBytes) {
      Payload* p = tun2str_.Pop();
      if (p == nullptr) break;
      auto data = p->Data();
      size_t h = 0;
      // Minimal unsigned varint of the length, 7 bits per byte with the high bit marking that more
      // follow: 300 gives 0xAC 0x02, so h = 2.
      for (uint64_t v = data.size();; v >>= 7) {
        heads[n][h++] = uint8_t(v & 0x7f) | (v >= 0x80 ? 0x80 : 0);
        if (v < 0x80) break;
      }
      parts[2 * n] = libp2p::BytesView(heads[n].data(), h);
      parts[2 * n + 1] = libp2p::BytesView(data.data(), data.size());
      taken[n++] = p;
      bytes += data.size() + h;
    }
    if (n == 0) {
      if (closed_ || e_.closing()) co_return;
      // A direct stream keeps the turn while idle and waits on turnHolder_, which Enqueue wakes. A
      // relayed stream gives the turn up below, so that a direct stream may claim it.
      if (activeWriter_ == s.get() && !relayed) {
        holderIdle_ = true;
        bool woken = co_await turnHolder_.Wait();
        holderIdle_ = false;
        if (!woken || closed_ || e_.closing()) co_return;
        continue;
      }
      // Nothing left: the next packet wakes whichever writer comes first.
      if (activeWriter_ == s.get()) activeWriter_ = nullptr;
      bool woken = co_await writers_.Wait();
      if (!woken || closed_ || e_.closing()) co_return;
      continue;
    }
    // Claiming the turn before the write keeps other writers waiting while it runs.
    activeWriter_ = s.get();
    auto st = co_await s->Write(std::span<const libp2p::BytesView>(parts.data(), 2 * n));
    // parts points into the payload buffers, so the records go back to the pool only after the
    // write has finished, whether or not it succeeded.
    for (size_t i = 0; i < n; ++i) Release(taken[i]);
    if (!st) {
      log_.Errorf("write msg to {} error: {}", id_text_, st.error());
      co_return;
    }
  }
}

awaitable<void> Peer::readLoop(std::shared_ptr<libp2p::Stream> s) {
  libp2p::MessageReader reader(*s, kMaxMessageSize);
  // Every packet the reader already holds goes to the device in one write,
  // straight out of the reader's buffer.
  std::vector<std::span<const uint8_t>> batch;
  batch.reserve(kReadBatch);
  for (;;) {
    auto msg = co_await reader.Read();
    if (!msg) {
      log_.Errorf("read msg from {} error: {}", id_text_, msg.error());
      co_return;
    }
    batch.clear();
    // The first message is awaited; the following ones are taken only while the reader already
    // holds them.
    if (Admit(*msg)) batch.push_back(*msg);
    std::optional<Error> failed;
    while (batch.size() < kReadBatch) {
      auto next = reader.TryRead();
      // An error stops the gathering, but the packets gathered before it still reach the device
      // before the stream ends. An empty result means nothing more is buffered.
      if (!next) failed = next.error();
      if (!next || !*next) break;
      if (Admit(**next)) batch.push_back(**next);
    }
    // The views point into the reader's buffer, so they are handed on before the next Read.
    if (!batch.empty()) e_.ToDevice(batch);
    if (failed) {
      log_.Errorf("read msg from {} error: {}", id_text_, *failed);
      co_return;
    }
  }
}

bool Peer::Admit(std::span<const uint8_t> m) {
  auto parsed = util::ParseIP(m);
  if (!parsed) {
    log_.Warnf("[routineReadFromTUN] drop packet, because {}", parsed.error());
    log_.Warnf("invalid packet: {}", Hex(m));
    return false;
  }
  util::Addr src = (*parsed)->Src(), dst = (*parsed)->Dst();
  parsed->reset();
  if (IsMulticast(src)) {
    log_.Debugf("discard broadcast packets: {} -> {}", src.ToString(), dst.ToString());
    return false;
  }
  // Multicast destinations are dropped without a log line, unlike multicast sources.
  if (IsMulticast(dst)) return false;
  return e_.AcceptSource(*this, src, dst);
}

awaitable<void> Peer::background() {
  auto self = shared_from_this();
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  for (;;) {
    ticker.expires_after(std::chrono::seconds(10));
    auto [ec] = co_await ticker.async_wait(libp2p::kUseAwaitableTuple);
    // A timer error or a closing session ends the cleanup.
    if (ec || closed_ || e_.closing()) break;
    // When every connection to the member is relayed, no relayed stream is closed.
    if (e_.IsRelay(id_)) continue;
    for (auto it = streams_.begin(); it != streams_.end(); ++it) {
      auto s = it->second;
      auto conn = s->connection();
      if (!conn || !conn->IsRelayed()) continue;
      log_.Infof("close stream[{}:{}]", conn->remote_addr().ToString(), s->id());
      // At most one relayed stream is retired per 10-second tick; the loop breaks because erase
      // invalidates it.
      streams_.erase(it);
      s->Reset();
      break;
    }
  }
  log_.Infof("background check of {} ends", id_text_);
}

}  // namespace divi::core::protocol
