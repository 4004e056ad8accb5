/*
 * Secures a raw connection with a Noise XX handshake whose payloads carry libp2p identities, then
 * wraps it in a connection that frames and encrypts all later traffic. NoiseSecure drives the
 * handshake over 2-byte-length-prefixed messages: MakePayload builds our signed payload,
 * VerifyPayload checks the peer's, and ChooseMuxer picks an early muxer from the two payloads'
 * lists. The payload is a small protobuf, written by PutField and read by ProtoReader. When the
 * handshake splits into send and receive cipher states, NoiseConnection takes ownership of the raw
 * connection and uses those states in every Write and ReadNextChunk.
 */
#include "libp2p/net/noise.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "libp2p/log/log.h"
#include "libp2p/net/buffer.h"
#include "libp2p/net/noise_handshake.h"

namespace libp2p {
namespace {

constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";
// A frame holds at most kMaxMessage bytes of ciphertext, tag included, so the plaintext per frame
// is that size minus the tag.
constexpr size_t kMaxPlaintext = noise::kMaxMessage - noise::kTagSize;
// Socket reads ask for this much at once; many Noise messages fit.
constexpr size_t kReadBuffer = 256 * 1024;
// Room for one whole frame plus its 2-byte length. ReadNextChunk compacts rbuf_ whenever less free
// space than this remains.
constexpr size_t kMinReadRoom = noise::kMaxMessage + 2;

divi::Error AuthError(std::string what) { return divi::Error("noise: " + what, kNetAuth); }

// ---- protobuf, by hand: the message has three fields ----

void PutVarint(uint64_t v, Bytes& out) {
  // Little-endian base-128 with a continuation bit. For example, 300 is written as 0xAC then 0x02.
  while (v >= 0x80) {
    out.push_back(uint8_t(v) | 0x80);
    v >>= 7;
  }
  out.push_back(uint8_t(v));
}

void PutField(int field, BytesView value, Bytes& out) {
  // The key is the field number shifted left by 3, ORed with wire type 2 (length-delimited). Field
  // 1 gives 0x0A and field 4 gives 0x22.
  PutVarint(uint64_t(field) << 3 | 2, out);
  PutVarint(value.size(), out);
  out.insert(out.end(), value.begin(), value.end());
}

// Consumes a view from the front. Every read returns false on truncated or invalid input and
// leaves the reader partly advanced.
class ProtoReader {
 public:
  explicit ProtoReader(BytesView in) : in_(in) {}
  bool done() const { return in_.empty(); }

  bool Varint(uint64_t& v) {
    v = 0;
    // Reads at most ten bytes (shifts 0 to 63). A tenth byte that still has its continuation bit
    // set fails.
    for (int shift = 0; shift < 64; shift += 7) {
      if (in_.empty()) return false;
      uint8_t b = in_[0];
      in_ = in_.subspan(1);
      v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // One field: its number and wire type; length-delimited values in value.
  bool Next(uint64_t& field, BytesView& value) {
    uint64_t key;
    if (!Varint(key)) return false;
    field = key >> 3;
    uint64_t v;
    // Wire types 0, 1 and 5 are skipped without touching value, and only type 2 yields a value.
    // Any other type is rejected.
    switch (key & 7) {
      case 0:
        return Varint(v);
      case 1:
        return Skip(8);
      case 5:
        return Skip(4);
      case 2:
        // A declared length longer than the remaining input fails instead of reading past the end.
        if (!Varint(v) || v > in_.size()) return false;
        value = in_.first(v);
        in_ = in_.subspan(v);
        return true;
      default:
        return false;
    }
  }

 private:
  bool Skip(size_t n) {
    if (in_.size() < n) return false;
    in_ = in_.subspan(n);
    return true;
  }
  BytesView in_;
};

// ---- the secured connection ----

class NoiseConnection final : public SecureConnection {
 public:
  NoiseConnection(std::unique_ptr<RawConnection> raw, noise::CipherState send, noise::CipherState recv,
                  PeerId local, PeerId remote, std::optional<std::string> early_muxer)
      : raw_(std::move(raw)),
        send_(std::move(send)),
        recv_(std::move(recv)),
        local_(std::move(local)),
        remote_(std::move(remote)),
        early_muxer_(std::move(early_muxer)),
        rbuf_(kReadBuffer) {}

  // The reservation allows one header and tag per frame. For example, total = 3 reserves 3 + 2 +
  // kTagSize. A total of exactly kMaxPlaintext reserves room for two frames but writes only one.
  awaitable<divi::Status> Write(std::span<const BytesView> bufs) override {
    size_t total = 0;
    for (auto b : bufs) total += b.size();
    wbuf_.clear();
    wbuf_.Reserve(total + (total / kMaxPlaintext + 1) * (2 + noise::kTagSize));
    size_t index = 0, offset = 0;
    // Cuts the gathered input into frames of at most kMaxPlaintext bytes. parts_ holds views into
    // the caller's buffers, so Encrypt reads them with no copy in between.
    while (total > 0) {
      size_t chunk = std::min(total, kMaxPlaintext);
      total -= chunk;
      parts_.clear();
      for (size_t need = chunk; need > 0;) {
        // An empty input view gives take = 0, and the check below steps past it.
        size_t take = std::min(need, bufs[index].size() - offset);
        if (take > 0) parts_.push_back(bufs[index].subspan(offset, take));
        need -= take;
        offset += take;
        if (offset == bufs[index].size()) {
          index++;
          offset = 0;
        }
      }
      uint8_t* p = wbuf_.Grow(2 + chunk + noise::kTagSize);
      size_t len = chunk + noise::kTagSize;
      // A big-endian length of the ciphertext, meaning the plaintext plus the tag.
      p[0] = uint8_t(len >> 8);
      p[1] = uint8_t(len);
      if (auto st = send_.Encrypt({}, parts_, p + 2); !st) co_return st;
    }
    // Empty input sends nothing and does not touch the raw connection.
    if (wbuf_.empty()) co_return divi::Status::Ok();
    // All frames of one call go out in a single raw write.
    co_return co_await raw_->Write(wbuf_.view());
  }
  using ReadWriter::Write;

  void Close() override { raw_->Close(); }
  const PeerId& local_peer() const override { return local_; }
  const PeerId& remote_peer() const override { return remote_; }
  const Multiaddr& local_addr() const override { return raw_->local_addr(); }
  const Multiaddr& remote_addr() const override { return raw_->remote_addr(); }
  const std::optional<std::string>& early_muxer() const override { return early_muxer_; }

 protected:
  awaitable<divi::Result<BytesView>> ReadNextChunk() override {
    for (;;) {
      size_t avail = rbuf_.size() - rpos_;
      if (avail >= 2) {
        // A big-endian 2-byte frame length, as written by Write.
        size_t len = size_t(rbuf_.data()[rpos_]) << 8 | rbuf_.data()[rpos_ + 1];
        if (avail >= 2 + len) {
          uint8_t* body = rbuf_.data() + rpos_ + 2;
          // rpos_ moves past the frame before decryption, so a frame that decrypts to nothing is
          // already consumed when the loop continues.
          rpos_ += 2 + len;
          auto n = recv_.DecryptInPlace({}, std::span<uint8_t>(body, len));
          if (!n) co_return n.error();
          // Frames with empty plaintext carry no data; the loop moves on to the next frame.
          if (*n == 0) continue;
          // The view points into rbuf_, where the plaintext has replaced the ciphertext in place.
          co_return BytesView(body, *n);
        }
      }
      // Make room for at least one whole message behind what we hold.
      if (rbuf_.capacity() - rbuf_.size() < kMinReadRoom) {
        // Drops the rpos_ bytes that were already returned, and rpos_ restarts at 0 to match.
        rbuf_.Consume(rpos_);
        rpos_ = 0;
      }
      size_t have = rbuf_.size();
      auto n = co_await raw_->ReadSome(std::span<uint8_t>(rbuf_.data() + have, rbuf_.capacity() - have));
      if (!n) co_return n.error();
      // End of stream inside a partly received frame is a protocol error. With nothing pending, an
      // empty view reports a clean end.
      if (*n == 0) {
        if (avail > 0) co_return divi::Error("noise: connection ended inside a message", kNetProtocol);
        co_return BytesView();
      }
      rbuf_.Resize(have + *n);
    }
  }

 private:
  std::unique_ptr<RawConnection> raw_;
  noise::CipherState send_;
  noise::CipherState recv_;
  PeerId local_;
  PeerId remote_;
  std::optional<std::string> early_muxer_;
  ByteBuffer rbuf_;
  size_t rpos_ = 0;
  ByteBuffer wbuf_;
  std::vector<BytesView> parts_;
};

// ---- the handshake over the raw connection ----

awaitable<divi::Status> SendMessage(RawConnection& raw, BytesView message) {
  // The length prefix and the body go out together in one gathered write.
  uint8_t len[2] = {uint8_t(message.size() >> 8), uint8_t(message.size())};
  BytesView parts[] = {BytesView(len, 2), message};
  co_return co_await raw.Write(std::span<const BytesView>(parts));
}

awaitable<divi::Result<Bytes>> ReceiveMessage(RawConnection& raw) {
  uint8_t len[2];
  if (auto st = co_await raw.ReadExact(len); !st) co_return st.error();
  // The buffer takes exactly the announced size, which a 2-byte prefix caps at 65535.
  Bytes message(size_t(len[0]) << 8 | len[1]);
  if (auto st = co_await raw.ReadExact(message); !st) co_return st.error();
  co_return message;
}

// Signs the prefix plus our Noise static public key with the identity key, tying the identity to
// this handshake. VerifyPayload checks the same byte layout for the peer.
divi::Result<Bytes> MakePayload(const noise::XXHandshake& hs, const NoiseConfig& config) {
  NoisePayload payload;
  payload.identity_key = config.identity->GetPublic().Marshal();
  Bytes signed_data(kSignaturePrefix.begin(), kSignaturePrefix.end());
  signed_data.insert(signed_data.end(), hs.local_static().begin(), hs.local_static().end());
  auto sig = config.identity->Sign(signed_data);
  if (!sig) return sig.error();
  payload.identity_sig = std::move(*sig);
  payload.stream_muxers = config.muxers;
  return EncodeNoisePayload(payload);
}

// Checks the peer's payload against its Noise static key.
divi::Result<std::pair<PeerId, NoisePayload>> VerifyPayload(const noise::XXHandshake& hs, BytesView data,
                                                            const NoiseConfig& config) {
  auto payload = DecodeNoisePayload(data);
  if (!payload) return payload.error();
  auto key = PublicKey::Unmarshal(payload->identity_key);
  if (!key) return AuthError("bad identity key: " + key.error().message());
  Bytes signed_data(kSignaturePrefix.begin(), kSignaturePrefix.end());
  // Uses the static key the peer actually presented in the handshake, so a signature made for any
  // other key fails.
  signed_data.insert(signed_data.end(), hs.remote_static().begin(), hs.remote_static().end());
  if (!key->Verify(signed_data, payload->identity_sig)) return AuthError("bad identity signature");
  PeerId peer = PeerId::FromPublicKey(*key);
  // This check runs only when the config names an expected peer.
  if (config.expected_peer && !(*config.expected_peer == peer)) {
    return AuthError("peer id mismatch: dialled " + config.expected_peer->ToString() + ", reached " +
                     peer.ToString());
  }
  return std::make_pair(std::move(peer), std::move(*payload));
}

// Returns the first initiator entry that the responder also lists. Both sides pass the initiator's
// list first, so they agree: with initiator {"/a","/b"} and responder {"/b","/a"}, both pick "/a".
std::optional<std::string> ChooseMuxer(const std::vector<std::string>& initiator_list,
                                       const std::vector<std::string>& responder_list) {
  for (const auto& m : initiator_list) {
    if (std::find(responder_list.begin(), responder_list.end(), m) != responder_list.end()) return m;
  }
  return std::nullopt;
}

}  // namespace

Bytes EncodeNoisePayload(const NoisePayload& payload) {
  Bytes out;
  // Empty fields are left out entirely. The muxers are nested inside field 4 as repeated field-2
  // entries.
  if (!payload.identity_key.empty()) PutField(1, payload.identity_key, out);
  if (!payload.identity_sig.empty()) PutField(2, payload.identity_sig, out);
  if (!payload.stream_muxers.empty()) {
    Bytes ext;
    for (const auto& m : payload.stream_muxers) PutField(2, AsBytes(m), ext);
    PutField(4, ext, out);
  }
  return out;
}

divi::Result<NoisePayload> DecodeNoisePayload(BytesView data) {
  NoisePayload payload;
  ProtoReader r(data);
  while (!r.done()) {
    uint64_t field;
    BytesView value;
    if (!r.Next(field, value)) return AuthError("malformed handshake payload");
    // When a field repeats, its last occurrence wins. Unknown fields are skipped, both at the top
    // level and inside field 4.
    if (field == 1) {
      payload.identity_key.assign(value.begin(), value.end());
    } else if (field == 2) {
      payload.identity_sig.assign(value.begin(), value.end());
    } else if (field == 4) {
      ProtoReader ext(value);
      while (!ext.done()) {
        uint64_t f;
        BytesView v;
        if (!ext.Next(f, v)) return AuthError("malformed handshake extensions");
        if (f == 2) payload.stream_muxers.emplace_back(AsString(v));
      }
    }
  }
  // The muxer list is optional, but a payload without a key or a signature is rejected.
  if (payload.identity_key.empty() || payload.identity_sig.empty()) {
    return AuthError("handshake payload without identity");
  }
  return payload;
}

awaitable<divi::Result<std::shared_ptr<SecureConnection>>> NoiseSecure(std::unique_ptr<RawConnection> raw,
                                                                       bool initiator,
                                                                       const NoiseConfig& config) {
  auto created = noise::XXHandshake::Create(initiator);
  if (!created) co_return created.error();
  noise::XXHandshake hs = std::move(*created);
  auto our_payload = MakePayload(hs, config);
  if (!our_payload) co_return our_payload.error();

  std::optional<std::pair<PeerId, NoisePayload>> remote;
  // XX has three messages. our_turn alternates between writing and reading according to the role
  // and the current step.
  while (hs.step() < 3) {
    if (hs.our_turn()) {
      // The first message carries no payload: nothing in it is encrypted yet.
      auto message = hs.WriteMessage(hs.step() == 0 ? BytesView() : BytesView(*our_payload));
      if (!message) co_return message.error();
      if (auto st = co_await SendMessage(*raw, *message); !st) co_return st.error();
    } else {
      auto message = co_await ReceiveMessage(*raw);
      if (!message) co_return message.error();
      auto payload = hs.ReadMessage(*message);
      if (!payload) co_return payload.error();
      // Payload checks run only from step 2 on, which skips the opening message that carries no
      // payload.
      if (hs.step() >= 2) {
        auto verified = VerifyPayload(hs, *payload, config);
        if (!verified) co_return verified.error();
        remote = std::move(*verified);
      }
    }
  }
  // Without a verified peer payload, no connection is returned.
  if (!remote) co_return AuthError("handshake ended without the peer's identity");
  std::optional<std::string> muxer;
  const auto& theirs = remote->second.stream_muxers;
  // A muxer is chosen only when both sides advertise one; otherwise early_muxer stays empty.
  if (!theirs.empty() && !config.muxers.empty()) {
    muxer = initiator ? ChooseMuxer(config.muxers, theirs) : ChooseMuxer(theirs, config.muxers);
  }
  // Split yields the send and receive cipher states that the connection uses from here on.
  auto [send, recv] = hs.Split();
  PeerId local = PeerId::FromPublicKey(config.identity->GetPublic());
  log::Debug("noise", "secured connection to {} (muxer {})", remote->first.ToString(),
             muxer.value_or("none"));
  co_return std::shared_ptr<SecureConnection>(
      std::make_shared<NoiseConnection>(std::move(raw), std::move(send), std::move(recv), std::move(local),
                                        std::move(remote->first), std::move(muxer)));
}

}  // namespace libp2p
