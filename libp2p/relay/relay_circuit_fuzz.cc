// Hop and stop messages from untrusted peers, cut out of the byte stream by
// the same length-prefixed reader the protocols use.
#include <cstddef>
#include <cstdint>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "libp2p/net/memory_read_writer.h"
#include "libp2p/relay/client.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/pb_util.h"

namespace {

using namespace libp2p;

// Runs every parser on the same bytes. It traps when a hop CONNECT or stop request parses as OK
// but carries no peer, because callers dereference that peer once the status is OK.
void ParseAll(BytesView m) {
  auto hop = relay_msg::ParseHopRequest(m);
  if (hop.status == circuit::pb::OK && hop.type == circuit::pb::HopMessage::CONNECT && !hop.peer)
    __builtin_trap();
  // An accepted answer is fed onward so that RelayedAddrs, the refresh timer and Status_Name all
  // see hostile addresses, expiries and status values.
  if (auto a = relay_msg::ParseHopAnswer(m)) {
    RelayReservation r;
    r.addrs = a->addrs;
    r.limit = a->limit;
    (void)RelayedAddrs(r);
    (void)relay_msg::ReservationRefreshIn(a->expire_unix, 1'700'000'000);
    (void)circuit::pb::Status_Name(a->status);
  }
  auto stop = relay_msg::ParseStopRequest(m);
  if (stop.status == circuit::pb::OK && !stop.src) __builtin_trap();
  (void)relay_msg::StopAccepted(m);
}

}  // namespace

// The input is parsed once as a single body, then cut into length-prefixed messages by the
// protocols' own reader.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesView bytes(data, size);
  ParseAll(bytes);
  asio::io_context io;
  asio::co_spawn(
      io,
      [bytes]() -> awaitable<void> {
        MemoryReadWriter in(bytes);
        for (;;) {
          auto m = co_await ReadRelayMessage(in);
          // Any read error, including running out of input, ends the loop.
          if (!m) co_return;
          ParseAll(*m);
        }
      },
      asio::detached);
  io.run();
  return 0;
}
