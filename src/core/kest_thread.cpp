// Thread toolkit: detached threads, plain mutexes, condition variables whose
// timed waits run on the monotonic clock.
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <pthread.h>

#include "core/kest_common.h"

namespace {
// Wraps POSIX threads, mutexes and condition variables behind opaque handles with C linkage. A
// condition handle is a heap block holding the condition variable together with its own mutex, so
// callers never supply a lock: signal and wait both take the inner one. Both timed waits turn
// their relative time into an absolute monotonic deadline and share one wait routine. Each create
// call must be paired with its destroy call, after the last user of the handle has finished.
struct Cond {
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

// Only a timeout is reported as such; 0 covers a signal and a spurious wake-up alike, so callers
// should check their own state afterwards.
int wait_until(Cond *c, const struct timespec &deadline) {
  pthread_mutex_lock(&c->mutex);
  int rc = pthread_cond_timedwait(&c->cond, &c->mutex, &deadline);
  pthread_mutex_unlock(&c->mutex);
  return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

// The nanoseconds are carried into seconds because tv_nsec must stay below 1000000000. With 2500
// ms and tv_nsec at 700000000, ns is 1200000000, so tv_sec grows by 2 + 1 and tv_nsec becomes
// 200000000.
struct timespec mono_after_ms(long long ms) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  long long ns = (long long)t.tv_nsec + (ms % 1000) * 1000000LL;
  t.tv_sec += time_t(ms / 1000 + ns / 1000000000LL);
  t.tv_nsec = long(ns % 1000000000LL);
  return t;
}
}  // namespace

extern "C" {

IOT_API thread_type Thread_start(thread_fn fn, void *arg) {
  pthread_attr_t attr;
  pthread_t th;
  if (pthread_attr_init(&attr) != 0) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 2 * 1024 * 1024);
  int rc = pthread_create(&th, &attr, fn, arg);
  pthread_attr_destroy(&attr);
  return rc == 0 ? thread_type(th) : 0;
}

IOT_API mutex_type Thread_create_mutex(int *rc) {
  auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  if (!m) {
    if (rc) *rc = -1;
    return nullptr;
  }
  int r = pthread_mutex_init(m, nullptr);
  if (rc) *rc = r;
  return m;
}

IOT_API int Thread_lock_mutex(mutex_type m) { return m ? pthread_mutex_lock(static_cast<pthread_mutex_t *>(m)) : EINVAL; }
IOT_API int Thread_unlock_mutex(mutex_type m) { return m ? pthread_mutex_unlock(static_cast<pthread_mutex_t *>(m)) : EINVAL; }
IOT_API void Thread_destroy_mutex(mutex_type m) {
  if (!m) return;
  pthread_mutex_destroy(static_cast<pthread_mutex_t *>(m));
  free(m);
}

IOT_API cond_type Thread_create_cond(int *rc) {
  auto *c = static_cast<Cond *>(malloc(sizeof(Cond)));
  if (!c) {
    if (rc) *rc = -1;
    return nullptr;
  }
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  // Must match the clock in mono_after_ms; on the default realtime clock those deadlines would
  // normally lie far in the past and waits would time out at once.
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  int r = pthread_cond_init(&c->cond, &a);
  pthread_condattr_destroy(&a);
  if (r == 0) r = pthread_mutex_init(&c->mutex, nullptr);
  if (rc) *rc = r;
  return c;
}

IOT_API int Thread_signal_cond(cond_type cv) {
  auto *c = static_cast<Cond *>(cv);
  if (!c) return EINVAL;
  pthread_mutex_lock(&c->mutex);
  pthread_cond_signal(&c->cond);
  pthread_mutex_unlock(&c->mutex);
  return 0;
}

IOT_API int Thread_wait_cond(cond_type cv, int seconds) {
  if (!cv) return EINVAL;
  // Widened before multiplying, so a large seconds value cannot overflow int.
  return wait_until(static_cast<Cond *>(cv), mono_after_ms((long long)seconds * 1000));
}

IOT_API int Thread_wait_ms_cond(cond_type cv, int ms) {
  if (!cv) return EINVAL;
  return wait_until(static_cast<Cond *>(cv), mono_after_ms(ms));
}

IOT_API void Thread_destroy_cond(cond_type cv) {
  auto *c = static_cast<Cond *>(cv);
  if (!c) return;
  pthread_cond_destroy(&c->cond);
  pthread_mutex_destroy(&c->mutex);
  free(c);
}

}  // extern "C"
