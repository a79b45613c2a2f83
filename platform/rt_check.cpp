// The counts of rt_check.h: the heap and lock entry points of the C library are
// interposed here (this library comes before it in every program's lookup
// order) and forwarded to the C library's own.
#include "platform/rt_check.h"

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "platform/internal/iomgr.h"
#include "platform/internal/object.h"
#include "platform/internal/ring_wait.h"
#include "platform/internal/rt_count.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
// The C library's own entry points under their second names (bound by version,
// so that they never resolve to the interposers below).
int xq_libc_mutex_lock(pthread_mutex_t* m);
int xq_libc_mutex_trylock(pthread_mutex_t* m);
int xq_libc_rwlock_rdlock(pthread_rwlock_t* l);
int xq_libc_rwlock_wrlock(pthread_rwlock_t* l);
int xq_libc_rwlock_tryrdlock(pthread_rwlock_t* l);
int xq_libc_rwlock_trywrlock(pthread_rwlock_t* l);
}
__asm__(".symver xq_libc_mutex_lock, __pthread_mutex_lock@GLIBC_2.2.5");
__asm__(".symver xq_libc_mutex_trylock, __pthread_mutex_trylock@GLIBC_2.2.5");
__asm__(".symver xq_libc_rwlock_rdlock, __pthread_rwlock_rdlock@GLIBC_2.2.5");
__asm__(".symver xq_libc_rwlock_wrlock, __pthread_rwlock_wrlock@GLIBC_2.2.5");
__asm__(".symver xq_libc_rwlock_tryrdlock, __pthread_rwlock_tryrdlock@GLIBC_2.2.5");
__asm__(".symver xq_libc_rwlock_trywrlock, __pthread_rwlock_trywrlock@GLIBC_2.2.5");

namespace xq::k {

// Initial-exec: reached from malloc, so it must never allocate itself.
__thread rt::Counts t_counts __attribute__((tls_model("initial-exec")));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer must see every lock; nothing is counted.
int counted_cs_lock(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int counted_cs_trylock(pthread_mutex_t* m) { return pthread_mutex_trylock(m); }
#else
int counted_cs_lock(pthread_mutex_t* m) {
  ++t_counts.critical_sections;
  return xq_libc_mutex_lock(m);
}

int counted_cs_trylock(pthread_mutex_t* m) {
  ++t_counts.critical_sections;
  return xq_libc_mutex_trylock(m);
}
#endif

}  // namespace xq::k

// A sanitizer puts its own heap and locks in front; ours would only be in its way.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define XQ_INTERPOSE extern "C" __attribute__((visibility("default")))

XQ_INTERPOSE void* malloc(size_t size) noexcept {
  ++xq::k::t_counts.heap;
  return __libc_malloc(size);
}
XQ_INTERPOSE void* calloc(size_t count, size_t size) noexcept {
  ++xq::k::t_counts.heap;
  return __libc_calloc(count, size);
}
XQ_INTERPOSE void* realloc(void* p, size_t size) noexcept {
  ++xq::k::t_counts.heap;
  return __libc_realloc(p, size);
}
XQ_INTERPOSE void free(void* p) noexcept {
  if (p) ++xq::k::t_counts.heap;
  __libc_free(p);
}

XQ_INTERPOSE int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
  ++xq::k::t_counts.locks;
  return xq_libc_mutex_lock(m);
}
XQ_INTERPOSE int pthread_mutex_trylock(pthread_mutex_t* m) noexcept {
  ++xq::k::t_counts.locks;
  return xq_libc_mutex_trylock(m);
}
XQ_INTERPOSE int pthread_rwlock_rdlock(pthread_rwlock_t* l) noexcept {
  ++xq::k::t_counts.locks;
  return xq_libc_rwlock_rdlock(l);
}
XQ_INTERPOSE int pthread_rwlock_wrlock(pthread_rwlock_t* l) noexcept {
  ++xq::k::t_counts.locks;
  return xq_libc_rwlock_wrlock(l);
}
XQ_INTERPOSE int pthread_rwlock_tryrdlock(pthread_rwlock_t* l) noexcept {
  ++xq::k::t_counts.locks;
  return xq_libc_rwlock_tryrdlock(l);
}
XQ_INTERPOSE int pthread_rwlock_trywrlock(pthread_rwlock_t* l) noexcept {
  ++xq::k::t_counts.locks;
  return xq_libc_rwlock_trywrlock(l);
}

#endif

namespace xq::rt {
namespace {

std::atomic<uint32_t> g_held{0}, g_release{0};

void hold(void*) {
  g_held.store(1, std::memory_order_release);
  k::futex_wake(&g_held);
  while (g_release.load(std::memory_order_acquire) == 0) k::futex_wait(&g_release, 0, -1);
}

}  // namespace

Counts this_thread_counts() { return k::t_counts; }

bool waits_watch_sockets() { return k::ring::ready(); }

void hold_io_engine(bool on) {
  if (on) {
    g_release.store(0);
    g_held.store(0);
    k::iomgr::post(&hold, nullptr);
    while (g_held.load(std::memory_order_acquire) == 0) k::futex_wait(&g_held, 0, -1);
  } else {
    g_release.store(1, std::memory_order_release);
    k::futex_wake(&g_release);
  }
}

}  // namespace xq::rt
