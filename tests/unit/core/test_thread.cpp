/*
 * Exercises the condition, mutex and thread wrappers against real elapsed time. Waits are measured
 * with the steady clock, so the simulated wall clock can be moved without distorting the result.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "core/kest_common.h"
#include "platform/platform.h"

TEST(ThreadToolkit, TimedWaitOf1500msTimesOut) {
  int rc = -1;
  cond_type c = Thread_create_cond(&rc);
  ASSERT_EQ(0, rc);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ETIMEDOUT, Thread_wait_ms_cond(c, 1500));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Losing the 500 ms part of the wait would end it near 1000 ms and fail here; 10 ms are allowed
  // for rounding.
  EXPECT_GE(ms, 1490);
  EXPECT_LT(ms, 3000);
  Thread_destroy_cond(c);
}

TEST(ThreadToolkit, WaitIsNotCutBySimulatedClockSet) {
  // A clock set far ahead must not end a wait early: waits use the monotonic clock.
  cond_type c = Thread_create_cond(nullptr);
  plat::set_clock(plat::wall_time() + 3600);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ETIMEDOUT, Thread_wait_ms_cond(c, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(190));
  // Takes back the simulated hour so that it does not reach later tests.
  plat::reset_for_tests();
  Thread_destroy_cond(c);
}

struct Shared {
  cond_type cond;
  // 0 lets the thread keep signalling, 1 tells it to stop, and 2 is its last touch of this object.
  std::atomic<int> stage{0};
};

TEST(ThreadToolkit, SignalWakesWaiterAndThreadsRunDetached) {
  Shared s;
  s.cond = Thread_create_cond(nullptr);
  ASSERT_NE(0u, Thread_start(
                    [](void *p) -> void * {
                      auto *sh = static_cast<Shared *>(p);
                      // A condition does not remember a signal sent before anyone waits, so it is
                      // repeated until the waiter has woken.
                      while (sh->stage.load() == 0) {
                        Thread_signal_cond(sh->cond);
                        plat::sleep_ms(5);
                      }
                      sh->stage.store(2);
                      return nullptr;
                    },
                    &s));
  EXPECT_EQ(0, Thread_wait_cond(s.cond, 5));
  s.stage.store(1);
  // The thread is not joined and s lives on this stack, so the test polls, for about one second at
  // most, until the thread is done with it.
  for (int i = 0; i < 200 && s.stage.load() != 2; i++) plat::sleep_ms(5);
  EXPECT_EQ(2, s.stage.load());
  Thread_destroy_cond(s.cond);
}

TEST(ThreadToolkit, MutexCreateLockUnlock) {
  int rc = -1;
  mutex_type m = Thread_create_mutex(&rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(0, Thread_lock_mutex(m));
  EXPECT_EQ(0, Thread_unlock_mutex(m));
  Thread_destroy_mutex(m);
}
