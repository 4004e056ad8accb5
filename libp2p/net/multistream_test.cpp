/*
 * Tests multistream line parsing with its error codes, list encoding and parsing, and whole
 * negotiations over a connected TCP pair, including a listing and peers that stay silent or send
 * bad lines. The table-driven tests loop over cases under SCOPED_TRACE so a failure names its
 * case. In the async tests the listener runs as a detached coroutine and reports back through
 * locals captured by reference, which the dialing side then checks.
 */
#include "libp2p/net/multistream.h"

#include <string>
#include <vector>

#include <asio/detached.hpp>

#include "libp2p/net/test_util.h"

namespace libp2p {
namespace {

using testing::RunAsync;

TEST(MultistreamTest, ParseLine) {
  struct Case {
    const char* name;
    Bytes message;
    const char* line;  // nullptr: an error with code
    int code;
  };
  // kMaxLine bytes plus the '\n' that EncodeLine adds is one byte over the limit, so parsing must
  // fail with kNetLimit.
  Bytes long_line = multistream::EncodeLine(std::string(multistream::kMaxLine, 'a'));
  Bytes short_by_one = multistream::EncodeLine("/noise");
  // Removing the trailing '\n' leaves a prefix of 7 that is followed by only 6 bytes.
  short_by_one.pop_back();
  // The "empty line" case is a length of 1 followed by just '\n', which parses to an empty string.
  std::vector<Case> cases = {
      {"protocol", multistream::EncodeLine("/noise"), "/noise", 0},
      {"na", multistream::EncodeLine("na"), "na", 0},
      {"empty line", Bytes{1, '\n'}, "", 0},
      {"no newline", Bytes{3, 'a', 'b', 'c'}, nullptr, kNetProtocol},
      {"too long", long_line, nullptr, kNetLimit},
      {"length mismatch", short_by_one, nullptr, kNetProtocol},
      {"bad length", Bytes{0x80, 0x00}, nullptr, kNetProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = multistream::ParseLine(c.message);
    // A non-null expected line means success. Otherwise only the error code is compared, not the
    // message.
    if (c.line) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.line);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.code);
    }
  }
}

TEST(MultistreamTest, DialerAndListenerAgree) {
  struct Case {
    const char* name;
    std::vector<std::string> proposed;
    std::vector<std::string> supported;
    const char* agreed;  // nullptr: no agreement
  };
  std::vector<Case> cases = {
      {"first proposal", {"/a/1", "/b/1"}, {"/a/1"}, "/a/1"},
      {"after a refusal", {"/a/1", "/b/1"}, {"/b/1", "/c/1"}, "/b/1"},
      {"nothing in common", {"/a/1", "/b/1"}, {"/c/1"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::io_context& io) -> awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      CO_ASSERT_TRUE(pair.dialer && pair.listener);
      // The detached listener writes its result here. The dialer reads these locals only after the
      // poll loop below.
      std::optional<divi::Result<std::string>> listened;
      bool listener_done = false;
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            listened = co_await multistream::Negotiate(*pair.listener, [&](std::string_view p) {
              return std::find(c.supported.begin(), c.supported.end(), p) != c.supported.end();
            });
            // Only an agreed negotiation is followed by "hello". Reading it intact shows that
            // Negotiate left the dialer's later bytes on the stream.
            if (*listened) {
              // What the dialer sent right after agreeing is still there.
              std::array<uint8_t, 5> hello;
              auto st = co_await pair.listener->ReadExact(hello);
              EXPECT_TRUE(st.ok() && AsString(hello) == "hello");
            }
            pair.listener->Close();
            listener_done = true;
          },
          asio::detached);
      auto selected = co_await multistream::Select(*pair.dialer, c.proposed);
      if (c.agreed) {
        CO_ASSERT_OK(selected);
        EXPECT_EQ(*selected, c.agreed);
        // These bytes are sent after Select returns, so the listener must find them unread behind
        // the negotiation.
        CO_ASSERT_OK(co_await pair.dialer->Write(AsBytes("hello")));
      } else {
        CO_ASSERT_TRUE(!selected);
        EXPECT_EQ(selected.error().code(), kNetUnsupported);
        // With no agreement the listener keeps waiting for proposals. Closing the dialer is what
        // ends its Negotiate with an error.
        pair.dialer->Close();
      }
      asio::steady_timer poll(io);
      // Waits at most 400 × 5 ms = 2 s for the detached listener to set listener_done.
      for (int i = 0; i < 400 && !listener_done; i++) {
        poll.expires_after(std::chrono::milliseconds(5));
        co_await poll.async_wait(kUseAwaitableTuple);
      }
      CO_ASSERT_TRUE(listener_done && listened.has_value());
      if (c.agreed) {
        CO_ASSERT_OK(*listened);
        EXPECT_EQ(**listened, c.agreed);
      } else {
        EXPECT_FALSE(listened->ok());
      }
    });
  }
}

TEST(MultistreamTest, ParseList) {
  struct Case {
    const char* name;
    Bytes message;
    std::vector<std::string> protocols;  // when ok
    bool ok;
  };
  const std::vector<std::string> two = {"/ipfs/kad/1.0.0", "/ipfs/id/1.0.0"};
  Bytes no_final_newline = multistream::EncodeList(two);
  // Overwriting the last byte, the list's closing '\n', leaves a list that lacks its terminator.
  no_final_newline.back() = 'x';
  Bytes overrun = {4, 9, '/', 'a', '\n'};  // the line claims more than the list holds
  // In "truncated" the outer prefix claims 9 bytes of body, but only 1 byte follows.
  std::vector<Case> cases = {
      {"two protocols", multistream::EncodeList(two), two, true},
      {"empty", multistream::EncodeList({}), {}, true},
      {"without the closing newline", no_final_newline, {}, false},
      {"line runs past the list", overrun, {}, false},
      {"truncated", Bytes{9, 1}, {}, false},
  };
  // The wire form from the protocol's own example: varint(len + 1) line '\n',
  // per protocol, then '\n', the whole wrapped in one length prefix.
  Bytes expected = {0x22, 0x10};
  for (char c : std::string_view("/ipfs/kad/1.0.0\n")) expected.push_back(uint8_t(c));
  expected.push_back(0x0f);
  for (char c : std::string_view("/ipfs/id/1.0.0\n\n")) expected.push_back(uint8_t(c));
  // Pins the encoder to the exact wire bytes before the round-trip cases run.
  EXPECT_EQ(multistream::EncodeList(two), expected);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = multistream::ParseList(c.message);
    // Asserting on ok first means *r is read only for cases that are expected to parse.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) EXPECT_EQ(*r, c.protocols);
  }
}

TEST(MultistreamTest, ListenerAnswersLsWithItsProtocols) {
  RunAsync([](asio::io_context& io) -> awaitable<void> {
    auto pair = co_await testing::MakeTcpPair();
    CO_ASSERT_TRUE(pair.dialer && pair.listener);
    const std::vector<std::string> protocols = {"/ipfs/ping/1.0.0", "/perf/1.0.0", "/echo/1.0.0"};
    std::optional<divi::Result<std::string>> agreed;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          // Passing a list callback makes this listener answer "ls" with those protocols before it
          // accepts a proposal.
          agreed = co_await multistream::Negotiate(
              *pair.listener, [&](std::string_view p) { return p == "/echo/1.0.0"; },
              multistream::kDefaultTimeout, [&] { return protocols; });
        },
        asio::detached);
    auto listed = co_await multistream::List(*pair.dialer);
    CO_ASSERT_OK(listed);
    EXPECT_EQ(*listed, protocols);
    // The listener still takes a proposal after the listing.
    CO_ASSERT_OK(co_await pair.dialer->Write(BytesView(multistream::EncodeLine("/echo/1.0.0"))));
    auto answer = co_await multistream::ReadLine(*pair.dialer);
    CO_ASSERT_OK(answer);
    EXPECT_EQ(*answer, "/echo/1.0.0");
    CO_ASSERT_TRUE(agreed.has_value());
    CO_ASSERT_OK(*agreed);
    EXPECT_EQ(**agreed, "/echo/1.0.0");
  });
}

TEST(MultistreamTest, SilentOrRamblingPeersFail) {
  struct Case {
    const char* name;
    Bytes sent;  // by the peer that pretends to listen
    int code;
  };
  Bytes header = multistream::EncodeLine(multistream::kProtocolId);
  Bytes rambling = header;
  Bytes huge = multistream::EncodeLine(std::string(5000, 'x'));
  // A valid header followed by a 5000-byte line, far over kMaxLine, so Select must stop with
  // kNetLimit.
  rambling.insert(rambling.end(), huge.begin(), huge.end());
  // The silent peer sends nothing and runs into the 200 ms timeout. A different protocol id in the
  // header fails with kNetProtocol.
  std::vector<Case> cases = {
      {"silent", {}, kNetTimeout},
      {"other protocol", multistream::EncodeLine("/multistream/2.0.0"), kNetProtocol},
      {"line too long", rambling, kNetLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAsync([&c](asio::io_context& io) -> awaitable<void> {
      auto pair = co_await testing::MakeTcpPair();
      CO_ASSERT_TRUE(pair.dialer && pair.listener);
      // The fake listener writes its bytes up front and never reads, so Select sees exactly
      // c.sent.
      if (!c.sent.empty()) CO_ASSERT_OK(co_await pair.listener->Write(BytesView(c.sent)));
      const std::string proposals[] = {"/a/1"};
      auto r = co_await multistream::Select(*pair.dialer, proposals, std::chrono::milliseconds(200));
      CO_ASSERT_TRUE(!r);
      EXPECT_EQ(r.error().code(), c.code) << r.error().message();
    });
  }
}

}  // namespace
}  // namespace libp2p
