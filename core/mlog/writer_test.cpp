/*
 * Tests the writers against real files in a fresh temporary directory per test. Local time is
 * fixed to UTC+8 and a test clock stands at the sample time plus an adjustable offset. Backup
 * names can therefore be predicted to the millisecond. Each test waits for the background tidy
 * before checking the directory, because removal and gzip run on another thread. One test hammers
 * a single path from eight threads. Another checks that stopping the background step in a child
 * process still lets writes succeed and the process exit cleanly.
 */
#include "core/mlog/writer.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "core/mlog/testing.h"

namespace divi::mlog {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using ::testing::UnorderedElementsAre;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.string().c_str(), "rb");
  // The sentinel is returned instead of throwing, so a missing archive shows up as a readable
  // mismatch in EXPECT_EQ.
  if (!f) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof(buf))) > 0) out.append(buf, n);
  gzclose(f);
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the zone fixed, FormatStamp of SampleTime() yields "2025-02-19T14-03-07.123" on any
    // machine.
    testing::UseUtcPlus8();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name and process id keep the directories of tests, and of the death test's child,
    // apart. Writers are kept per absolute path for the whole process, so distinct paths also mean
    // distinct writers.
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("rot_") + info->name() + "_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // The wait comes before the directory is removed, so a pending tidy does not scan or gzip
    // while it is being deleted.
    WaitForBackgroundWork();
    fs::remove_all(dir_);
  }

  // A clock standing at the sample time plus offset_ms_.
  RotateOptions Options(int64_t max_bytes, int backups, int age_days, bool compress = true) {
    RotateOptions o;
    o.max_bytes = max_bytes;
    o.max_backups = backups;
    o.max_age_days = age_days;
    o.compress = compress;
    // offset_ms_ is atomic because the clock is read both on the writing thread and on the
    // tidier's thread in Tidy.
    o.now = [this] { return testing::SampleTime() + std::chrono::milliseconds(offset_ms_.load()); };
    return o;
  }

  fs::path dir_;
  std::atomic<int64_t> offset_ms_{0};
};

TEST_F(RotatingWriterTest, RotatesToATimeStampedBackupAndCompressesIt) {
  auto w = OpenRotatingFile((dir_ / "logs" / "socketLog.txt").string(), Options(100, 20, 5));
  const std::string line(39, 'a');
  ASSERT_TRUE(w->Write(line + "\n").ok());  // the directory is made at the first write
  ASSERT_TRUE(w->Write(line + "\n").ok());
  ASSERT_TRUE(w->Write("third\n").ok());    // 86 bytes: still fits
  // 40 + 40 + 6 = 86 fits in 100; adding 40 more would give 126, so the first three lines become
  // the backup.
  ASSERT_TRUE(w->Write(line + "\n").ok());  // 126 would pass 100: rotate first
  WaitForBackgroundWork();
  const fs::path logs = dir_ / "logs";
  EXPECT_THAT(Names(logs), UnorderedElementsAre("socketLog.txt", "socketLog-2025-02-19T14-03-07.123.txt.gz"));
  // The backup is gzipped because compression is on and it is the only, newest backup.
  EXPECT_EQ(Gunzip(logs / "socketLog-2025-02-19T14-03-07.123.txt.gz"), line + "\n" + line + "\nthird\n");
  EXPECT_EQ(ReadFile(logs / "socketLog.txt"), line + "\n");
}

TEST_F(RotatingWriterTest, WithoutCompressionBackupsStayPlain) {
  auto w = OpenRotatingFile((dir_ / "p2pCore.log").string(), Options(10, 10, 10, false));
  ASSERT_TRUE(w->Write("123456789\n").ok());
  // The write below rotates (10 + 10 > 10), so its stamp moves from .123 to .124.
  offset_ms_ = 1;
  ASSERT_TRUE(w->Write("abcdefghi\n").ok());
  WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("p2pCore.log", "p2pCore-2025-02-19T14-03-07.124.log"));
  EXPECT_EQ(ReadFile(dir_ / "p2pCore-2025-02-19T14-03-07.124.log"), "123456789\n");
}

TEST_F(RotatingWriterTest, AppendsToAnExistingFile) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "a.txt") << "old\n";
  auto w = OpenRotatingFile((dir_ / "a.txt").string(), Options(100, 1, 1));
  ASSERT_TRUE(w->Write("new\n").ok());
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "old\nnew\n");
}

TEST_F(RotatingWriterTest, AnExistingFileTooFullIsRotatedAtOpen) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "a.txt") << std::string(95, 'x');
  auto w = OpenRotatingFile((dir_ / "a.txt").string(), Options(100, 1, 1, false));
  // 95 + 11 = 106 > 100 at open time, so the old content is moved aside before any append.
  ASSERT_TRUE(w->Write("0123456789\n").ok());
  WaitForBackgroundWork();
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "0123456789\n");
  EXPECT_EQ(ReadFile(dir_ / "a-2025-02-19T14-03-07.123.txt"), std::string(95, 'x'));
}

TEST_F(RotatingWriterTest, RefusesAnEntryLargerThanTheMaximum) {
  auto w = OpenRotatingFile((dir_ / "a.txt").string(), Options(10, 1, 1));
  const Status st = w->Write("0123456789A");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "write length 11 exceeds maximum file size 10");
  ASSERT_TRUE(w->Write("0123456789").ok());  // exactly the maximum fits
  EXPECT_EQ(ReadFile(dir_ / "a.txt"), "0123456789");
}

TEST_F(RotatingWriterTest, KeepsTheNewestBackupsOnly) {
  auto w = OpenRotatingFile((dir_ / "saasLog.log").string(), Options(10, 3, 10));
  for (int i = 0; i < 8; i++) {
    // Rotation k happens while writing line k, at offset k seconds. The seven rotations are
    // stamped 14-03-08 through 14-03-14, and max 3 keeps the last three.
    offset_ms_ = i * 1000;
    ASSERT_TRUE(w->Write(fmt::format("line {:03}\n", i)).ok());  // 9 bytes: every later write rotates
  }
  WaitForBackgroundWork();
  // Line i was moved away at the rotation before line i+1, stamped with its time.
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("saasLog.log", "saasLog-2025-02-19T14-03-12.123.log.gz",
                                                "saasLog-2025-02-19T14-03-13.123.log.gz",
                                                "saasLog-2025-02-19T14-03-14.123.log.gz"));
  EXPECT_EQ(Gunzip(dir_ / "saasLog-2025-02-19T14-03-14.123.log.gz"), "line 006\n");
  EXPECT_EQ(ReadFile(dir_ / "saasLog.log"), "line 007\n");
}

TEST_F(RotatingWriterTest, OldBackupsGoRegardlessOfCount) {
  fs::create_directories(dir_);
  for (const char* name : {"socketLog-2025-02-09T14-03-07.000.txt.gz",  // 10 days old
                           "socketLog-2025-02-14T14-03-07.000.txt",     // just over 5 days
                           "socketLog-2025-02-18T10-00-00.000.txt",     // 1 day
                           "other-2025-01-01T00-00-00.000.txt",         // another file's backup
                           "socketLog.txt.bak", "socketLog-notatime.txt"}) {
    std::ofstream(dir_ / name) << name;
  }
  // The cutoff is 2025-02-14 14:03:07.123, so the "just over 5 days" file is 123 ms too old. Only
  // three files parse as this file's backups, well under the count of 20.
  auto w = OpenRotatingFile((dir_ / "socketLog.txt").string(), Options(1000, 20, 5));
  ASSERT_TRUE(w->Write("x\n").ok());  // opening tidies the backups
  WaitForBackgroundWork();
  // The survivor is compressed; its content is its own name, as written above.
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("socketLog.txt", "socketLog-2025-02-18T10-00-00.000.txt.gz",
                                                "other-2025-01-01T00-00-00.000.txt", "socketLog.txt.bak",
                                                "socketLog-notatime.txt"));
  EXPECT_EQ(Gunzip(dir_ / "socketLog-2025-02-18T10-00-00.000.txt.gz"),
            "socketLog-2025-02-18T10-00-00.000.txt");
}

TEST_F(RotatingWriterTest, ABackupAndItsCompressedCopyCountOnce) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "a-2025-02-17T00-00-00.000.txt.gz") << "oldest";
  std::ofstream(dir_ / "a-2025-02-18T00-00-00.000.txt") << "middle";
  std::ofstream(dir_ / "a-2025-02-18T00-00-00.000.txt.gz") << "a compression cut short";
  std::ofstream(dir_ / "a-2025-02-19T00-00-00.000.txt.gz") << "newest";
  // Four files hold three stamps, and max 2 removes the oldest. The plain "middle" is gzipped over
  // the truncated archive, and an age of 0 removes nothing by age.
  auto w = OpenRotatingFile((dir_ / "a.txt").string(), Options(1000, 2, 0));
  ASSERT_TRUE(w->Write("x\n").ok());
  WaitForBackgroundWork();
  EXPECT_THAT(Names(dir_), UnorderedElementsAre("a.txt", "a-2025-02-18T00-00-00.000.txt.gz",
                                                "a-2025-02-19T00-00-00.000.txt.gz"));
  EXPECT_EQ(Gunzip(dir_ / "a-2025-02-18T00-00-00.000.txt.gz"), "middle");
}

TEST_F(RotatingWriterTest, OneWriterPerPath) {
  fs::create_directories(dir_ / "sub");
  const auto a = OpenRotatingFile((dir_ / "x.log").string(), Options(1000, 1, 1));
  // Normalizing drops "sub/.." and ".", and the relative path is made absolute against the working
  // directory. All three therefore share one key.
  const auto b = OpenRotatingFile((dir_ / "sub" / ".." / "." / "x.log").string(), Options(500, 2, 2));
  const auto c = OpenRotatingFile(fs::relative(dir_ / "x.log").string(), Options(500, 2, 2));
  const auto other = OpenRotatingFile((dir_ / "y.log").string(), Options(1000, 1, 1));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, other);
  EXPECT_EQ(a->options().max_bytes, 500);  // the later settings apply
}

TEST_F(RotatingWriterTest, ConcurrentWritersNeverInterleaveOrLoseEntries) {
  constexpr int kThreads = 8, kPerThread = 1500;
  RotateOptions o;
  // No backup limit and no age limit, so every rotated file stays for counting.
  o.max_bytes = 16 * 1024;
  o.compress = false;  // every entry stays readable as it is
  const std::string path = (dir_ / "c.log").string();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      const auto w = OpenRotatingFile(path, o);  // every thread asks for the writer itself
      for (int i = 0; i < kPerThread; i++) {
        // Entries run from about 10 bytes to about 160, so the roughly 12000 entries make far more
        // than 16 KiB and force many rotations.
        const std::string entry = fmt::format("t{} i{} {}|\n", t, i, std::string((i * 7 + t) % 150, 'p'));
        if (!w->Write(entry).ok()) failures++;
      }
    });
  }
  for (auto& th : threads) th.join();
  WaitForBackgroundWork();
  EXPECT_EQ(failures.load(), 0);
  const std::regex shape(R"(t(\d+) i(\d+) p*\|)");
  std::map<std::pair<int, int>, int> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir_)) {
    files++;
    const std::string text = ReadFile(e.path());
    // No file passes the limit, and each ends in a newline, so no entry was split across files.
    EXPECT_LE(text.size(), static_cast<size_t>(o.max_bytes));
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      const int t = std::stoi(m[1]), i = std::stoi(m[2]);
      EXPECT_EQ(line.size(), fmt::format("t{} i{} |", t, i).size() + (i * 7 + t) % 150) << line;
      seen[{t, i}]++;
    }
  }
  // More than ten files shows that rotation actually happened many times under contention.
  EXPECT_GT(files, 10);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const auto& [key, n] : seen) EXPECT_EQ(n, 1);
}

TEST_F(RotatingWriterTest, StoppingJoinsTheBackgroundStep) {
  // The "threadsafe" style re-executes the test binary for the child. This avoids forking a
  // process that already has the tidier thread running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = (dir_ / "s.log").string();
  // Writing about 20 KB into 4 KiB files rotates several times, so work is queued when Stop runs.
  // At std::exit, the JoinAtExit destructor calls Stop again, which returns at once.
  EXPECT_EXIT(
      {
        auto w = OpenRotatingFile(path, Options(4096, 5, 5));
        for (int i = 0; i < 200; i++) (void)w->Write(std::string(100, 'z') + "\n");
        StopBackgroundWork();
        WaitForBackgroundWork();                        // returns at once after a stop
        const bool ok = w->Write("after stop\n").ok();  // writing goes on; only the tidy-up is off
        std::exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StreamWriterTest, StandardStreamsAreSharedWriters) {
  EXPECT_EQ(StdoutWriter(), StdoutWriter());
  EXPECT_NE(StdoutWriter(), StderrWriter());
  ::testing::internal::CaptureStdout();
  // The writer flushes every entry, so the text is already at the descriptor when capture ends.
  ASSERT_TRUE(StdoutWriter()->Write("to stdout\n").ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to stdout\n");
}

}  // namespace
}  // namespace divi::mlog
