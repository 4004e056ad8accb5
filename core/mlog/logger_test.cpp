/*
 * Tests the logging package by comparing output byte for byte: the entry encoders, JSON rendering
 * of field values, duration and Sprint formatting, level parsing, building combined outputs from
 * configuration lists, the logger's message forms, naming and context fields, options, the Fatal
 * exit, the global list behind New, the libp2p sink, and the configuration's JSON form. The
 * MlogTest fixture pins the local time zone, and Capture builds loggers over one shared
 * CaptureWriter with a fixed clock, so every expected line has a known time. File tests get an
 * emptied folder from FreshDir and read the result back with ReadFile.
 */
#include "core/mlog/logger.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/ostream.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/mlog/testing.h"

namespace divi::mlog {
namespace {

namespace fs = std::filesystem;
using testing::CaptureWriter;
using ::testing::ElementsAre;
using testing::SampleTime;

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the bytes as written, so the expected "\n" line ends compare exactly.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Named without the process id: a death test's child runs the test body again
// and must find the same folder.
fs::path FreshDir(const std::string& name) {
  fs::path d = fs::path(::testing::TempDir()) / ("mlog_" + name);
  // Clears leftovers from earlier runs but does not recreate the folder, so the file output itself
  // must make it (checked in SeveralEntriesFanOutInOrder).
  fs::remove_all(d);
  return d;
}

class MlogTest : public ::testing::Test {
 protected:
  // Every expected time string depends on this: SampleTime is rendered in local time, so the zone
  // must be the same on every machine.
  void SetUp() override { testing::UseUtcPlus8(); }

  // A logger over one capturing output, with the sample time.
  Logger Capture(Output o, std::string_view name = "") {
    // Whatever writer the caller set is replaced, so every entry of every Capture logger lands in
    // cap_ in call order.
    o.writer = cap_;
    Core core;
    core.outputs.push_back(std::move(o));
    LoggerOptions opts;
    opts.clock = [] { return SampleTime(); };
    // An empty name leaves the logger unnamed, because Named("") returns the same logger.
    return Logger(BaseLogger(std::move(core), std::move(opts))).Named(name);
  }

  // Shared by all loggers one test builds, which lets NamedAndWith check entries from several
  // loggers as one ordered list.
  std::shared_ptr<CaptureWriter> cap_ = std::make_shared<CaptureWriter>();
};

// ---- Encoders ----

struct EncodeCase {
  const char* what;
  Output out;
  Level level;
  std::string name;
  // When true the entry points at `loc`; a caller column still appears only if the output's own
  // caller flag is also set.
  bool caller;
  std::string message;
  // The logger's own fields, already encoded as "k":v pairs; they come before the entry's fields
  // inside the same braces.
  std::string context;
  std::vector<Field> fields;
  std::string want;
};

// The threshold stays at info and the writer stays empty; EncodeEntry needs neither.
Output Out(Encoding e, bool color, bool caller) {
  Output o;
  o.encoding = e;
  o.color = color;
  o.caller = caller;
  return o;
}

TEST_F(MlogTest, EncodeEntryLines) {
  const auto loc = SourceLocation::current();
  // The caller text is directory/file:line, so the expected value is built from the line `loc` was
  // taken on rather than written out.
  const std::string c = "mlog/logger_test.cpp:" + std::to_string(loc.line());
  const EncodeCase cases[] = {
      {"file text, named",
       Out(Encoding::kText, false, false),
       Level::kInfo,
       "core",
       true,
       "host started",
       "",
       {},
       "2025-02-19 14:03:07\tINFO\tcore\thost started\n"},
      {"file text, colour",
       Out(Encoding::kText, true, false),
       Level::kInfo,
       "core",
       true,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\t\x1b[34mINFO\x1b[0m\tcore\tm\n"},
      {"colour debug",
       Out(Encoding::kText, true, false),
       Level::kDebug,
       "",
       false,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\t\x1b[35mDEBUG\x1b[0m\tm\n"},
      {"colour warn",
       Out(Encoding::kText, true, false),
       Level::kWarn,
       "",
       false,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\t\x1b[33mWARN\x1b[0m\tm\n"},
      {"colour error",
       Out(Encoding::kText, true, false),
       Level::kError,
       "",
       false,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\t\x1b[31mERROR\x1b[0m\tm\n"},
      {"colour dpanic",
       Out(Encoding::kText, true, false),
       Level::kDPanic,
       "",
       false,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\t\x1b[31mDPANIC\x1b[0m\tm\n"},
      {"colour fatal",
       Out(Encoding::kText, true, false),
       Level::kFatal,
       "",
       false,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\t\x1b[31mFATAL\x1b[0m\tm\n"},
      {"console text with caller",
       Out(Encoding::kText, false, true),
       Level::kWarn,
       "core.x",
       true,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\tWARN\tcore.x\t" + c + "\tm\n"},
      {"no name, caller",
       Out(Encoding::kText, false, true),
       Level::kError,
       "",
       true,
       "m",
       "",
       {},
       "2025-02-19 14:03:07\tERROR\t" + c + "\tm\n"},
      {"empty message keeps its tab",
       Out(Encoding::kText, false, false),
       Level::kInfo,
       "",
       false,
       "",
       "",
       {},
       "2025-02-19 14:03:07\tINFO\t\n"},
      {"text message raw",
       Out(Encoding::kText, false, false),
       Level::kInfo,
       "n",
       false,
       "a \"q\" \\ 中",
       "",
       {},
       "2025-02-19 14:03:07\tINFO\tn\ta \"q\" \\ 中\n"},
      {"text fields",
       Out(Encoding::kText, false, false),
       Level::kInfo,
       "core",
       false,
       "m",
       "\"peer\":\"Qm\"",
       {Any("n", 3), Any("ok", true)},
       "2025-02-19 14:03:07\tINFO\tcore\tm\t{\"peer\":\"Qm\",\"n\":3,\"ok\":true}\n"},
      {"text entry fields only",
       Out(Encoding::kText, false, false),
       Level::kInfo,
       "",
       false,
       "m",
       "",
       {Any("d", std::chrono::milliseconds(1500))},
       "2025-02-19 14:03:07\tINFO\tm\t{\"d\":\"1.5s\"}\n"},
      {"json",
       Out(Encoding::kJson, false, false),
       Level::kInfo,
       "core",
       true,
       "host started",
       "",
       {},
       R"({"L":"INFO","T":"2025-02-19 14:03:07","N":"core","M":"host started"})"
       "\n"},
      {"json no name",
       Out(Encoding::kJson, false, false),
       Level::kError,
       "",
       false,
       "m",
       "",
       {},
       R"({"L":"ERROR","T":"2025-02-19 14:03:07","M":"m"})"
       "\n"},
      {"json caller",
       Out(Encoding::kJson, false, true),
       Level::kDebug,
       "core",
       true,
       "m",
       "",
       {},
       R"({"L":"DEBUG","T":"2025-02-19 14:03:07","N":"core","C":")" + c +
           R"(","M":"m"})"
           "\n"},
      {"json colour",
       Out(Encoding::kJson, true, false),
       Level::kInfo,
       "",
       false,
       "m",
       "",
       {},
       R"({"L":"\u001b[34mINFO\u001b[0m","T":"2025-02-19 14:03:07","M":"m"})"
       "\n"},
      {"json escapes",
       Out(Encoding::kJson, false, false),
       Level::kInfo,
       "",
       false,
       "q\" b\\ n\n t\t r\r c\x01 bad\xff 中",
       "",
       {},
       R"({"L":"INFO","T":"2025-02-19 14:03:07","M":"q\" b\\ n\n t\t r\r c\u0001 bad\ufffd 中"})"
       "\n"},
      {"json fields",
       Out(Encoding::kJson, false, false),
       Level::kWarn,
       "core",
       false,
       "m",
       "\"peer\":\"Qm\"",
       {Any("n", -2), Any("f", 0.5), Any("s", std::string("x\ny"))},
       R"({"L":"WARN","T":"2025-02-19 14:03:07","N":"core","M":"m","peer":"Qm","n":-2,"f":0.5,"s":"x\ny"})"
       "\n"},
  };
  for (const auto& tc : cases) {
    Entry e;
    e.level = tc.level;
    e.time = SampleTime();
    e.name = tc.name;
    // The same `loc` serves every case, so every caller column matches `c`.
    e.caller = tc.caller ? &loc : nullptr;
    e.message = tc.message;
    e.context = tc.context;
    // Points into the case's vector, which outlives the EncodeEntry call.
    e.fields = tc.fields.data();
    e.nfields = tc.fields.size();
    EXPECT_EQ(EncodeEntry(tc.out, e), tc.want) << tc.what;
  }
}

TEST_F(MlogTest, FieldValues) {
  // Each Field carries its value already in JSON form in `.json`: NaN and infinities become quoted
  // strings, 1e21 is written in full without an exponent, durations and errors are quoted text, a
  // char is a one-letter string, and a null const char* prints as "<nil>".
  const std::pair<Field, std::string> cases[] = {
      {Any("k", 42), "42"},
      {Any("k", -7LL), "-7"},
      {Any("k", 1.25), "1.25"},
      {Any("k", 1e21), "1000000000000000000000"},
      {Any("k", std::nan("")), "\"NaN\""},
      {Any("k", -INFINITY), "\"-Inf\""},
      {Any("k", false), "false"},
      {Any("k", nullptr), "null"},
      {Any("k", "text"), "\"text\""},
      {Any("k", std::string_view("a\"b")), "\"a\\\"b\""},
      {Any("k", std::chrono::milliseconds(300)), "\"300ms\""},
      {Any("k", Error("dial failed")), "\"dial failed\""},
      {Any("k", 'c'), "\"c\""},
      {Any("k", static_cast<const char*>(nullptr)), "\"<nil>\""},
  };
  for (const auto& [f, want] : cases) EXPECT_EQ(f.json, want);
}

TEST(MlogFormatTest, Durations) {
  using namespace std::chrono;
  // Below one second a single unit with a fraction is used (1100ns gives 1.1µs); from one second
  // up, hours, minutes and seconds, keeping zero minutes as in 1h0m0s. Zero is "0s" and a negative
  // value takes a leading minus. 1234567890123ns is 1234.567890123s, that is 20 minutes (1200s)
  // plus 34.567890123s.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {2200us, "2.2ms"},
      {300ms, "300ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {-1500ms, "-1.5s"},
      {hours(26) + 3s, "26h0m3s"},
      {nanoseconds(1234567890123), "20m34.567890123s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(MlogFormatTest, SprintPutsBlanksOnlyBetweenNonStrings) {
  // "peer" then 3 has no blank because one side is a string; 3 then 4 gets one; 4 then "x" and "x"
  // then 5 get none.
  EXPECT_EQ(Sprint("peer", 3, 4, "x", 5), "peer3 4x5");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  // A std::string counts as a string, while true and 2.5 do not, so only those two are separated.
  EXPECT_EQ(Sprint(std::string("s"), true, 2.5), "strue 2.5");
  EXPECT_EQ(Sprint(), "");
  // Sprintln puts a blank between every pair of neighbours, strings included.
  EXPECT_EQ(Sprintln("a", "b", 1, 2), "a b 1 2");
  // Durations and errors count as non-strings, so they get a blank between them.
  EXPECT_EQ(Sprint(std::chrono::seconds(2), Error("e")), "2s e");
  EXPECT_EQ(Sprint("p=", static_cast<const char*>(nullptr)), "p=<nil>");
}

// ---- Levels and outputs ----

TEST(MlogLevelTest, ParseLevel) {
  // Matching ignores case; the empty name and unknown names both give info.
  const std::pair<const char*, Level> cases[] = {
      {"", Level::kInfo},         {"INFO", Level::kInfo},   {"info", Level::kInfo},
      {"bogus", Level::kInfo},    {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},
      {"Warn", Level::kWarn},     {"warn", Level::kWarn},   {"ERROR", Level::kError},
      {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic}, {"fatal", Level::kFatal},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ParseLevel(name), want) << name;
}

TEST(MlogCoreTest, EmptyListGivesDefaultConsole) {
  const Core core = BuildCore({});
  ASSERT_EQ(core.outputs.size(), 1u);
  const Output& o = core.outputs[0];
  EXPECT_EQ(o.threshold, Level::kInfo);
  EXPECT_EQ(o.encoding, Encoding::kText);
  EXPECT_TRUE(o.color);
  EXPECT_TRUE(o.caller);
  // Writers compare as shared pointers, so this checks that the shared standard output writer is
  // used, not a new one.
  EXPECT_EQ(o.writer, StdoutWriter());
}

TEST(MlogCoreTest, UnusableEntriesAreIgnored) {
  // CoreConfig fields in order: OutputType, OutputPath, Level, EncodeType, EncodeColor. Neither
  // "File" nor "stdout" is accepted as a type, so both entries are dropped and the default console
  // output takes their place.
  const Core core = BuildCore({{"File", "x.log", "", "", false}, {"stdout", "", "", "", false}});
  ASSERT_EQ(core.outputs.size(), 1u);
  EXPECT_TRUE(core.outputs[0].color);  // the default console output
}

TEST(MlogCoreTest, ConsoleStreamSelection) {
  // The stream comes from OutputPath and is matched ignoring case; anything but "stderr", even the
  // empty string or "other", gives standard output.
  EXPECT_EQ(ConsoleCore({"console", "STDERR", "", "", false}).writer, StderrWriter());
  EXPECT_EQ(ConsoleCore({"console", "stderr", "", "", false}).writer, StderrWriter());
  EXPECT_EQ(ConsoleCore({"console", "stdout", "", "", false}).writer, StdoutWriter());
  EXPECT_EQ(ConsoleCore({"console", "", "", "", false}).writer, StdoutWriter());
  EXPECT_EQ(ConsoleCore({"console", "other", "", "", false}).writer, StdoutWriter());
  const Output o = ConsoleCore({"console", "", "warn", "json", false});
  EXPECT_EQ(o.threshold, Level::kWarn);
  EXPECT_EQ(o.encoding, Encoding::kJson);
  EXPECT_TRUE(o.caller);
  // Unlike the stream, the encoding is matched exactly: "JSON" in capitals falls back to text.
  EXPECT_EQ(ConsoleCore({"console", "", "", "JSON", false}).encoding, Encoding::kText);
}

TEST(MlogCoreTest, SeveralEntriesFanOutInOrder) {
  const fs::path dir = FreshDir("fanout");
  // Entries keep their list order; the file entry gets no caller column but keeps its EncodeColor
  // setting, and MinLevel is the lowest threshold, debug.
  const Core core = BuildCore({{"console", "stderr", "debug", "", false},
                               {"file", (dir / "p2pCore.log").string(), "error", "", true},
                               {"console", "", "", "json", false}});
  ASSERT_EQ(core.outputs.size(), 3u);
  EXPECT_EQ(core.outputs[0].writer, StderrWriter());
  EXPECT_EQ(core.outputs[1].threshold, Level::kError);
  EXPECT_FALSE(core.outputs[1].caller);
  EXPECT_TRUE(core.outputs[1].color);
  EXPECT_EQ(core.outputs[2].encoding, Encoding::kJson);
  EXPECT_EQ(core.MinLevel(), Level::kDebug);
  EXPECT_TRUE(fs::is_directory(dir));  // made by the file output
}

TEST(MlogCoreTest, FileOutputWithoutItsDirectoryIsLeftOut) {
  const fs::path dir = FreshDir("nodir");
  fs::create_directories(dir);
  // A regular file where a directory is needed makes creating the directory fail.
  std::ofstream(dir / "blocker") << "a file where a directory should be";
  EXPECT_FALSE(FileCore({"file", (dir / "blocker" / "sub" / "x.log").string(), "", "", false}).has_value());
  // The only entry is dropped, so BuildCore falls back to the default console output on standard
  // output.
  const Core core = BuildCore({{"file", (dir / "blocker" / "x.log").string(), "", "", false}});
  ASSERT_EQ(core.outputs.size(), 1u);
  EXPECT_EQ(core.outputs[0].writer, StdoutWriter());
}

TEST_F(MlogTest, FileEntryAtErrorWritesErrorAndAbove) {
  const fs::path dir = FreshDir("errlevel");
  const std::string path = (dir / "p2pCore.log").string();
  // EncodeColor true puts colour escapes into the file too, as the expected text shows.
  auto out = FileCore({"file", path, "error", "", true});
  ASSERT_TRUE(out);
  Core core;
  core.outputs.push_back(*out);
  LoggerOptions opts;
  opts.clock = [] { return SampleTime(); };
  const Logger log = Logger(BaseLogger(core, opts)).Named("core");
  // The logger's level is the lowest threshold among its outputs; with one output at error that is
  // error.
  EXPECT_EQ(log.Level(), Level::kError);
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Error("e");
  log.DPanic("dp");
  // Panic writes its entry first, then throws; DPanic on the line before writes and returns.
  EXPECT_THROW(log.Panic("p"), PanicError);
  EXPECT_EQ(ReadFile(path),
            "2025-02-19 14:03:07\t\x1b[31mERROR\x1b[0m\tcore\te\n"
            "2025-02-19 14:03:07\t\x1b[31mDPANIC\x1b[0m\tcore\tdp\n"
            "2025-02-19 14:03:07\t\x1b[31mPANIC\x1b[0m\tcore\tp\n");
}

TEST_F(MlogTest, FileOmitsCallerConsoleWritesIt) {
  const fs::path dir = FreshDir("caller");
  const std::string path = (dir / "c.log").string();
  const CoreConfig cfg{"file", path, "", "", false};
  Core core;
  core.outputs.push_back(*FileCore(cfg));
  Output console = ConsoleCore({"console", "", "", "", false});
  // Only the writer is swapped, so this output keeps the console's caller column and its lack of
  // colour.
  console.writer = cap_;
  core.outputs.push_back(console);
  LoggerOptions opts;
  opts.clock = [] { return SampleTime(); };
  const Logger log(BaseLogger(core, opts));
  // The caller recorded is the line of the logging call itself, one below this.
  const int line = __LINE__ + 1;
  log.Info("hello");
  // The same entry goes to both outputs; only the console one carries the caller.
  EXPECT_EQ(ReadFile(path), "2025-02-19 14:03:07\tINFO\thello\n");
  EXPECT_THAT(
      cap_->entries(),
      ElementsAre("2025-02-19 14:03:07\tINFO\tmlog/logger_test.cpp:" + std::to_string(line) + "\thello\n"));
}

// ---- Logger forms ----

TEST_F(MlogTest, MessageForms) {
  const Logger log = Capture(Out(Encoding::kText, false, false), "core");
  // Gives "dropped 3 4 packets": the only blank added is between the two numbers.
  log.Info("dropped ", 3, 4, " packets");
  log.Infof("peer {} has {} streams", "Qm", 5);
  log.Infoln("a", "b", 1);
  // Key/value pairs and a ready-made Field can be mixed in one call; fields keep argument order.
  log.Infow("route added", "dst", "10.0.0.0/24", "metric", 500, Any("up", true));
  // The no-argument form writes an empty message, which still keeps its tab.
  log.Info();
  log.Log(Level::kWarn, "w", 1);
  log.Logf(Level::kError, "e{}", 2);
  log.Logln(Level::kInfo, 1, 2);
  // Ninety seconds is written as "1m30s".
  log.Logw(Level::kInfo, "kv", "k", std::chrono::seconds(90));
  EXPECT_THAT(cap_->entries(),
              ElementsAre("2025-02-19 14:03:07\tINFO\tcore\tdropped 3 4 packets\n",
                          "2025-02-19 14:03:07\tINFO\tcore\tpeer Qm has 5 streams\n",
                          "2025-02-19 14:03:07\tINFO\tcore\ta b 1\n",
                          "2025-02-19 14:03:07\tINFO\tcore\troute "
                          "added\t{\"dst\":\"10.0.0.0/24\",\"metric\":500,\"up\":true}\n",
                          "2025-02-19 14:03:07\tINFO\tcore\t\n", "2025-02-19 14:03:07\tWARN\tcore\tw1\n",
                          "2025-02-19 14:03:07\tERROR\tcore\te2\n", "2025-02-19 14:03:07\tINFO\tcore\t1 2\n",
                          "2025-02-19 14:03:07\tINFO\tcore\tkv\t{\"k\":\"1m30s\"}\n"));
}

TEST_F(MlogTest, CallerIsTheLoggingCall) {
  // Every form defaults its source location at the call site, so each "C" value must be the test's
  // own line.
  const Logger log = Capture(Out(Encoding::kJson, false, true));
  const int l1 = __LINE__ + 1;
  log.Warn("a", 1);
  const int l2 = __LINE__ + 1;
  log.Warnf("b{}", 2);
  const int l3 = __LINE__ + 1;
  log.Warnw("c", "k", 1);
  const int l4 = __LINE__ + 1;
  log.Warnln("d");
  const int l5 = __LINE__ + 1;
  log.Warn();
  const auto e = cap_->entries();
  ASSERT_EQ(e.size(), 5u);
  for (auto [i, l] : {std::pair{0, l1}, {1, l2}, {2, l3}, {3, l4}, {4, l5}}) {
    EXPECT_THAT(e[i], ::testing::HasSubstr("\"C\":\"mlog/logger_test.cpp:" + std::to_string(l) + "\""));
  }
}

TEST_F(MlogTest, NamedAndWith) {
  const Logger core = Capture(Out(Encoding::kText, false, false), "core");
  core.Named("x").Info("m");
  // An empty name leaves the logger as it is, still "core".
  core.Named("").Info("m");
  Capture(Out(Encoding::kText, false, false)).Named("solo").Info("m");
  const Logger peer = core.Named("12D3").With("peer", "12D3", "n", 1);
  // Field order: the parent's With pairs, then this With's, then the entry's own.
  peer.With("more", 2.5).Infow("m", "k", "v");
  peer.Info("plain");
  // With and Named return new loggers; the parent writes without the child's name or fields.
  core.Info("parent unchanged");
  EXPECT_THAT(
      cap_->entries(),
      ElementsAre(
          "2025-02-19 14:03:07\tINFO\tcore.x\tm\n", "2025-02-19 14:03:07\tINFO\tcore\tm\n",
          "2025-02-19 14:03:07\tINFO\tsolo\tm\n",
          "2025-02-19 14:03:07\tINFO\tcore.12D3\tm\t{\"peer\":\"12D3\",\"n\":1,\"more\":2.5,\"k\":\"v\"}\n",
          "2025-02-19 14:03:07\tINFO\tcore.12D3\tplain\t{\"peer\":\"12D3\",\"n\":1}\n",
          "2025-02-19 14:03:07\tINFO\tcore\tparent unchanged\n"));
}

TEST_F(MlogTest, WithLazyEncodesOnFirstWrittenEntry) {
  Output o = Out(Encoding::kJson, false, false);
  o.threshold = Level::kWarn;
  const Logger log = Capture(o, "core");
  // A Field's second member is taken as already-encoded JSON: "1" is written as the number 1 and
  // "\"x\"" as the string x. Lazy and eager fields keep the order they were added in.
  auto lazy = log.WithLazy(Field{"k", "1"}).WithLazy(Field{"later", "\"x\""}).With("eager", 2);
  // Below the warn threshold, so nothing is written and the lazy fields are not yet needed.
  lazy.Info("dropped");
  EXPECT_TRUE(cap_->entries().empty());
  lazy.Warn("one");
  lazy.Warn("two");
  EXPECT_THAT(
      cap_->entries(),
      ElementsAre(R"({"L":"WARN","T":"2025-02-19 14:03:07","N":"core","M":"one","k":1,"later":"x","eager":2})"
                  "\n",
                  R"({"L":"WARN","T":"2025-02-19 14:03:07","N":"core","M":"two","k":1,"later":"x","eager":2})"
                  "\n"));
}

TEST_F(MlogTest, WithLazyRunsItsFunctionOnce) {
  int calls = 0;
  // The function counts its runs and puts that count in its field, so the written value shows how
  // often it ran.
  const BaseLogger base = Capture(Out(Encoding::kText, false, false)).Desugar().WithLazy([&] {
    calls++;
    return std::vector<Field>{Any("k", calls)};
  });
  EXPECT_EQ(calls, 0);
  // An entry below the level does not run the lazy function.
  base.Log(Level::kDebug, "below the level");
  EXPECT_EQ(calls, 0);
  base.Log(Level::kInfo, "a");
  base.Log(Level::kInfo, "b");
  // The second written entry reuses the first encoding, so the field stays 1.
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(cap_->entries(), ElementsAre("2025-02-19 14:03:07\tINFO\ta\t{\"k\":1}\n",
                                           "2025-02-19 14:03:07\tINFO\tb\t{\"k\":1}\n"));
}

// Each stream insertion bumps the counter, which shows whether a value was formatted at all.
struct Counting {
  int* n;
};
std::ostream& operator<<(std::ostream& o, const Counting& c) {
  ++*c.n;
  return o << "c";
}

TEST_F(MlogTest, FormattingOnlyWhenEnabled) {
  Output o = Out(Encoding::kText, false, false);
  o.threshold = Level::kError;
  const Logger log = Capture(o);
  int formatted = 0;
  const Counting c{&formatted};
  // Wanted checks the level before formatting or concatenating, so none of these four calls
  // touches the value.
  log.Infof("{}", fmt::streamed(c));
  log.Info(fmt::streamed(c));
  log.Warnln(fmt::streamed(c));
  log.Debugw("m", "k", fmt::streamed(c));
  EXPECT_EQ(formatted, 0);
  EXPECT_TRUE(cap_->entries().empty());
  // Building the Field encodes the value once, and that encoding is written as the string "c".
  log.Errorw("m", "k", fmt::streamed(c));
  EXPECT_EQ(formatted, 1);
  EXPECT_THAT(cap_->entries(), ElementsAre("2025-02-19 14:03:07\tERROR\tm\t{\"k\":\"c\"}\n"));
}

TEST_F(MlogTest, OptionsAndSync) {
  const Logger log = Capture(Out(Encoding::kText, false, true), "core");
  // IncreaseLevel raises this logger above its output's info threshold, and WithCaller(false)
  // removes the caller column even though the output asks for one.
  const Logger quiet = log.WithOptions(IncreaseLevel(Level::kError), WithCaller(false));
  EXPECT_EQ(log.Level(), Level::kInfo);
  EXPECT_EQ(quiet.Level(), Level::kError);
  quiet.Warn("dropped");
  quiet.Error("kept");
  EXPECT_THAT(cap_->entries(), ElementsAre("2025-02-19 14:03:07\tERROR\tcore\tkept\n"));
  EXPECT_TRUE(log.Sync().ok());
  EXPECT_TRUE(Logger().Sync().ok());
  // A default Logger has no output, so this must neither write nor throw.
  Logger().Error("a logger with no output writes nowhere");
}

TEST_F(MlogTest, FatalWritesThenExitsWithStatusOne) {
  // The threadsafe style reruns the test binary for the child, which is why FreshDir names folders
  // without the process id.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path dir = FreshDir("fatal");
  const std::string path = (dir / "p2pCore.log").string();
  EXPECT_EXIT(
      {
        Core core;
        core.outputs.push_back(*FileCore({"file", path, "error", "", false}));
        LoggerOptions opts;
        opts.clock = [] { return SampleTime(); };
        Logger(BaseLogger(core, opts)).Named("core").Fatalf("bye {}", 1);
      },
      ::testing::ExitedWithCode(1), "");
  // The parent reads the file the child wrote, showing Fatal writes its entry before ending the
  // process.
  EXPECT_EQ(ReadFile(path), "2025-02-19 14:03:07\tFATAL\tcore\tbye 1\n");
}

TEST_F(MlogTest, NewNamesTheLoggerAndUsesTheList) {
  const fs::path dir = FreshDir("new");
  const std::string path = (dir / "p2pCore.log").string();
  // CoreConfigs() is process-wide, and New builds its core from a copy of the list at the time it
  // is called, so the appended file entry is included.
  CoreConfigs().Append({"file", path, "debug", "", true});
  // Replaces the system clock so the written time is the sample time.
  const Logger log = New("core").WithOptions(WithClock([] { return SampleTime(); }));
  log.Named("x").Debug("hello");
  // Written because the entry's threshold is debug; the name is New's "core" joined with "x".
  EXPECT_EQ(ReadFile(path), "2025-02-19 14:03:07\t\x1b[35mDEBUG\x1b[0m\tcore.x\thello\n");
  const auto list = CoreConfigs().Snapshot();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.back().OutputPath, path);
}

TEST_F(MlogTest, LibP2PSinkWritesComponentAsName) {
  Output o = Out(Encoding::kText, false, true);
  o.writer = cap_;
  o.threshold = Level::kInfo;
  Core core;
  core.outputs.push_back(o);
  // The sink's own level is info, so the debug call below is never passed on.
  libp2p::log::SetSink(LibP2PSink(core), libp2p::log::Level::kInfo);
  libp2p::log::Debug("yamux", "not written");
  libp2p::log::Warn("yamux", "window {}", 7);
  libp2p::log::ClearSink();
  const auto e = cap_->entries();
  ASSERT_EQ(e.size(), 1u);
  // The time comes from the system clock, hence the pattern; the component becomes the name, and
  // the line has no caller column even though the output asks for one.
  EXPECT_THAT(e[0], ::testing::MatchesRegex("[0-9: -]{19}\tWARN\tyamux\twindow 7\n"));
}

// ---- Configuration ----

TEST(MlogConfigTest, JsonUsesTheFieldNames) {
  const CoreConfig c{"file", "./data/logs/p2pCore.log", "debug", "", true};
  // ordered_json keeps declaration order, so the keys appear as the struct's field names in order.
  nlohmann::ordered_json j = c;
  EXPECT_EQ(
      j.dump(),
      R"({"OutputType":"file","OutputPath":"./data/logs/p2pCore.log","Level":"debug","EncodeType":"","EncodeColor":true})");
  EXPECT_EQ(nlohmann::json::parse(j.dump()).get<CoreConfig>(), c);
  // Missing keys fall back to empty strings and false.
  const auto list = nlohmann::json::parse(R"([{"OutputType":"console","OutputPath":"stderr"}])")
                        .get<std::vector<CoreConfig>>();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (CoreConfig{"console", "stderr", "", "", false}));
}

TEST(MlogConfigTest, ListOnlyGrows) {
  CoreConfigList list;
  EXPECT_TRUE(list.Snapshot().empty());
  // Duplicates are kept, and both single entries and vectors can be appended.
  list.Append({"console", "", "", "", false});
  list.Append({"console", "", "", "", false});
  list.Append(std::vector<CoreConfig>{{"file", "a", "", "", false}});
  EXPECT_EQ(list.Snapshot().size(), 3u);
}

}  // namespace
}  // namespace divi::mlog
