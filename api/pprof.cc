// Diagnostics of the running process under "/debug/pprof/": memory and
// thread figures from /proc and the allocator, the command line, a listing
// of every thread with its state and kernel stack, CPU time over a window,
// and symbol lookup of code addresses.
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/internal.h"

namespace divi::api {
namespace {

// Streams the buffer to the end because /proc files report a size of zero; an unopenable file
// yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A listing error goes into ec instead of throwing and leaves the list short or empty. Sorting by
// length first puts decimal ids in numeric order, so "99" precedes "100".
std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.push_back(e.path().filename().string());
  }
  std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  return ids;
}

// Drops the trailing newline of /proc values such as comm and wchan so they fit on one line.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The lines of /proc/self/status that describe memory and threads.
std::string StatusFigures() {
  std::istringstream in(ReadFile("/proc/self/status"));
  std::string out, line;
  while (std::getline(in, line)) {
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads") ||
        line.starts_with("voluntary_ctxt") || line.starts_with("nonvoluntary_ctxt")) {
      out += line + "\n";
    }
  }
  return out;
}

std::string HeapReport() {
  // arena is heap taken from the system, hblks and hblkhd the count and size of mmap'd blocks,
  // uordblks bytes in use, fordblks free bytes, keepcost the releasable top, ordblks free chunks.
  struct mallinfo2 mi = mallinfo2();
  std::string out = "# heap profile of this process\n";
  out += fmt::format(
      "arena: {}\nmmap_regions: {}\nmmap_bytes: {}\nin_use_bytes: {}\nfree_bytes: {}\n"
      "releasable_top_bytes: {}\nfree_chunks: {}\n",
      mi.arena, mi.hblks, mi.hblkhd, mi.uordblks, mi.fordblks, mi.keepcost, mi.ordblks);
  out += "\n# /proc/self/status\n" + StatusFigures();
  // buf and len are final only after fclose, and the buffer is released with free; if the stream
  // cannot open, the section is left out.
  char* buf = nullptr;
  size_t len = 0;
  if (FILE* f = open_memstream(&buf, &len)) {
    malloc_info(0, f);
    std::fclose(f);
    out += "\n# malloc_info\n" + std::string(buf, len);
    free(buf);
  }
  return out;
}

std::string ThreadReport(bool stacks) {
  auto ids = ThreadIds();
  std::string out = fmt::format("threads: {}\n", ids.size());
  for (const auto& tid : ids) {
    std::string base = "/proc/self/task/" + tid;
    std::string stat = ReadFile(base + "/stat");
    // The state is the first field after the name in parentheses.
    std::string state;
    // The last ')' is taken because a thread name may hold ')' or blanks; in "12 (a) b) S 1" the
    // state 'S' sits two past it, and a short read leaves state empty.
    if (auto close = stat.rfind(')'); close != std::string::npos && close + 2 < stat.size()) {
      state = stat.substr(close + 2, 1);
    }
    out += fmt::format("\nthread {} [{}] state {} wchan {}\n", tid, Trim(ReadFile(base + "/comm")), state,
                       Trim(ReadFile(base + "/wchan")));
    if (stacks) {
      std::string kstack = ReadFile(base + "/stack");
      if (!kstack.empty()) out += kstack;
    }
  }
  if (stacks) {
    // The user-space stack of the thread answering this request, up to 64 frames;
    // backtrace_symbols returns one block freed by a single free, and a null result prints "?" per
    // frame.
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    out += fmt::format("\nstack of the answering thread {}:\n", gettid());
    for (int i = 0; i < n; i++) out += fmt::format("  {}\n", names != nullptr ? names[i] : "?");
    free(names);
  }
  return out;
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed apart: 1.5 s user and 0.7 s system give 1 + 1,200,000/1e6
  // = 2.2.
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU used over a window of "seconds" (1 by default, 30 at most).
std::string CpuProfile(const httplib::Request& req) {
  int secs = 1;
  if (req.has_param("seconds")) {
    try {
      // Non-numeric text falls back to 1 and stoi takes leading digits, so "5s" means 5; clamp
      // then turns 120 into 30 and 0 into 1.
      secs = std::stoi(req.get_param_value("seconds"));
    } catch (...) {
      secs = 1;
    }
  }
  secs = std::clamp(secs, 1, 30);
  double before = CpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  // The answering thread sleeps through the whole window.
  std::this_thread::sleep_for(std::chrono::seconds(secs));
  double used = CpuSeconds() - before;
  // Measured wall time is the divisor since the sleep can run over; all threads count, so 1.8 CPU
  // seconds over 1.0 s reads 180.00.
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return fmt::format("window_seconds: {:.3f}\ncpu_seconds: {:.6f}\ncpu_percent: {:.2f}\n", wall, used,
                     100.0 * used / wall);
}

std::string SchedReport() {
  std::string out = "# per-thread run time (ns), wait time (ns), time slices\n";
  for (const auto& tid : ThreadIds()) {
    out += fmt::format("{} [{}] {}\n", tid, Trim(ReadFile("/proc/self/task/" + tid + "/comm")),
                       Trim(ReadFile("/proc/self/task/" + tid + "/schedstat")));
  }
  return out;
}

// Looks up each "0x..." address (separated by '+' or blanks) in the loaded
// objects' symbol tables.
std::string Symbols(const std::string& text) {
  std::string out;
  std::string item;
  std::istringstream in(text);
  // Base 16 accepts an optional "0x"; empty, non-hex or overflowing items are skipped silently.
  auto lookup = [&](const std::string& a) {
    if (a.empty()) return;
    uintptr_t addr = 0;
    try {
      addr = static_cast<uintptr_t>(std::stoull(a, nullptr, 16));
    } catch (...) {
      return;
    }
    Dl_info info{};
    // Only addresses dladdr maps to a named symbol produce a line, so the answer can be shorter
    // than the request.
    if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
      out += fmt::format("{:#x} {}\n", addr, info.dli_sname);
    }
  };
  // "0x10+0x20" yields two lookups; repeated separators give empty items that lookup ignores.
  for (char c : text) {
    if (c == '+' || c == ' ' || c == '\n' || c == '\t') {
      lookup(item);
      item.clear();
    } else {
      item.push_back(c);
    }
  }
  lookup(item);
  return out;
}

void Text(httplib::Response& res, const std::string& body) {
  res.set_content(body, "text/plain; charset=utf-8");
}

}  // namespace

void RegisterPprof(httplib::Server& svr) {
  // The relative links resolve under "/debug/pprof/" because this path ends in a slash.
  svr.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    std::string body = "<html><head><title>/debug/pprof/</title></head><body>\n<p>Profiles:</p><ul>\n";
    for (const char* name : {"allocs", "block", "cmdline", "goroutine", "heap", "mutex", "profile",
                             "threadcreate", "trace", "symbol"}) {
      body += fmt::format("<li><a href=\"{0}\">{0}</a></li>\n", name);
    }
    body += "</ul></body></html>\n";
    res.set_content(body, "text/html; charset=utf-8");
  });
  // Names share reports: heap and allocs the heap report, block and trace the scheduler figures,
  // threadcreate the thread list without stacks, goroutine with them.
  svr.Get("/debug/pprof/heap",
          [](const httplib::Request&, httplib::Response& res) { Text(res, HeapReport()); });
  svr.Get("/debug/pprof/allocs",
          [](const httplib::Request&, httplib::Response& res) { Text(res, HeapReport()); });
  svr.Get("/debug/pprof/block",
          [](const httplib::Request&, httplib::Response& res) { Text(res, SchedReport()); });
  svr.Get("/debug/pprof/mutex", [](const httplib::Request&, httplib::Response& res) {
    Text(res, "# context switches (voluntary ones are mostly waits on locks and I/O)\n" + StatusFigures());
  });
  svr.Get("/debug/pprof/threadcreate",
          [](const httplib::Request&, httplib::Response& res) { Text(res, ThreadReport(false)); });
  svr.Get("/debug/pprof/goroutine",
          [](const httplib::Request&, httplib::Response& res) { Text(res, ThreadReport(true)); });
  svr.Get("/debug/pprof/cmdline", [](const httplib::Request&, httplib::Response& res) {
    std::string cmd = ReadFile("/proc/self/cmdline");
    // Arguments are NUL-separated; only the final NUL is removed, so inner ones stay in the body.
    if (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    Text(res, cmd);
  });
  svr.Get("/debug/pprof/profile",
          [](const httplib::Request& req, httplib::Response& res) { Text(res, CpuProfile(req)); });
  svr.Get("/debug/pprof/trace",
          [](const httplib::Request&, httplib::Response& res) { Text(res, SchedReport()); });
  // The lookups themselves go through the POST below, with the addresses in the body.
  svr.Get("/debug/pprof/symbol",
          [](const httplib::Request&, httplib::Response& res) { Text(res, "num_symbols: 1\n"); });
  svr.Post("/debug/pprof/symbol",
           [](const httplib::Request& req, httplib::Response& res) { Text(res, Symbols(req.body)); });
}

}  // namespace divi::api
