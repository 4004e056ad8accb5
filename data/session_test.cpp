/*
 * Tests the start values of the session state, close requests, drops on full channels, and the
 * Dispatcher's handling, threading and logging. Log output is captured in memory through applog.
 * Threads are counted from /proc/self/task, which ties that test to Linux.
 */
#include "data/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "applog/applog.h"
#include "core/mlog/writer.h"

namespace divi::data {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Collects application log entries in memory for one test.
class LogCapture : public mlog::Writer {
 public:
  LogCapture() {
    // self_ holds this object with a no-op deleter: the capture lives on the test's stack, and the
    // logger's shared pointer must never delete it.
    applog::App().SetOutput(self_ = std::shared_ptr<LogCapture>(this, [](auto*) {}));
  }
  // Restores stdout, so that later entries do not reach a destroyed capture.
  ~LogCapture() override { applog::App().SetOutput(mlog::StdoutWriter()); }
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    text_ += entry;
    return Status::Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<LogCapture> self_;
  std::mutex mu_;
  std::string text_;
};

// Polls until cond holds; false after a generous deadline.
bool Eventually(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

size_t ThreadCount() {
  size_t n = 0;
  // One directory entry per thread of the process.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SessionState, StartsAtZeroValues) {
  SessionState s;
  EXPECT_EQ(s.ConnState.load(), kIdle);
  EXPECT_EQ(s.SaasState.load(), kSaasNotConnected);
  EXPECT_EQ(s.JoinedViaSaas.load(), 0);
  EXPECT_EQ(s.CurrentToken.Load(), "");
  EXPECT_EQ(s.LocalNodeName.Load(), "");
  EXPECT_EQ(s.LocalAddress.Load(), "");
  EXPECT_EQ(s.LocalOsName.Load(), "");
  EXPECT_EQ(s.StartupToken.Load(), "");
  EXPECT_EQ(s.ConnectTime.Load().time_since_epoch().count(), 0);
  EXPECT_EQ(s.PeerEventChan.capacity(), 10u);
  EXPECT_EQ(s.TokenChan.capacity(), 1u);
  EXPECT_EQ(s.CloseChan.capacity(), 1u);
  // Session() returns the same object on every call.
  EXPECT_EQ(&Session(), &Session());
}

TEST(SessionState, CloseWhileJoiningSetsClosingAndSendsClose) {
  SessionState s;
  s.ConnState = kJoining;
  SendClose(s);
  EXPECT_EQ(s.ConnState.load(), kClosing);
  auto req = s.CloseChan.TryReceive();
  ASSERT_TRUE(req.has_value());
  EXPECT_EQ(*req, "close");
  // A join that then succeeds records itself over the closing state.
  s.ConnState = kConnected;
  EXPECT_EQ(s.ConnState.load(), kConnected);
}

TEST(SessionState, StopBeforeAnyConnectSendsClose) {
  SessionState s;
  SendClose(s);
  EXPECT_EQ(s.ConnState.load(), kClosing);
  EXPECT_EQ(s.CloseChan.size(), 1u);
}

TEST(SessionState, FullChannelsDropWithoutWaitingAndCount) {
  LogCapture log;
  SessionState s;  // no consumer
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(SendPeerEvent(s));
  // Ten fit; the next thousand are refused without blocking and each one is counted, which the log
  // line "1000 dropped so far" confirms.
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(SendPeerEvent(s));
  EXPECT_EQ(s.PeerEventChan.size(), 10u);
  EXPECT_EQ(s.PeerEventChan.dropped(), 1000u);

  EXPECT_TRUE(SendToken(config::Token{"s", "", "", "i", "c"}, s));
  EXPECT_FALSE(SendToken(config::Token{"s2", "", "", "i", "c"}, s));
  EXPECT_EQ(s.TokenChan.dropped(), 1u);
  EXPECT_EQ(s.TokenChan.TryReceive()->Server, "s");  // the first one stays

  SendClose(s);
  s.ConnState = kConnected;
  // CloseChan still holds the first request, so only the channel send fails; SendClose stores
  // kClosing before it sends.
  SendClose(s);  // dropped, but the state still moves to closing
  EXPECT_EQ(s.ConnState.load(), kClosing);
  EXPECT_EQ(s.CloseChan.dropped(), 1u);
  EXPECT_EQ(s.CloseChan.size(), 1u);

  EXPECT_THAT(log.Text(), HasSubstr("PeerEventChan is full: item dropped (1000 dropped so far)"));
  EXPECT_THAT(log.Text(), HasSubstr("TokenChan is full: item dropped (1 dropped so far)"));
  EXPECT_THAT(log.Text(), HasSubstr("CloseChan is full: item dropped (1 dropped so far)"));
  EXPECT_THAT(log.Text(), HasSubstr(R"("level":"WARN")"));
}

TEST(Dispatcher, CloseRequestReturnsClosingToIdle) {
  SessionState s;
  Dispatcher d(s);
  d.Start();
  s.ConnState = kConnected;
  SendClose(s);
  // Polls, because the request is handled on the dispatcher's thread.
  ASSERT_TRUE(Eventually([&] { return d.counts().closes == 1; }));
  EXPECT_EQ(s.ConnState.load(), kIdle);
  EXPECT_EQ(s.CloseChan.size(), 0u);
  // The channel takes the next request again.
  s.ConnState = kJoining;
  SendClose(s);
  ASSERT_TRUE(Eventually([&] { return d.counts().closes == 2; }));
  EXPECT_EQ(s.ConnState.load(), kIdle);
  d.Stop();
}

TEST(Dispatcher, CloseRequestLeavesANewJoinAlone) {
  LogCapture log;
  SessionState s;
  // Queued before Start: the dispatcher also drains items left from before it ran.
  SendClose(s);            // queued while no dispatcher runs
  s.ConnState = kJoining;  // a new join started before the request was handled
  Dispatcher d(s);
  d.Start();
  ASSERT_TRUE(Eventually([&] { return d.counts().closes == 1; }));
  // The exchange from 3 fails against 1, so the log shows state 1.
  EXPECT_EQ(s.ConnState.load(), kJoining);
  d.Stop();
  EXPECT_THAT(log.Text(), HasSubstr("connection state is 1, left as it is"));
}

TEST(Dispatcher, LogsPeerEventsAndTokensWithoutSecrets) {
  LogCapture log;
  SessionState s;
  s.CurrentToken.Store("ENCRYPTED-TOKEN-TEXT");
  Dispatcher d(s);
  d.Start();
  EXPECT_TRUE(SendPeerEvent(s));
  EXPECT_TRUE(SendPeerEvent(s));
  ASSERT_TRUE(Eventually([&] { return d.counts().peer_events == 2; }));
  // The two middle fields are the account and client ids, which the dispatcher must not log.
  EXPECT_TRUE(SendToken(config::Token{"192.0.2.1:9000", "SECRET-AID", "SECRET-CID", "10.0.0.2", "tun0"}, s));
  ASSERT_TRUE(Eventually([&] { return d.counts().tokens == 1; }));
  d.Stop();
  std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("peer event: peer"));
  EXPECT_THAT(text,
              HasSubstr("legacy token received: server 192.0.2.1:9000, client ip 10.0.0.2, adapter tun0"));
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  EXPECT_THAT(text, Not(HasSubstr("ENCRYPTED-TOKEN-TEXT")));
}

TEST(Dispatcher, StopJoinsTheThread) {
  SessionState s;
  {
    // Sanitizer runtimes start helper threads at the first thread creation.
    Dispatcher warm_up(s);
    warm_up.Start();
  }
  // The baseline is taken after the warm-up dispatcher has been joined.
  size_t before = ThreadCount();
  {
    Dispatcher d(s);
    EXPECT_FALSE(d.running());
    d.Stop();  // stopping a stopped dispatcher does nothing
    d.Start();
    d.Start();  // starting twice keeps one thread
    EXPECT_TRUE(d.running());
    // One extra thread while running, despite the second Start.
    EXPECT_EQ(ThreadCount(), before + 1);
    d.Stop();
    EXPECT_FALSE(d.running());
    EXPECT_EQ(ThreadCount(), before);
    // Items sent while stopped wait for the next start.
    SendClose(s);
    d.Start();
    // Start drains what was queued while stopped, turning closing back to idle.
    ASSERT_TRUE(Eventually([&] { return s.ConnState.load() == kIdle; }));
    EXPECT_EQ(ThreadCount(), before + 1);
  }  // destruction stops and joins
  EXPECT_EQ(ThreadCount(), before);
}

TEST(Dispatcher, ConcurrentSendersAndReaders) {
  SessionState s;
  Dispatcher d(s);
  d.Start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 500; ++j) {
        s.ConnState = kConnected;
        SendClose(s);
        SendPeerEvent(s);
        SendToken(config::Token{"s", "", "", "i", "c"}, s);
        s.LocalNodeName.Store("node-" + std::to_string(i));
        s.ConnectTime.Store(std::chrono::system_clock::now());
        (void)s.LocalNodeName.Load();
        (void)s.CurrentToken.Load();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Everything sent was either handled or dropped and counted.
  ASSERT_TRUE(Eventually([&] {
    auto c = d.counts();
    // 4 threads × 500 sends gives 2000 per channel, and each send was either handled or counted as
    // dropped.
    return c.peer_events + s.PeerEventChan.dropped() == 2000 && c.tokens + s.TokenChan.dropped() == 2000 &&
           c.closes + s.CloseChan.dropped() == 2000;
  }));
  d.Stop();
  // The last SendClose either queued a request or found one already queued, and that request is
  // handled after every store, so the state ends idle.
  EXPECT_EQ(s.ConnState.load(), kIdle);
  // The name is read whole, from a single store.
  EXPECT_EQ(s.LocalNodeName.Load().rfind("node-", 0), 0u);
}

}  // namespace
}  // namespace divi::data
