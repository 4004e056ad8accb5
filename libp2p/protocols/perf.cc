/*
 * Serves and runs the perf throughput protocol over host streams. The client writes an 8-byte
 * big-endian count of the bytes it wants back, uploads its own bytes from one shared zeroed
 * buffer, closes its write side, and then drains what the server sends, timing the upload and the
 * download separately. The server reads the header, drains the upload to the client's end of
 * stream, sends exactly the requested count and closes; on any failure it resets the stream
 * instead. PerfService keeps the server handler registered for as long as it lives.
 */
#include "libp2p/protocols/perf.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "libp2p/log/log.h"

namespace libp2p {
namespace {

// Every write and read moves at most this many bytes. For example, an upload of 100000 bytes goes
// out as 65536 bytes and then 34464.
constexpr size_t kChunk = 64 * 1024;

// The bytes sent carry no meaning; one zeroed chunk serves every write.
const std::vector<uint8_t>& Zeros() {
  static const std::vector<uint8_t> zeros(kChunk, 0);
  return zeros;
}

// Slices the zero buffer into chunk-sized writes. When n is 0 nothing is written and success is
// returned. The first failed write is returned and the remaining bytes are not sent.
awaitable<divi::Status> SendBytes(Stream& s, uint64_t n) {
  while (n > 0) {
    size_t len = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
    if (auto st = co_await s.Write(BytesView(Zeros().data(), len)); !st) co_return st;
    n -= len;
  }
  co_return divi::Status();
}

// Reads to the end of the stream; the count of bytes read.
awaitable<divi::Result<uint64_t>> Drain(Stream& s) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s.ReadSome(buf);
    if (!n) {
      // An end-of-stream error and a zero-length read both end the loop with the total so far. Any
      // other read error is returned instead of a count.
      if (n.error().code() == kNetEof) break;
      co_return n.error();
    }
    if (*n == 0) break;
    total += *n;
  }
  co_return total;
}

awaitable<void> Serve(std::shared_ptr<Stream> stream) {
  std::array<uint8_t, 8> header;
  auto got_header = co_await stream->ReadExact(header);
  if (!got_header.ok()) {
    stream->Reset();
    co_return;
  }
  uint64_t download = 0;
  // Decodes the header as big endian. For example, bytes 00 00 00 00 00 00 01 00 give download =
  // 256.
  for (uint8_t b : header) download = (download << 8) | b;
  // The whole upload is read up to the client's CloseWrite before any reply is sent. Its length is
  // not checked against anything.
  if (auto received = co_await Drain(*stream); !received) {
    stream->Reset();
    co_return;
  }
  auto sent = co_await SendBytes(*stream, download);
  if (!sent.ok()) {
    stream->Reset();
    co_return;
  }
  co_await stream->Close();
}

}  // namespace

PerfService::PerfService(Host& host) : host_(host) {
  // Each incoming stream starts its own Serve coroutine, which owns the stream through the
  // shared_ptr.
  host_.SetStreamHandler(std::string(kPerfProtocol), [](std::shared_ptr<Stream> s) { return Serve(std::move(s)); });
}

PerfService::~PerfService() { host_.RemoveStreamHandler(kPerfProtocol); }

awaitable<divi::Result<PerfResult>> RunPerf(Host& host, const PeerId& peer, uint64_t upload, uint64_t download) {
  auto stream = co_await host.NewStream(peer, std::string(kPerfProtocol));
  if (!stream) co_return stream.error();
  Stream& s = **stream;
  PerfResult result;
  std::array<uint8_t, 8> header;
  // Writes download most significant byte first, which is the order Serve decodes.
  for (int i = 7; i >= 0; i--) header[7 - i] = static_cast<uint8_t>(download >> (8 * i));
  // upload_time runs from before the header write until the write side is closed. download_time
  // runs from then until the server's end of stream.
  auto start = Clock::now();
  if (auto st = co_await s.Write(BytesView(header)); !st) co_return st.error().Wrap("perf");
  if (auto st = co_await SendBytes(s, upload); !st) co_return st.error().Wrap("perf upload");
  if (auto st = co_await s.CloseWrite(); !st) co_return st.error().Wrap("perf");
  result.uploaded = upload;
  auto uploaded_at = Clock::now();
  result.upload_time = uploaded_at - start;
  auto received = co_await Drain(s);
  if (!received) co_return received.error().Wrap("perf download");
  result.downloaded = *received;
  result.download_time = Clock::now() - uploaded_at;
  co_await s.Close();
  // The count is compared only after the stream is closed. For example, asking for 3 bytes and
  // receiving 2 returns "asked for 3 bytes, got 2" as a protocol error.
  if (result.downloaded != download) {
    co_return divi::Error(fmt::format("perf: asked for {} bytes, got {}", download, result.downloaded), kNetProtocol);
  }
  co_return result;
}

}  // namespace libp2p
