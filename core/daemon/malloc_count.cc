// A counting allocator for benchmarks, loaded with LD_PRELOAD: every malloc,
// calloc, realloc and aligned allocation of a process whose program name is
// DIVI_MALLOC_COUNT_PROG adds one to a 64-bit counter kept in the file
// DIVI_MALLOC_COUNT_DIR/<pid> (shared memory, so it can be read at any time
// while the process runs, e.g. with `od -An -tu8`). Other processes that
// inherit the variables are left alone. The allocation itself goes to glibc.
// With DIVI_MALLOC_TRACE_EVERY=N, while the byte at offset 8 of the counter
// file is not zero, every Nth counted allocation also writes its call stack
// (backtrace_symbols_fd) to DIVI_MALLOC_COUNT_DIR/<pid>.trace.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
extern char* program_invocation_short_name;
}

namespace {

uint64_t* counter = nullptr;  // [0] the count, [1] tracing switched on
uint64_t trace_every = 0;
int trace_fd = -1;
bool tracing = false;  // one stack at a time; allocations made meanwhile are not traced

void Trace() {
  if (__atomic_exchange_n(&tracing, true, __ATOMIC_ACQUIRE)) return;
  void* frames[24];
  int n = backtrace(frames, 24);
  backtrace_symbols_fd(frames, n, trace_fd);
  (void)!write(trace_fd, "--\n", 3);
  __atomic_store_n(&tracing, false, __ATOMIC_RELEASE);
}

inline void Count() {
  if (counter == nullptr) return;
  uint64_t n = __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED);
  if (trace_every != 0 && n % trace_every == 0 && __atomic_load_n(&counter[1], __ATOMIC_RELAXED) != 0)
    Trace();
}

__attribute__((constructor)) void Setup() {
  const char* prog = getenv("DIVI_MALLOC_COUNT_PROG");
  const char* dir = getenv("DIVI_MALLOC_COUNT_DIR");
  if (prog == nullptr || dir == nullptr || strcmp(prog, program_invocation_short_name) != 0) return;
  char path[4096];
  snprintf(path, sizeof path, "%s/%d", dir, static_cast<int>(getpid()));
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  void* m = MAP_FAILED;
  if (ftruncate(fd, 2 * sizeof(uint64_t)) == 0)
    m = mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (m == MAP_FAILED) return;
  if (const char* every = getenv("DIVI_MALLOC_TRACE_EVERY")) {
    snprintf(path, sizeof path, "%s/%d.trace", dir, static_cast<int>(getpid()));
    trace_fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (trace_fd >= 0) trace_every = strtoull(every, nullptr, 10);
  }
  counter = static_cast<uint64_t*>(m);
}

}  // namespace

extern "C" {

void* malloc(size_t n) {
  Count();
  return __libc_malloc(n);
}

void* calloc(size_t n, size_t size) {
  Count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, size_t n) {
  Count();
  return __libc_realloc(p, n);
}

void* memalign(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}

void* aligned_alloc(size_t align, size_t n) {
  Count();
  return __libc_memalign(align, n);
}

int posix_memalign(void** out, size_t align, size_t n) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

}  // extern "C"
