// Long-lived threads with a bounded cooperative stop.
#include "core/worker.h"

#include <pthread.h>

#include <cstdio>
#include <thread>

#include "platform/platform.h"

namespace core {

int64_t scaled_ms(int64_t ms) {
  if (ms <= 0) return ms;
  double f = plat::time_scale();
  int64_t s = int64_t(double(ms) / (f > 0 ? f : 1.0));
  return s < 1 ? 1 : s;
}

namespace {
thread_local const Stop *tl_stop = nullptr;
}

const Stop *this_stop() { return tl_stop; }

bool stoppable_sleep_ms(int64_t ms) {
  if (tl_stop) return tl_stop->sleep_ms(ms);
  plat::sleep_ms(ms);
  return true;
}

bool Stop::sleep_ms(int64_t ms) const {
  if (!ctl_) {
    plat::sleep_ms(ms);
    return true;
  }
  std::unique_lock<std::mutex> lk(ctl_->mu);
  if (ms > 0)
    ctl_->cv.wait_for(lk, std::chrono::milliseconds(scaled_ms(ms)), [this] { return ctl_->stop.load(); });
  return !ctl_->stop.load();
}

bool Worker::start(Body body) {
  std::lock_guard<std::mutex> g(mu_);
  if (ctl_) {
    std::lock_guard<std::mutex> c(ctl_->mu);
    if (ctl_->running && !ctl_->stop.load()) return false;
  }
  auto ctl = std::make_shared<Stop::Control>();
  Stop stop;
  stop.ctl_ = ctl;
  try {
    std::thread([ctl, stop, name = name_, body = std::move(body)] {
      // The kind as the thread's name, so per-thread figures (/proc, top -H) say which loop costs what.
      char comm[16];
      snprintf(comm, sizeof comm, "%s", name);
      pthread_setname_np(pthread_self(), comm);
      tl_stop = &stop;
      body(stop);
      tl_stop = nullptr;
      std::lock_guard<std::mutex> c(ctl->mu);
      ctl->running = false;
      ctl->cv.notify_all();
    }).detach();
  } catch (...) {
    return false;
  }
  ctl_ = ctl;
  return true;
}

bool Worker::stop(int bound_ms) {
  std::shared_ptr<Stop::Control> ctl;
  std::function<void()> waker;
  {
    std::lock_guard<std::mutex> g(mu_);
    ctl = ctl_;
    waker = waker_;
  }
  if (!ctl) return true;
  {
    std::lock_guard<std::mutex> c(ctl->mu);
    ctl->stop.store(true);
    ctl->cv.notify_all();
  }
  if (waker) waker();
  std::unique_lock<std::mutex> c(ctl->mu);
  return ctl->cv.wait_for(c, std::chrono::milliseconds(bound_ms < 0 ? 0 : bound_ms),
                          [&] { return !ctl->running; });
}

bool Worker::running() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!ctl_) return false;
  std::lock_guard<std::mutex> c(ctl_->mu);
  return ctl_->running;
}

void Worker::set_waker(std::function<void()> w) {
  std::lock_guard<std::mutex> g(mu_);
  waker_ = std::move(w);
}

}  // namespace core
