// The long-lived thread helper: one thread of a kind, a stop that wakes the
// body's waits and returns once it has left, and a bound on that wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/worker.h"
#include "platform/platform.h"

namespace {
using Clock = std::chrono::steady_clock;
long long ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}
}  // namespace

TEST(Worker, StopWakesEveryKindOfWait) {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> cycles{0};
  std::atomic<bool> entered{false};
  core::Worker sleeper("sleeper"), waiter("waiter");
  ASSERT_TRUE(sleeper.start([&](const core::Stop &s) {
    while (s.sleep_ms(60000)) cycles++;
  }));
  EXPECT_FALSE(sleeper.start([](const core::Stop &) {}));  // one thread at a time
  waiter.set_waker([&] {
    { std::lock_guard<std::mutex> g(mu); }
    cv.notify_all();
  });
  ASSERT_TRUE(waiter.start([&](const core::Stop &s) {
    std::unique_lock<std::mutex> lk(mu);
    entered = true;
    cv.notify_all();
    s.wait(lk, cv, -1, [] { return false; });  // no limit: only the stop ends it
  }));
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return entered.load(); });
  }
  auto t0 = Clock::now();
  EXPECT_TRUE(sleeper.stop());
  EXPECT_TRUE(waiter.stop());
  EXPECT_LT(ms_since(t0), 2000);
  EXPECT_FALSE(sleeper.running());
  EXPECT_FALSE(waiter.running());
  EXPECT_EQ(0, cycles.load());
  // Starts again after a stop.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(sleeper.start([&](const core::Stop &) { ran = true; }));
  EXPECT_TRUE(sleeper.stop());
  EXPECT_TRUE(ran.load());
}

TEST(Worker, StopIsBoundedWhenTheBodyDoesNotLook) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto *w = new core::Worker("stuck");  // outlives its thread if the test fails
  ASSERT_TRUE(w->start([&](const core::Stop &) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return release; });
  }));
  auto t0 = Clock::now();
  EXPECT_FALSE(w->stop(100));
  EXPECT_GE(ms_since(t0), 90);
  EXPECT_TRUE(w->running());
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(w->stop());
  delete w;
}

TEST(Worker, WaitsFollowTheTimeScale) {
  plat::set_time_scale(100);
  EXPECT_EQ(20, core::scaled_ms(2000));
  EXPECT_EQ(1, core::scaled_ms(5));
  EXPECT_EQ(-1, core::scaled_ms(-1));
  core::Stop none;
  auto t0 = Clock::now();
  EXPECT_TRUE(none.sleep_ms(3000));  // 30 ms at this scale
  EXPECT_LT(ms_since(t0), 1500);
  plat::set_time_scale(1);
  EXPECT_EQ(2000, core::scaled_ms(2000));
}
