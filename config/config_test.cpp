/*
 * Tests the configuration store against real files in a fresh temporary directory for each case.
 * Each case opens a ConfigStore, drives its getters, setters and token-list operations, then
 * checks both the answers from memory and the exact bytes, modes and directory entries on disk,
 * often reopening the store to show that the data survive a restart. The helpers read, write, stat
 * and list files without going through the store, so those checks do not rest on the code under
 * test. Failures are provoked with malformed YAML, a file where a directory is expected, and a
 * file-size limit that makes writes fail; the last case drives the process-wide free functions.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "applog/applog.h"
#include "core/mlog/writer.h"

namespace divi::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads the file byte for byte with no line-ending translation, so tests can compare whole file
// contents exactly.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The unnamed stream truncates, writes and closes at the end of this statement, so the text is on
// disk before the next step of the test runs.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Masks with 0777 so only permission bits remain, which compare directly with 0600 and 0700; a
// failed stat is recorded as a test failure naming the path.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sorted so that comparing with a fixed vector does not depend on directory iteration order; the
// tests use it to show that no temporary or extra file is left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp creates a uniquely named directory from the XXXXXX template; dir_ lies two levels
  // below it, so Open must create both data and data/conf itself, which the mode test checks.
  void SetUp() override {
    char tmpl[] = "/tmp/divi_config_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data/conf";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Records a failure with the store's message but returns nullptr instead of aborting, so each
  // caller must ASSERT on the pointer; the message is streamed only when the check fails, so
  // error() is read only on a failed result.
  std::unique_ptr<ConfigStore> OpenOk(const std::string& dir) {
    auto s = ConfigStore::Open(dir);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  std::unique_ptr<ConfigStore> OpenOk() { return OpenOk(dir_); }
  std::string ConfigPath() const { return dir_ + "/config.yaml"; }
  std::string PwdPath() const { return dir_ + "/pwd.yaml"; }

  std::string root_;
  std::string dir_;
};

TEST_F(ConfigTest, FirstOpenWritesDefaults) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  // Keys are written in alphabetical order; the other exact-content checks below expect the same
  // order.
  EXPECT_EQ(Read(ConfigPath()), "auto_start: open\nlog_able: false\ntoken: []\n");
  EXPECT_TRUE(fs::exists(PwdPath()));
  EXPECT_EQ(Read(PwdPath()), "");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"config.yaml", "pwd.yaml"}));
  EXPECT_EQ(store->GetLogLevel(false), kLevelError);
  EXPECT_EQ(store->GetAutoStart(), "open");
  EXPECT_TRUE(store->GetToken()->empty());
  EXPECT_EQ(store->GetSaasId(), "");
  EXPECT_EQ(store->GetClientName(), "");
  EXPECT_EQ(store->GetPrivateKey(), "");
  EXPECT_EQ(store->GetPort(), "");
  // The freshly created pwd.yaml holds no password, so no password counts as set.
  EXPECT_FALSE(store->PwExists());
}

TEST_F(ConfigTest, FilesAre0600AndNewDirectories0700WhateverTheUmask) {
  // With the umask cleared, any 0600 or 0700 seen below must come from modes the store sets
  // itself; the old umask is restored right after Open so the rest of the process is unaffected.
  mode_t old = ::umask(0);
  auto store = OpenOk();
  ::umask(old);
  ASSERT_TRUE(store);
  EXPECT_EQ(Mode(root_ + "/data"), 0700u);
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(ConfigPath()), 0600u);
  EXPECT_EQ(Mode(PwdPath()), 0600u);
  // Both setters rewrite their files, and the files written in their place must again be 0600.
  ASSERT_TRUE(store->SetPwd("x").ok());
  ASSERT_TRUE(store->SetClientName("n").ok());
  EXPECT_EQ(Mode(ConfigPath()), 0600u);
  EXPECT_EQ(Mode(PwdPath()), 0600u);
}

TEST_F(ConfigTest, ExistingWideFilesAreTightened) {
  fs::create_directories(dir_);
  Write(ConfigPath(), "client_name: a\n");
  Write(PwdPath(), "pwd: abc\n");
  ::chmod(ConfigPath().c_str(), 0666);
  ::chmod(PwdPath().c_str(), 0644);
  auto store = OpenOk();
  ASSERT_TRUE(store);
  EXPECT_EQ(Mode(ConfigPath()), 0600u);
  EXPECT_EQ(Mode(PwdPath()), 0600u);
  EXPECT_TRUE(store->PwExists());
}

TEST_F(ConfigTest, TokenListUsesLowerCaseYamlKeys) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  // The initializer order is name, area name, token, use time, matching the order of keys in the
  // expected file; the empty area name must be written quoted so that it reads back as empty text
  // and not as null.
  std::vector<TokenConfig> list = {
      {"node-1", "office", "0a1b2c3d-0000-4000-8000-000000000001", 1700000000},
      {"node 2", "", "legacy+/token==", 0},
  };
  ASSERT_TRUE(store->WriteToken(list).ok());
  EXPECT_EQ(Read(ConfigPath()),
            "auto_start: open\n"
            "log_able: false\n"
            "token:\n"
            "  - name: node-1\n"
            "    areaname: office\n"
            "    token: 0a1b2c3d-0000-4000-8000-000000000001\n"
            "    usetime: 1700000000\n"
            "  - name: node 2\n"
            "    areaname: \"\"\n"
            "    token: legacy+/token==\n"
            "    usetime: 0\n");
  // Parsing with yaml-cpp checks the key names and their order apart from the text layout.
  YAML::Node doc = YAML::LoadFile(ConfigPath());
  std::vector<std::string> keys;
  for (const auto& kv : doc["token"][0]) keys.push_back(kv.first.Scalar());
  EXPECT_THAT(keys, ElementsAre("name", "areaname", "token", "usetime"));
  EXPECT_EQ(*store->GetToken(), list);
  // And from disk after a restart.
  store.reset();
  store = OpenOk();
  EXPECT_EQ(*store->GetToken(), list);
}

TEST_F(ConfigTest, TextsThatLookLikeOtherTypesStayTexts) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  // Written bare, each of these would be read back as a different YAML type or structure (boolean,
  // number, null, mapping, sequence or comment) or would lose a space, quote or line break. Each
  // round reopens the file and must return the identical text, both as a single key and inside a
  // token entry.
  const std::string tricky[] = {"true",  "123",    "no",          "~",   "",
                                "1e3",   "0x1f",   "a: b",        "- x", "#c",
                                " lead", "中文名", "line\nbreak", "'q'", "\"dq\""};
  for (const auto& t : tricky) {
    ASSERT_TRUE(store->SetClientName(t).ok());
    ASSERT_TRUE(store->WriteToken({{t, t, t, 1}}).ok());
    auto reopened = OpenOk();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->GetClientName(), t);
    EXPECT_EQ(*reopened->GetToken(), (std::vector<TokenConfig>{{t, t, t, 1}}));
  }
}

TEST_F(ConfigTest, SettersWriteTheirKeys) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetSaasId("0a1b2c3d-0000-4000-8000-000000000001").ok());
  ASSERT_TRUE(store->SetClientName("desk").ok());
  ASSERT_TRUE(store->SetPrivateKey("5Ki6eRf6jkBQcpwqnLH06JqVM4MxMRJ53cYWKiaXwFffOBSH3EB").ok());
  ASSERT_TRUE(store->SetAutoStart("close").ok());
  ASSERT_TRUE(store->SetLogLevel(true).ok());
  EXPECT_EQ(Read(ConfigPath()),
            "auto_start: close\n"
            "client_name: desk\n"
            "log_able: true\n"
            "private_key: 5Ki6eRf6jkBQcpwqnLH06JqVM4MxMRJ53cYWKiaXwFffOBSH3EB\n"
            "saas_id: 0a1b2c3d-0000-4000-8000-000000000001\n"
            "token: []\n");
  // log_able true maps to the debug level, 1.
  EXPECT_EQ(store->GetLogLevel(false), kLevelDebug);
  store.reset();
  store = OpenOk();
  auto c = store->GetYamlConfig();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->SaasId, "0a1b2c3d-0000-4000-8000-000000000001");
  EXPECT_EQ(c->ClientName, "desk");
  EXPECT_EQ(c->PrivateKey, "5Ki6eRf6jkBQcpwqnLH06JqVM4MxMRJ53cYWKiaXwFffOBSH3EB");
  EXPECT_TRUE(c->LogLevel);
  EXPECT_TRUE(c->Token.empty());
  // auto_start reads "open" again after every start.
  EXPECT_EQ(c->AutoStart, "open");
}

TEST_F(ConfigTest, KeysAreCaseInsensitiveAndUnknownKeysSurvive) {
  fs::create_directories(dir_);
  // Mixed-case keys are matched ignoring case and rewritten in lower case, while the nested key
  // Nested and the unknown key extra are kept as they stand; port is a bare number in YAML yet
  // reads as the text "9092".
  Write(ConfigPath(), "Log_Able: true\nMETRIC: \"7\"\nport: 9092\nextra:\n  Nested: 1\n");
  auto store = OpenOk();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetLogLevel(false), kLevelDebug);
  EXPECT_EQ(store->GetString("Metric"), "7");
  EXPECT_EQ(store->GetPort(), "9092");
  EXPECT_EQ(Read(ConfigPath()),
            "auto_start: open\n"
            "extra:\n"
            "  Nested: 1\n"
            "log_able: true\n"
            "metric: \"7\"\n"
            "port: 9092\n"
            "token: []\n");
}

TEST_F(ConfigTest, GetLogLevelReadsTheSwitch) {
  struct Case {
    const char* file;
    int level;
  };
  // Only a boolean true, the integer 1 and the quoted text "true" give level 1; yes, an empty
  // value and a sequence all give 4.
  const Case cases[] = {{"log_able: true\n", 1},     {"log_able: false\n", 4}, {"log_able: 1\n", 1},
                        {"log_able: \"true\"\n", 1}, {"log_able: yes\n", 4},   {"log_able: \n", 4},
                        {"log_able: [1]\n", 4}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(ConfigPath(), c.file);
    auto store = OpenOk();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->GetLogLevel(false), c.level) << c.file;
  }
}

TEST_F(ConfigTest, GetLogLevelPrints) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  ::testing::internal::CaptureStdout();
  // The first call prints false because the defaults set log_able false; the call with print unset
  // adds nothing to stdout.
  store->GetLogLevel(true);
  ASSERT_TRUE(store->SetLogLevel(true).ok());
  store->GetLogLevel(true);
  store->GetLogLevel(false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "获取日志等级: false\n获取日志等级: true\n");
}

// Collects log entries in memory.
class Capture : public mlog::Writer {
 public:
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mu);
    text += entry;
    return Status::Ok();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

TEST_F(ConfigTest, GetMetricLogsIt) {
  fs::create_directories(dir_);
  Write(ConfigPath(), "metric: 25\n");
  auto store = OpenOk();
  ASSERT_TRUE(store);
  auto capture = std::make_shared<Capture>();
  // The application logger is pointed at the capture only around the call and is set back to
  // stdout before the assertions run.
  applog::App().SetOutput(capture);
  EXPECT_EQ(store->GetMetric(true), "25");
  applog::App().SetOutput(mlog::StdoutWriter());
  EXPECT_THAT(capture->Text(), HasSubstr(R"("level":"INFO")"));
  EXPECT_THAT(capture->Text(), HasSubstr(R"("message":"获取metric:25")"));
}

TEST_F(ConfigTest, TokenListOperations) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  // t1 appears twice on purpose, so the single-token operations must change or remove every
  // matching entry and not just the first.
  std::vector<TokenConfig> list = {{"a", "A", "t1", 10}, {"b", "B", "t2", 20}, {"c", "C", "t1", 30}};
  ASSERT_TRUE(store->WriteToken(list).ok());

  ASSERT_TRUE(store->UpdateTokenName("t1", "renamed").ok());
  EXPECT_EQ(*store->GetToken(),
            (std::vector<TokenConfig>{
                {"renamed", "A", "t1", 10}, {"b", "B", "t2", 20}, {"renamed", "C", "t1", 30}}));

  // Exact, case-sensitive matches only.
  ASSERT_TRUE(store->UpdateTokenName("T1", "x").ok());
  ASSERT_TRUE(store->UpdateTokenTime("t2", 99).ok());
  EXPECT_EQ(*store->GetToken(),
            (std::vector<TokenConfig>{
                {"renamed", "A", "t1", 10}, {"b", "B", "t2", 99}, {"renamed", "C", "t1", 30}}));

  // An existing entry keeps its use time; a new one is appended with it.
  ASSERT_TRUE(store->UpsertToken("t2", "n2", "net2", 555).ok());
  ASSERT_TRUE(store->UpsertToken("t3", "n3", "", 777).ok());
  EXPECT_EQ(*store->GetToken(), (std::vector<TokenConfig>{{"renamed", "A", "t1", 10},
                                                          {"n2", "net2", "t2", 99},
                                                          {"renamed", "C", "t1", 30},
                                                          {"n3", "", "t3", 777}}));

  // Both t1 entries go, and the two remaining keep their relative order.
  ASSERT_TRUE(store->DelToken("t1").ok());
  EXPECT_EQ(*store->GetToken(), (std::vector<TokenConfig>{{"n2", "net2", "t2", 99}, {"n3", "", "t3", 777}}));

  // Deleting a token that is not saved rewrites the list unchanged.
  std::string before = Read(ConfigPath());
  ASSERT_TRUE(store->DelToken("missing").ok());
  EXPECT_EQ(Read(ConfigPath()), before);
  EXPECT_EQ(store->GetToken()->size(), 2u);
}

TEST_F(ConfigTest, TokenListDecoding) {
  fs::create_directories(dir_);
  // Capitalized keys are accepted, the quoted "12" becomes the number 12, missing fields default
  // to empty or 0, and the bare dash, a null entry, decodes as a default TokenConfig.
  Write(ConfigPath(),
        "token:\n"
        "  - Name: n\n    AreaName: a\n    Token: t\n    UseTime: \"12\"\n"
        "  - token: u\n"
        "  -\n");
  auto store = OpenOk();
  ASSERT_TRUE(store);
  EXPECT_EQ(*store->GetToken(), (std::vector<TokenConfig>{{"n", "a", "t", 12}, {"", "", "u", 0}, {}}));
}

TEST_F(ConfigTest, UndecodableTokenListIsAnError) {
  // Each text parses as YAML, so Open succeeds, but the token list cannot be decoded: a scalar in
  // place of a list, a sequence as a name, a non-numeric use time, a number as an entry.
  const char* bad[] = {"token: abc\n", "token:\n  - name: [1]\n", "token:\n  - usetime: soon\n",
                       "token:\n  - 5\n"};
  for (const char* text : bad) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Write(ConfigPath(), text);
    auto store = OpenOk();
    ASSERT_TRUE(store);
    auto list = store->GetToken();
    ASSERT_FALSE(list.ok()) << text;
    EXPECT_THAT(list.error().message(), HasSubstr("config.yaml"));
    EXPECT_FALSE(store->GetYamlConfig().ok());
    // An update neither runs nor writes.
    std::string before = Read(ConfigPath());
    bool ran = false;
    // The change function must not run and the file must keep its bytes, because an update stops
    // when its read fails.
    EXPECT_FALSE(store->UpdateTokens([&](auto&) { ran = true; }).ok());
    EXPECT_FALSE(store->DelToken("x").ok());
    EXPECT_FALSE(ran);
    EXPECT_EQ(Read(ConfigPath()), before);
  }
}

TEST_F(ConfigTest, UnparsableConfigStopsTheStartAndStaysUntouched) {
  // No text here yields a usable top-level mapping, so Open must refuse to start.
  const char* bad[] = {"token: [unclosed\n", "a: b\n  c: d\n", "- a list\n- at the top\n", "\"open\n"};
  for (const char* text : bad) {
    // Removing the whole data directory means each round starts without pwd.yaml, so the entry
    // check proves that a failed Open created nothing.
    fs::remove_all(root_ + "/data");
    fs::create_directories(dir_);
    Write(ConfigPath(), text);
    ::chmod(ConfigPath().c_str(), 0644);
    auto store = ConfigStore::Open(dir_);
    ASSERT_FALSE(store.ok()) << text;
    EXPECT_THAT(store.error().message(), HasSubstr(ConfigPath()));
    EXPECT_EQ(Read(ConfigPath()), text);
    // A refused file is not tightened either; its mode stays 0644.
    EXPECT_EQ(Mode(ConfigPath()), 0644u);
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"config.yaml"}));
  }
}

TEST_F(ConfigTest, UnparsablePasswordFileStopsTheStartAndNothingIsWritten) {
  fs::create_directories(dir_);
  Write(ConfigPath(), "client_name: keep\n");
  Write(PwdPath(), "pwd: [\n");
  auto store = ConfigStore::Open(dir_);
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().message(), HasSubstr(PwdPath()));
  EXPECT_EQ(Read(PwdPath()), "pwd: [\n");
  // config.yaml parsed fine, yet it does not get the defaults written, because nothing is written
  // unless both files parse.
  EXPECT_EQ(Read(ConfigPath()), "client_name: keep\n");
}

TEST_F(ConfigTest, UnreadableDirectoryIsAnError) {
  fs::create_directories(root_ + "/data");
  // A regular file stands where the directory must be, so creating the directory fails and the
  // error names that path.
  Write(root_ + "/data/conf", "a file where the directory should be");
  auto store = ConfigStore::Open(dir_);
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().message(), HasSubstr(dir_));
  fs::remove(root_ + "/data/conf");
  // This time the directory exists but config.yaml is a directory, and the error names the file
  // path.
  fs::create_directories(ConfigPath());  // config.yaml is a directory
  store = ConfigStore::Open(dir_);
  ASSERT_FALSE(store.ok());
  EXPECT_THAT(store.error().message(), HasSubstr(ConfigPath()));
}

TEST_F(ConfigTest, LeftoverTemporaryFilesDoNotCorruptTheConfig) {
  {
    auto store = OpenOk();
    ASSERT_TRUE(store->SetClientName("before-crash").ok());
  }
  // A crash in the middle of a write leaves a partly written temporary file.
  Write(ConfigPath() + ".tmp-Ab12Cd", "client_name: half-writ");
  Write(PwdPath() + ".tmp-Zz9Yy8", "pw");
  auto store = OpenOk();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->GetClientName(), "before-crash");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"config.yaml", "pwd.yaml"}));
}

// Makes writes fail the way a full disk does: a file-size limit turns the
// temporary file's write into EFBIG (even for root).
class FileSizeLimit {
 public:
  // Saves the current limit and the SIGXFSZ handler, then ignores that signal so a write past the
  // limit fails with an error instead of ending the process; only the soft limit is lowered.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit r = old_;
    r.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &r);
  }
  // Restores the limit and the handler so later tests write normally.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(ConfigTest, FailedWriteKeepsTheOriginalAndTheOldValue) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SetClientName("original").ok());
  ASSERT_TRUE(store->WriteToken({{"n", "a", "t", 1}}).ok());
  std::string before = Read(ConfigPath());
  {
    // The limit sits 64 bytes above the current file, so a rewrite of similar size would fit but
    // the 4096-byte values cannot.
    FileSizeLimit limit(before.size() + 64);
    Status s = store->SetClientName(std::string(4096, 'x'));
    ASSERT_FALSE(s.ok());
    // A failed write reports an error naming the store's directory.
    EXPECT_THAT(s.error().message(), HasSubstr(dir_));
    std::vector<TokenConfig> big(100, TokenConfig{"n", "a", std::string(100, 't'), 1});
    EXPECT_FALSE(store->WriteToken(big).ok());
    EXPECT_FALSE(store->UpsertToken(std::string(4096, 'u'), "n", "a", 2).ok());
    EXPECT_FALSE(store->SetPwd(std::string(4096, 'p')).ok());
  }
  EXPECT_EQ(Read(ConfigPath()), before);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"config.yaml", "pwd.yaml"}));
  // Memory agrees with the file.
  EXPECT_EQ(store->GetClientName(), "original");
  EXPECT_EQ(*store->GetToken(), (std::vector<TokenConfig>{{"n", "a", "t", 1}}));
  // pwd was never set successfully, so the failed SetPwd must leave it empty in memory as well.
  EXPECT_FALSE(store->PwExists());
  // And the store works again once writes succeed.
  ASSERT_TRUE(store->SetClientName("later").ok());
  EXPECT_EQ(OpenOk()->GetClientName(), "later");
}

TEST_F(ConfigTest, ConcurrentTokenUpdatesLoseNothing) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  // Every write is synced to disk, so the numbers stay small.
  constexpr int kThreads = 4;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        std::string token = fmt::format("t-{}-{}", i, j);
        ASSERT_TRUE(store->UpsertToken(token, "n", "a", 1).ok());
        ASSERT_TRUE(store->UpdateTokenTime(token, 1000 + j).ok());
        // Single-key writes interleave with the list updates.
        ASSERT_TRUE(store->SetClientName(token).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto check = [&](ConfigStore& s) {
    auto list = s.GetToken();
    ASSERT_TRUE(list.ok());
    // The same checks run on the live store and on a reopened one, so memory and disk must both
    // hold all 48 entries.
    ASSERT_EQ(list->size(), size_t{kThreads * kEach});
    std::set<std::string> seen;
    for (const auto& t : *list) {
      seen.insert(t.Token);
      // The number after the last dash is j, so for example "t-3-11" gives 11 and expects a use
      // time of 1011.
      int j = std::stoi(t.Token.substr(t.Token.rfind('-') + 1));
      EXPECT_EQ(t.UseTime, 1000 + j) << t.Token;
    }
    EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  };
  check(*store);
  auto reopened = OpenOk();
  check(*reopened);
  // The last client name written wins, and the file must hold the same value as memory.
  EXPECT_EQ(reopened->GetClientName(), store->GetClientName());
}

TEST_F(ConfigTest, PasswordStore) {
  auto store = OpenOk();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->PwExists());
  ASSERT_TRUE(store->SetPwd("cipher-text==").ok());
  EXPECT_TRUE(store->PwExists());
  EXPECT_EQ(store->GetPwd(), "cipher-text==");
  EXPECT_EQ(Read(PwdPath()), "pwd: cipher-text==\n");
  EXPECT_EQ(OpenOk()->GetPwd(), "cipher-text==");
  // An empty password is stored as a quoted empty string and counts as not set.
  ASSERT_TRUE(store->SetPwd("").ok());
  EXPECT_FALSE(store->PwExists());
  EXPECT_EQ(Read(PwdPath()), "pwd: \"\"\n");

  // pwd.yaml deleted behind the client's back: recreated without a password.
  ASSERT_TRUE(store->SetPwd("again").ok());
  fs::remove(PwdPath());
  // With pwd.yaml deleted, PwExists recreates it with an empty password and mode 0600 and answers
  // false.
  EXPECT_FALSE(store->PwExists());
  EXPECT_EQ(Read(PwdPath()), "pwd: \"\"\n");
  EXPECT_EQ(Mode(PwdPath()), 0600u);
  fs::remove(PwdPath());
  // Setting a password after the file was deleted writes a new file holding it.
  ASSERT_TRUE(store->SetPwd("new").ok());
  EXPECT_EQ(Read(PwdPath()), "pwd: new\n");
}

TEST_F(ConfigTest, ProcessWideStore) {
  // Before Init nothing is read or written (ctest runs each case in a process of its own).
  if (Default() == nullptr) {
    // Before Init the list operations fail, the log level is the error level and the getters read
    // empty.
    EXPECT_FALSE(WriteToken({}).ok());
    EXPECT_FALSE(GetToken().ok());
    EXPECT_EQ(GetLogLevel(false), kLevelError);
    EXPECT_EQ(GetString("saas_id"), "");
    EXPECT_FALSE(PwExists());
  }
  ASSERT_TRUE(Init(dir_).ok());
  ASSERT_NE(Default(), nullptr);
  EXPECT_EQ(GetLogLevel(false), kLevelError);
  ASSERT_TRUE(SetLogLevel(true).ok());
  EXPECT_EQ(GetLogLevel(false), kLevelDebug);
  ASSERT_TRUE(UpsertToken("t", "n", "a", 5).ok());
  ASSERT_TRUE(UpdateTokenTime("t", 6).ok());
  ASSERT_TRUE(UpdateTokenName("t", "m").ok());
  EXPECT_EQ(*GetToken(), (std::vector<TokenConfig>{{"m", "a", "t", 6}}));
  ASSERT_TRUE(UpdateTokens([](std::vector<TokenConfig>& l) { l.push_back({"x", "", "u", 0}); }).ok());
  ASSERT_TRUE(DelToken("t").ok());
  EXPECT_EQ(GetToken()->size(), 1u);
  ASSERT_TRUE(SetSaasId("id").ok());
  ASSERT_TRUE(SetClientName("cn").ok());
  ASSERT_TRUE(SetPrivateKey("pk").ok());
  ASSERT_TRUE(SetAutoStart("close").ok());
  EXPECT_EQ(GetString("saas_id"), "id");
  EXPECT_EQ(GetString("auto_start"), "close");
  EXPECT_TRUE(GetBool("log_able"));
  EXPECT_EQ(GetYamlConfig()->ClientName, "cn");
  EXPECT_FALSE(PwExists());
  ASSERT_TRUE(SetPwd("p").ok());
  EXPECT_TRUE(PwExists());
  EXPECT_EQ(GetPwd(), "p");
  // metric was never set, so it reads as an empty text.
  EXPECT_EQ(GetMetric(), "");

  // A failing Init keeps the open store.
  Write(ConfigPath(), "{");
  Status s = Init(dir_);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr(ConfigPath()));
  EXPECT_EQ(GetString("saas_id"), "id");
}

}  // namespace
}  // namespace divi::config
