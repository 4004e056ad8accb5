/*
 * Turns a raw connection into a multiplexed one in a fixed sequence. First multistream agrees on
 * Noise. Then the Noise handshake runs, checking the expected peer and possibly settling the muxer
 * early. Then multistream agrees on Yamux if that is still needed, and finally a Yamux connection
 * is built. UpgradeOutbound and UpgradeInbound differ only in role and in whether a peer is
 * expected. Upgrade runs the whole sequence under one handshake_timeout and turns timeouts and
 * failures into errors that name the remote address.
 */
#include "libp2p/net/upgrader.h"

#include <string>

#include <fmt/format.h>

#include "libp2p/log/log.h"
#include "libp2p/net/multistream.h"
#include "libp2p/net/noise.h"

namespace libp2p {

Upgrader::Upgrader(PrivateKey identity, UpgraderOptions options)
    : identity_(std::move(identity)),
      local_peer_(PeerId::FromPublicKey(identity_.GetPublic())),
      options_(std::move(options)) {}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Upgrader::UpgradeOutbound(
    std::unique_ptr<RawConnection> raw, std::optional<PeerId> expected) {
  co_return co_await Upgrade(std::move(raw), true, std::move(expected));
}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Upgrader::UpgradeInbound(
    std::unique_ptr<RawConnection> raw) {
  co_return co_await Upgrade(std::move(raw), false, std::nullopt);
}

namespace {

awaitable<divi::Result<std::string>> AgreeOn(ReadWriter& rw, bool initiator, std::string_view protocol) {
  if (initiator) {
    const std::string protocols[] = {std::string(protocol)};
    // Half of the maximum duration gives multistream no real deadline of its own and leaves room
    // to add it to the current time. The outer handshake_timeout bounds the exchange.
    co_return co_await multistream::Select(rw, protocols, Clock::duration::max() / 2);
  }
  co_return co_await multistream::Negotiate(
      rw, [protocol](std::string_view p) { return p == protocol; }, Clock::duration::max() / 2);
}

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> RunUpgrade(std::unique_ptr<RawConnection> raw,
                                                                     bool initiator, NoiseConfig noise,
                                                                     YamuxOptions yamux) {
  if (auto p = co_await AgreeOn(*raw, initiator, kNoiseProtocolId); !p) co_return p.error();
  auto secure = co_await NoiseSecure(std::move(raw), initiator, noise);
  if (!secure) co_return secure.error();
  auto conn = *secure;
  // When Noise has already settled on Yamux through early muxer negotiation, the second
  // multistream round is skipped.
  if (conn->early_muxer() != kYamuxProtocolId) {
    if (auto p = co_await AgreeOn(*conn, initiator, kYamuxProtocolId); !p) {
      // Only the secured connection needs closing here. On earlier failures, raw has been moved
      // into calls that returned errors.
      conn->Close();
      co_return p.error();
    }
  }
  auto ex = co_await asio::this_coro::executor;
  co_return NewYamuxConnection(ex, std::move(conn), initiator ? Direction::kOutbound : Direction::kInbound,
                               yamux);
}

}  // namespace

awaitable<divi::Result<std::shared_ptr<MuxedConnection>>> Upgrader::Upgrade(
    std::unique_ptr<RawConnection> raw, bool initiator, std::optional<PeerId> expected) {
  // The address is copied before raw is moved, so the error messages below can still name it.
  std::string remote = raw->remote_addr().ToString();
  NoiseConfig noise;
  // Noise receives a pointer to identity_, so this Upgrader must outlive every upgrade it starts.
  noise.identity = &identity_;
  noise.muxers = {std::string(kYamuxProtocolId)};
  noise.expected_peer = std::move(expected);
  auto r = co_await WithTimeout(RunUpgrade(std::move(raw), initiator, std::move(noise), options_.yamux),
                                options_.handshake_timeout);
  // An empty result from WithTimeout means handshake_timeout elapsed first.
  if (!r) co_return divi::Error(fmt::format("upgrade of {}: timed out", remote), kNetTimeout);
  if (!*r) {
    log::Debug("upgrader", "upgrade of {} failed: {}", remote, r->error().message());
    co_return divi::Error(r->error().Wrap(fmt::format("upgrade of {}", remote)));
  }
  co_return std::move(*r);
}

}  // namespace libp2p
