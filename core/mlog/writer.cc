/*
 * Sends log entries to the standard streams or to size-rotating files, and tidies old backups in
 * the background. A RotatingWriter shares one State per absolute path through OpenRotatingFile.
 * Each write opens the file or rotates it under the State mutex. Every open and every rotation
 * schedules a TidyJob on the single process-wide Tidier. The Tidier's thread scans the directory
 * for stamped backups, removes them by count and then by age, and gzips the plain ones left.
 * Stopping the Tidier raises an atomic flag that aborts a running pass and drops any queued ones;
 * writes keep working afterwards.
 */
#include "core/mlog/writer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "core/mlog/localtime.h"

namespace divi::mlog {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Holds a non-owned stdio stream. The mutex keeps entries from different threads from interleaving
// inside the FILE buffer.
class StreamWriter : public Writer {
 public:
  explicit StreamWriter(std::FILE* f) : f_(f) {}
  Status Write(std::string_view entry) override {
    std::lock_guard lock(mu_);
    // Every entry is flushed at once, so output captured at the descriptor level, as in the test,
    // already holds it.
    if (std::fwrite(entry.data(), 1, entry.size(), f_) != entry.size() || std::fflush(f_) != 0) {
      return Error("write to standard stream failed");
    }
    return Status::Ok();
  }
  Status Sync() override {
    std::lock_guard lock(mu_);
    return std::fflush(f_) == 0 ? Status::Ok() : Status(Error("flush of standard stream failed"));
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

// ---- Tidying backups, on one background thread for the whole process ----

struct TidyJob {
  fs::path dir;
  std::string prefix;  // "<base>-"
  std::string ext;     // ".txt", or empty
  RotateOptions opts;
};

// Both flags are set when a stamp exists both plain and as ".gz" (a compression cut short).
// Removal then deletes both files.
struct Backup {
  system_clock::time_point time;
  std::string name;  // without ".gz"
  bool plain = false;
  bool gz = false;
};

// "2025-02-19T14-03-07.123" (local time) to an instant.
std::optional<system_clock::time_point> ParseStamp(std::string_view s) {
  // 'd' marks a position that must hold a digit; every other character must match exactly. The
  // length is checked first, so a longer or shorter name fails before any digit is read.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  if (s.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < s.size(); i++) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (kShape[i] == 'd' ? !digit : s[i] != kShape[i]) return std::nullopt;
  }
  auto num = [&](size_t at, size_t len) {
    int v = 0;
    for (size_t i = at; i < at + len; i++) v = v * 10 + (s[i] - '0');
    return v;
  };
  // "2025-02-19T14-03-07.123" gives FromLocal(2025, 2, 19, 14, 3, 7), and the 123 milliseconds are
  // added afterwards. A date that FromLocal rejects makes the name count as no backup.
  auto t = FromLocal(num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2));
  if (!t) return std::nullopt;
  return *t + std::chrono::milliseconds(num(20, 3));
}

std::string FormatStamp(system_clock::time_point t) {
  const LocalTime lt = ToLocal(t);
  // Nanoseconds are truncated to milliseconds, not rounded: 123456789 ns prints ".123". This is
  // the exact shape ParseStamp accepts.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", lt.tm.tm_year + 1900, lt.tm.tm_mon + 1,
                     lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec, lt.nanos / 1'000'000);
}

system_clock::time_point Now(const RotateOptions& o) { return o.now ? o.now() : system_clock::now(); }

// Gzips src into dst; false (and no dst) on failure or when `stop` is raised.
bool Gzip(const fs::path& src, const fs::path& dst, const std::atomic<bool>& stop) {
  // If gzopen fails, ok is false and the loop never runs. The code still closes the input and
  // removes any partial dst.
  std::FILE* in = std::fopen(src.string().c_str(), "rb");
  if (!in) return false;
  gzFile out = gzopen(dst.string().c_str(), "wb");
  bool ok = out != nullptr;
  std::vector<char> buf(64 * 1024);
  while (ok) {
    if (stop.load(std::memory_order_relaxed)) {
      ok = false;
      break;
    }
    const size_t n = std::fread(buf.data(), 1, buf.size(), in);
    if (n > 0 && gzwrite(out, buf.data(), static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    // A short read means end of file or a read error. ferror tells the two apart, so the loop
    // stops on the first chunk smaller than 64 KiB.
    if (n < buf.size()) {
      ok = ok && !std::ferror(in);
      break;
    }
  }
  if (out && gzclose(out) != Z_OK) ok = false;
  std::fclose(in);
  std::error_code ec;
  // A failed or stopped compression leaves no ".gz" behind, so the plain backup survives and is
  // compressed by a later pass.
  if (!ok) fs::remove(dst, ec);
  return ok;
}

void Tidy(const TidyJob& job, const std::atomic<bool>& stop) {
  std::error_code ec;
  std::map<std::string, Backup> by_name;
  // A directory that cannot be read, or fails mid-scan, ends the scan. The pass goes on with
  // whatever was found.
  for (fs::directory_iterator it(job.dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= job.prefix.size() || name.compare(0, job.prefix.size(), job.prefix) != 0) continue;
    std::string_view rest = std::string_view(name).substr(job.prefix.size());
    bool gz = false;
    if (rest.size() > 3 && rest.substr(rest.size() - 3) == ".gz") {
      gz = true;
      rest.remove_suffix(3);
    }
    if (rest.size() < job.ext.size() || rest.substr(rest.size() - job.ext.size()) != job.ext) continue;
    const auto t = ParseStamp(rest.substr(0, rest.size() - job.ext.size()));
    if (!t) continue;
    // The key drops ".gz", so "a-X.txt" and "a-X.txt.gz" merge into one Backup and count once
    // toward max_backups.
    Backup& b = by_name[gz ? name.substr(0, name.size() - 3) : name];
    b.time = *t;
    b.name = gz ? name.substr(0, name.size() - 3) : name;
    (gz ? b.gz : b.plain) = true;
  }
  std::vector<Backup> backups;
  for (auto& [_, b] : by_name) backups.push_back(b);
  // Newest first, so the entries past index max_backups are the oldest. Equal times are ordered by
  // name so the result does not depend on directory order.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return a.time != b.time ? a.time > b.time : a.name > b.name;
  });

  auto remove = [&](const Backup& b) {
    if (b.plain) fs::remove(job.dir / b.name, ec);
    if (b.gz) fs::remove(job.dir / (b.name + ".gz"), ec);
  };
  if (job.opts.max_backups > 0 && backups.size() > static_cast<size_t>(job.opts.max_backups)) {
    for (size_t i = job.opts.max_backups; i < backups.size(); i++) remove(backups[i]);
    backups.resize(job.opts.max_backups);
  }
  if (job.opts.max_age_days > 0) {
    // With the test clock at 2025-02-19 14:03:07.123 and 5 days, the cutoff is 2025-02-14
    // 14:03:07.123. A backup stamped 14:03:07.000 that day is older and goes.
    const auto cutoff = Now(job.opts) - std::chrono::hours(24) * job.opts.max_age_days;
    std::erase_if(backups, [&](const Backup& b) {
      if (b.time >= cutoff) return false;
      remove(b);
      return true;
    });
  }
  if (job.opts.compress) {
    for (const Backup& b : backups) {
      if (!b.plain || stop.load(std::memory_order_relaxed)) continue;
      // A ".gz" beside a plain backup is a compression cut short: redone.
      if (Gzip(job.dir / b.name, job.dir / (b.name + ".gz"), stop)) fs::remove(job.dir / b.name, ec);
    }
  }
}

// Owns the one background thread. The mutex guards the queue and the busy_ and stopped_ flags.
// stop_ is atomic because Tidy reads it without the mutex.
class Tidier {
 public:
  void Schedule(TidyJob job) {
    std::lock_guard lock(mu_);
    // After Stop, jobs are dropped silently; writes still rotate but nothing is tidied.
    if (stopped_) return;
    for (TidyJob& queued : queue_) {
      // A queued job for the same file set is replaced rather than added. It then runs with the
      // newest options, which bounds the queue to one job per file set.
      if (queued.dir == job.dir && queued.prefix == job.prefix && queued.ext == job.ext) {
        queued = std::move(job);  // one pass covers both
        return;
      }
    }
    queue_.push_back(std::move(job));
    // The thread starts lazily at the first job, so a process that never opens a rotating file
    // never starts it.
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_one();
  }

  void WaitIdle() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      // Raising stop_ makes a pass already running in Tidy or Gzip return early, so the join below
      // does not wait for a whole compression.
      stop_.store(true);
      queue_.clear();
      cv_.notify_all();
    }
    // The join happens outside the lock, because Run must take mu_ to see stopped_ and exit.
    if (thread_.joinable()) thread_.join();
    idle_cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      // The predicate covers spurious wakeups and a job queued before the thread first waits.
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      TidyJob job = std::move(queue_.front());
      queue_.pop_front();
      // busy_ keeps WaitIdle from returning between the pop, which empties the queue, and the end
      // of the pass.
      busy_ = true;
      // The lock is released during the pass so writers can schedule further jobs without waiting
      // on disk work.
      lock.unlock();
      Tidy(job, stop_);
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
    busy_ = false;
    idle_cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_, idle_cv_;
  std::deque<TidyJob> queue_;
  bool busy_ = false;
  bool stopped_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Tidier& GetTidier() {
  // The object outlives every writer (never destroyed); its thread is joined
  // when static objects are destroyed at exit, so no thread runs past main.
  static auto* tidier = new Tidier;
  static struct JoinAtExit {
    ~JoinAtExit() { tidier->Stop(); }
  } join_at_exit;
  return *tidier;
}

}  // namespace

// ---- The rotating writer ----

struct RotatingWriter::State {
  fs::path path;  // absolute, normalized
  // Kept exactly as the first caller passed it, and used only in error messages and path().
  std::string path_text;
  // For "/d/socketLog.txt" the prefix is "socketLog-" and ext is ".txt". With no extension, ext is
  // empty and backups have no suffix.
  std::string prefix, ext;
  std::mutex mu;
  RotateOptions opts;
  std::FILE* file = nullptr;
  int64_t size = 0;

  void ScheduleTidy() { GetTidier().Schedule(TidyJob{path.parent_path(), prefix, ext, opts}); }

  // Moves the current file (when there is one) to a new backup name and opens a fresh one.
  Status Rotate() {
    if (file) {
      std::fclose(file);
      file = nullptr;
    }
    std::error_code ec;
    if (fs::exists(path, ec)) {
      auto t = Now(opts);
      fs::path backup;
      // Two rotations within one millisecond must not overwrite a backup.
      for (;; t += std::chrono::milliseconds(1)) {
        backup = path.parent_path() / (prefix + FormatStamp(t) + ext);
        // A stamp whose compressed copy exists is also taken. The step to the next millisecond
        // then avoids overwriting a backup that was already gzipped.
        if (!fs::exists(backup, ec) && !fs::exists(backup.string() + ".gz", ec)) break;
      }
      fs::rename(path, backup, ec);
      if (ec) return Error(fmt::format("can't rename log file: {}", ec.message()));
    }
    // "wb" truncates. After a failed rename the old file is reopened empty, but the error is
    // returned before that happens.
    file = std::fopen(path.string().c_str(), "wb");
    if (!file) return Error(fmt::format("can't open new logfile: {}", path_text));
    size = 0;
    ScheduleTidy();
    return Status::Ok();
  }

  Status Open(size_t write_len) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error(fmt::format("can't make directories for new logfile: {}", ec.message()));
    const auto existing = fs::file_size(path, ec);
    // A file_size error is taken as "no file yet". Rotate then finds no file to move and just
    // creates it.
    if (ec) return Rotate();  // no file yet
    // Example: an existing 95-byte file and an 11-byte entry with max 100 give 106, so the file is
    // rotated instead of appended to.
    if (static_cast<int64_t>(existing) + static_cast<int64_t>(write_len) > opts.max_bytes) return Rotate();
    file = std::fopen(path.string().c_str(), "ab");
    // If appending fails, Rotate tries to move the file aside and start fresh.
    if (!file) return Rotate();
    size = static_cast<int64_t>(existing);
    ScheduleTidy();
    return Status::Ok();
  }
};

Status RotatingWriter::Write(std::string_view entry) {
  State& s = *s_;
  std::lock_guard lock(s.mu);
  const auto len = static_cast<int64_t>(entry.size());
  // The comparison is strict, so an entry of exactly max_bytes fits into an empty file.
  if (len > s.opts.max_bytes) {
    return Error(fmt::format("write length {} exceeds maximum file size {}", len, s.opts.max_bytes));
  }
  if (!s.file) {
    if (Status st = s.Open(entry.size()); !st.ok()) return st;
  } else if (s.size + len > s.opts.max_bytes) {
    if (Status st = s.Rotate(); !st.ok()) return st;
  }
  const size_t n = std::fwrite(entry.data(), 1, entry.size(), s.file);
  // Bytes from a partial write are still counted, so later rotation decisions follow what actually
  // reached the file.
  s.size += static_cast<int64_t>(n);
  if (n != entry.size() || std::fflush(s.file) != 0)
    return Error(fmt::format("write to {} failed", s.path_text));
  return Status::Ok();
}

Status RotatingWriter::Sync() {
  std::lock_guard lock(s_->mu);
  if (s_->file && std::fflush(s_->file) != 0) return Error(fmt::format("flush of {} failed", s_->path_text));
  return Status::Ok();
}

const std::string& RotatingWriter::path() const { return s_->path_text; }

RotateOptions RotatingWriter::options() const {
  std::lock_guard lock(s_->mu);
  return s_->opts;
}

std::shared_ptr<RotatingWriter> OpenRotatingFile(const std::string& path, const RotateOptions& options) {
  static auto* mu = new std::mutex;
  static auto* writers = new std::map<std::string, std::shared_ptr<RotatingWriter>>;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  // If the absolute path cannot be made, the path as given is normalized and used as the key
  // instead.
  if (ec) abs = path;
  abs = abs.lexically_normal();
  std::lock_guard lock(*mu);
  // operator[] inserts an empty slot on a first call, which is filled below while the registry
  // lock is still held.
  auto& w = (*writers)[abs.string()];
  if (w) {
    // Options are replaced under the writer's own lock, because Write and Rotate read them under
    // it.
    std::lock_guard wlock(w->s_->mu);
    w->s_->opts = options;
    return w;
  }
  auto s = std::make_shared<RotatingWriter::State>();
  s->path = abs;
  s->path_text = path;
  s->prefix = abs.stem().string() + "-";
  s->ext = abs.extension().string();
  s->opts = options;
  w = std::make_shared<RotatingWriter>(std::move(s));
  return w;
}

std::shared_ptr<Writer> StdoutWriter() {
  // Deliberately leaked, so the shared writer stays valid for loggers still running during static
  // destruction.
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<StreamWriter>(stdout));
  return *w;
}

std::shared_ptr<Writer> StderrWriter() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<StreamWriter>(stderr));
  return *w;
}

void WaitForBackgroundWork() { GetTidier().WaitIdle(); }

void StopBackgroundWork() { GetTidier().Stop(); }

}  // namespace divi::mlog
