// Linked into a test build of ketctl only (ketctl_freecheck): every block
// the program frees through operator delete or OpenSSL's allocator is
// searched, before it goes back, for the secrets named one per line in
// KETCTL_FREED_SECRETS; each hit is written to the file KETCTL_FREED_REPORT
// with the freeing call's stack. The file starts with "watch ADDR SIZE",
// where the hook keeps its copies of the secrets, and ends, at exit, with
// "checked N", the number of blocks searched, so a reader can tell the
// hook ran.
//
// Nothing here allocates once set up: the hook runs inside free.
#if __has_include(<execinfo.h>)
#include <execinfo.h>
#define KETCTL_HAVE_BACKTRACE 1
#endif
#include <fcntl.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr int kMaxSecrets = 8;
constexpr std::size_t kMaxSecretLen = 256;

struct Watch {
  char secrets[kMaxSecrets][kMaxSecretLen];
  std::size_t lens[kMaxSecrets];
  int count;
  int fd;
  std::atomic<unsigned long> checked;
  std::atomic<unsigned long> found;
};

Watch g_watch{{}, {}, 0, -1, {0}, {0}};

void WriteText(const char* s, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(g_watch.fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void Inspect(void* p) {
  if (p == nullptr || g_watch.fd < 0) return;
  const std::size_t n = ::malloc_usable_size(p);
  g_watch.checked.fetch_add(1, std::memory_order_relaxed);
  for (int i = 0; i < g_watch.count; ++i) {
    if (::memmem(p, n, g_watch.secrets[i], g_watch.lens[i]) == nullptr) continue;
    g_watch.found.fetch_add(1, std::memory_order_relaxed);
    char line[96];
    const int len = std::snprintf(line, sizeof line, "freed block of %zu bytes holds secret %d\n", n, i);
    WriteText(line, static_cast<std::size_t>(len));
#ifdef KETCTL_HAVE_BACKTRACE  // glibc's; musl has none: the report then names no caller
    void* frames[24];
    const int depth = ::backtrace(frames, 24);
    ::backtrace_symbols_fd(frames, depth, g_watch.fd);
#endif
  }
}

void* CryptoAlloc(std::size_t n, const char*, int) { return std::malloc(n); }
void CryptoFree(void* p, const char*, int) {
  Inspect(p);
  std::free(p);
}
void* CryptoRealloc(void* p, std::size_t n, const char*, int) {
  // A block that moves is searched as it is left behind.
  if (p == nullptr) return std::malloc(n);
  void* q = std::malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, std::min(n, ::malloc_usable_size(p)));
  CryptoFree(p, nullptr, 0);
  return q;
}

__attribute__((constructor(101))) void SetUp() {
  const char* secrets = std::getenv("KETCTL_FREED_SECRETS");
  const char* report = std::getenv("KETCTL_FREED_REPORT");
  if (secrets == nullptr || report == nullptr) return;
  for (const char* at = secrets; *at != '\0' && g_watch.count < kMaxSecrets;) {
    const char* end = std::strchr(at, '\n');
    const std::size_t len = end != nullptr ? static_cast<std::size_t>(end - at) : std::strlen(at);
    if (len > 0 && len < kMaxSecretLen) {
      std::memcpy(g_watch.secrets[g_watch.count], at, len);
      g_watch.lens[g_watch.count++] = len;
    }
    if (end == nullptr) break;
    at = end + 1;
  }
  // Before any of OpenSSL's own allocations.
  (void)CRYPTO_set_mem_functions(CryptoAlloc, CryptoRealloc, CryptoFree);
  // backtrace loads its unwinder on first use, which allocates: not in a free.
#ifdef KETCTL_HAVE_BACKTRACE
  void* frames[2];
  (void)::backtrace(frames, 2);
#endif
  g_watch.fd = ::open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // Where the hook's own copies are, for a test that searches the live heap.
  char line[64];
  const int len = std::snprintf(line, sizeof line, "watch %p %zu\n", static_cast<void*>(g_watch.secrets),
                                sizeof g_watch.secrets);
  if (g_watch.fd >= 0) WriteText(line, static_cast<std::size_t>(len));
}

__attribute__((destructor)) void TearDown() {
  if (g_watch.fd < 0) return;
  char line[64];
  const int len = std::snprintf(line, sizeof line, "checked %lu\n", g_watch.checked.load());
  WriteText(line, static_cast<std::size_t>(len));
}

}  // namespace

// Every form, so that new and delete stay pairs of one allocator (the
// sanitizers' malloc and free in their builds). Kept out of line: inlined,
// g++ pairs the malloc of one with the free of the other and warns of a
// mismatch (-Wmismatched-new-delete).
[[gnu::noinline]] void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new(std::size_t n, std::align_val_t a) {
  const auto align = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
[[gnu::noinline]] void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
