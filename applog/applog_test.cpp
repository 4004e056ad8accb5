/*
 * Checks the applog line format byte for byte, along with the loggers' behaviour around it. Most
 * tests fix the zone at UTC+8 and the clock at SampleTime, so every time field is one known
 * string. Entries are captured through a CaptureWriter, and expected line numbers are computed
 * from __LINE__, so each message's position is checked. Other tests cover quoting, time formatting
 * across zones, level thresholds, the fatal exit in a child process, rotation with compression,
 * and a file shared with the core logger by two threads.
 */
#include "applog/applog.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/mlog/logger.h"
#include "core/mlog/testing.h"

namespace divi::applog {
namespace {

namespace fs = std::filesystem;
using mlog::testing::CaptureWriter;
using mlog::testing::SampleTime;
using ::testing::ElementsAre;

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the bytes exactly as written, including "\n".
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Named without the process id: a death test's child must find the same folder.
fs::path FreshDir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / ("applog_" + name);
  // Removes files left by an earlier run, so contents and counts start empty.
  fs::remove_all(d);
  return d;
}

TEST(QuoteTest, GoQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\nb", R"("a\nb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\r\t\v", R"("\a\b\f\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff byte", R"("bad\xff byte")"},
      {"cut \xe4\xb8", R"("cut \xe4\xb8")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \xed\xa0\x80")"},
      {"overlong \xc0\xaf", R"("overlong \xc0\xaf")"},
      {"连接失败: 超时", R"("连接失败: 超时")"},
      {"café ñ ©", R"("café ñ ©")"},
      {"emoji 😀", R"("emoji 😀")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // U+FFFD itself is printable
      {"\xc2\x85", R"("\u0085")"},                   // a C1 control
      {"\xc2\xa0|\xc2\xad", R"("\u00a0|\u00ad")"},   // no-break space, soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero-width space
      {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // supplementary private use
      {"\xf0\x9d\x90\x80", "\"\xf0\x9d\x90\x80\""},  // U+1D400, a letter
  };
  // Streaming the input names the failing case.
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << in;
}

class AppLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The zone is set first because every line built by Line carries the +08:00 offset.
    mlog::testing::UseUtcPlus8();
    log_.SetOutput(cap_);
    log_.SetClock([] { return SampleTime(); });
  }
  // Builds the exact line Write produces in this file. `quoted` must already include its quotes,
  // as Quote emits them.
  static std::string Line(std::string_view level, std::string_view prefix, int line,
                          std::string_view quoted) {
    return fmt::format(
        R"({{"time":"2025-02-19T14:03:07.123456789+08:00","level":"{}","prefix":"{}","file":"applog_test.cpp","line":"{}","message":{}}})"
        "\n",
        level, prefix, line, quoted);
  }

  Logger log_{"-"};
  std::shared_ptr<CaptureWriter> cap_ = std::make_shared<CaptureWriter>();
};

TEST(TimeTest, Rfc3339WithTrimmedFraction) {
  using namespace std::chrono;
  mlog::testing::UseUtcPlus8();
  const auto t = SampleTime();
  // floor drops the fraction, so the cases below add exact amounts to whole seconds.
  const auto whole = floor<seconds>(t);
  EXPECT_EQ(FormatTime(t), "2025-02-19T14:03:07.123456789+08:00");
  EXPECT_EQ(FormatTime(whole + milliseconds(120)), "2025-02-19T14:03:07.12+08:00");
  EXPECT_EQ(FormatTime(whole + nanoseconds(1)), "2025-02-19T14:03:07.000000001+08:00");
  EXPECT_EQ(FormatTime(whole), "2025-02-19T14:03:07+08:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  // A zero offset is written as "Z", not "+00:00".
  EXPECT_EQ(FormatTime(whole + milliseconds(5)), "2025-02-19T06:03:07.005Z");
  ::setenv("TZ", "NST3:30", 1);
  ::tzset();
  // This POSIX zone is 3 h 30 min west of UTC, which exercises both the minutes and the minus
  // sign.
  EXPECT_EQ(FormatTime(whole), "2025-02-19T02:33:07-03:30");
  // TZ is process wide, so the usual zone is restored for later tests.
  mlog::testing::UseUtcPlus8();
}

TEST_F(AppLogTest, LinesByteForByte) {
  log_.SetLevel(kDebug);
  // Each call below is on the next line, so the k-th call is at l + k. Inserting a line between
  // them shifts every expectation.
  const int l = __LINE__;
  log_.Debug("saas cli update version error: {}", "timeout");
  log_.Info("joined {} with {} peers", "net", 3);
  log_.Warn("multi\nline \"quoted\" \\ end");
  log_.Error("连接失败:{}", "超时");
  // The invalid byte becomes \xff and the control byte becomes \x01.
  log_.Error("{}", std::string("bad\xff\x01"));
  // Sprint puts a blank only between 3 and 4, the adjacent non-strings, giving "peer3 4x".
  log_.Info("{}", Sprint("peer", 3, 4, "x"));
  EXPECT_THAT(
      cap_->entries(),
      ElementsAre(Line("DEBUG", "-", l + 1, R"("saas cli update version error: timeout")"),
                  Line("INFO", "-", l + 2, R"("joined net with 3 peers")"),
                  Line("WARN", "-", l + 3, R"("multi\nline \"quoted\" \\ end")"),
                  Line("ERROR", "-", l + 4, R"("连接失败:超时")"),
                  Line("ERROR", "-", l + 5, R"("bad\xff\x01")"), Line("INFO", "-", l + 6, R"("peer3 4x")")));
}

TEST_F(AppLogTest, FormatLineKeysInOrder) {
  // One location serves both lines, so both expect the same line number.
  const auto loc = SourceLocation::current();
  EXPECT_EQ(FormatLine(SampleTime(), kWarn, "vodive-vir", loc, "m"),
            Line("WARN", "vodive-vir", static_cast<int>(loc.line()), R"("m")"));
  // An empty message still appears as a quoted empty string.
  EXPECT_EQ(FormatLine(SampleTime(), kPanic, "-", loc, ""),
            Line("PANIC", "-", static_cast<int>(loc.line()), R"("")"));
}

TEST_F(AppLogTest, LevelThreshold) {
  EXPECT_EQ(log_.Level(), kInfo);  // the starting level
  log_.Debug("dropped");
  log_.Info("kept");
  log_.SetLevel(kError);  // log_able false
  const int l = __LINE__;
  log_.Info("dropped");
  log_.Warn("dropped");
  log_.Error("kept");
  log_.SetLevel(kOff);
  log_.Error("dropped");
  log_.SetLevel(kDebug);  // log_able true
  log_.Debug("kept");
  const auto e = cap_->entries();
  // Only the first Info, the Error at kError and the final Debug pass. Under kOff (5) the Error
  // (4) is dropped.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[1], Line("ERROR", "-", l + 3, R"("kept")"));
  EXPECT_THAT(e[2], ::testing::HasSubstr(R"("level":"DEBUG")"));
}

TEST_F(AppLogTest, FatalIsWrittenEvenWhenOffThenExitsWithOne) {
  // The threadsafe style re-runs the test binary for the child. That is why the lambda builds its
  // own logger and FreshDir avoids the process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = FreshDir("fatal");
  const std::string path = (dir / "socketLog.txt").string();
  const auto die = [&path] {
    Logger log("-");
    log.SetClock([] { return SampleTime(); });
    log.SetFile(path, 20, 20, 5);
    // This level drops everything below Panic, so only the Fatal entry can pass.
    log.SetLevel(kOff);
    log.Fatal("fatal: {}", 1);
  };
  // The Fatal call is two lines above this one.
  const int l = __LINE__ - 2;
  // The empty pattern accepts any standard-error output. The parent then reads the file the child
  // wrote.
  EXPECT_EXIT(die(), ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(path), Line("FATAL", "-", l, R"("fatal: 1")"));
}

TEST(AppLogGlobalTest, TheTwoLoggers) {
  EXPECT_EQ(App().prefix(), "-");
  EXPECT_EQ(Saas().prefix(), "vodive-vir");
  EXPECT_EQ(&App(), &App());
  EXPECT_NE(&App(), &Saas());
}

TEST(AppLogGlobalTest, StandardOutputUntilAFileIsSet) {
  mlog::testing::UseUtcPlus8();
  Logger log("vodive-vir");
  log.SetClock([] { return SampleTime(); });
  ::testing::internal::CaptureStdout();
  // Dropped at the starting info level, so the capture holds exactly one line.
  log.Debug("below info");
  const int l = __LINE__ + 1;
  log.Info("hello {}", 1);
  EXPECT_EQ(
      ::testing::internal::GetCapturedStdout(),
      fmt::format(
          R"({{"time":"2025-02-19T14:03:07.123456789+08:00","level":"INFO","prefix":"vodive-vir","file":"applog_test.cpp","line":"{}","message":"hello 1"}})"
          "\n",
          l));
}

TEST(AppLogFileTest, SetFileRotatesAndCompresses) {
  mlog::testing::UseUtcPlus8();
  const fs::path dir = FreshDir("rotate");
  mlog::RotateOptions r;
  // Fits two 133-byte entries (266 bytes) but not a third.
  r.max_bytes = 300;
  r.max_backups = 20;
  r.max_age_days = 5;
  // The backup's timestamp comes from this clock, which fixes the file name checked below.
  r.now = [] { return SampleTime(); };
  Logger log("-");
  log.SetClock([] { return SampleTime(); });
  log.SetFile((dir / "socketLog.txt").string(), r);
  for (int i = 0; i < 3; i++) log.Info("entry {}", i);  // 133 bytes each: the third rotates
  // Waits until the compressed backup exists before looking for it.
  mlog::WaitForBackgroundWork();
  const fs::path backup = dir / "socketLog-2025-02-19T14-03-07.123.txt.gz";
  ASSERT_TRUE(fs::exists(backup));
  gzFile f = gzopen(backup.string().c_str(), "rb");
  char buf[1024];
  const int n = gzread(f, buf, sizeof(buf));
  gzclose(f);
  // gzread returns a negative count on error, which is clamped to an empty string.
  const std::string old(buf, n > 0 ? n : 0);
  EXPECT_THAT(old, ::testing::HasSubstr(R"("message":"entry 0")"));
  EXPECT_THAT(old, ::testing::HasSubstr(R"("message":"entry 1")"));
  EXPECT_THAT(ReadFile(dir / "socketLog.txt"), ::testing::HasSubstr(R"("message":"entry 2")"));
}

TEST(AppLogFileTest, SharesTheWriterOfItsPathWithTheCoreLogger) {
  mlog::testing::UseUtcPlus8();
  const fs::path dir = FreshDir("shared");
  const std::string path = (dir / "both.log").string();
  Logger app("-");
  app.SetFile(path, 20, 10, 10);
  auto core = mlog::FileCore({"file", path, "debug", "", false});
  ASSERT_TRUE(core);
  // Opening the path again must return the writer SetFile already opened; both loggers write
  // through that one object.
  EXPECT_EQ(core->writer, mlog::OpenRotatingFile(path, mlog::CoreFileRotation()));
  const mlog::Logger engine = mlog::Logger(mlog::BaseLogger(mlog::Core{{*core}})).Named("core");
  std::thread a([&] {
    for (int i = 0; i < 500; i++) app.Info("app {}", i);
  });
  std::thread b([&] {
    for (int i = 0; i < 500; i++) engine.Infof("engine {}", i);
  });
  a.join();
  b.join();
  std::istringstream lines(ReadFile(path));
  int apps = 0, engines = 0;
  for (std::string line; std::getline(lines, line);) {
    // JSON lines come from the app logger, and every other line must be a whole tab-separated
    // engine line. A line mixing output from both fails a regex.
    if (line.starts_with("{\"time\":")) {
      EXPECT_THAT(line, ::testing::MatchesRegex(R"(.*"message":"app [0-9]+"\})"));
      apps++;
    } else {
      EXPECT_THAT(line, ::testing::MatchesRegex(R"([0-9: -]{19}	INFO	core	engine [0-9]+)"));
      engines++;
    }
  }
  // Exact counts show no entry was lost or split.
  EXPECT_EQ(apps, 500);
  EXPECT_EQ(engines, 500);
}

}  // namespace
}  // namespace divi::applog
