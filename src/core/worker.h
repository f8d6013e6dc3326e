// One long-lived thread with a bounded, cooperative stop. The body runs on a
// detached thread and looks at its Stop at every wait; stop() asks it to
// leave, wakes its waits and waits a bounded time for it to go. Every wait
// length goes through the platform's time scale, so a test shortens all of a
// thread's waits with the one knob (plat::set_time_scale).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace core {

// A wait length of the service in milliseconds, as the platform's time scale
// makes it (at least 1 ms for a positive length). Negative stays "no limit".
int64_t scaled_ms(int64_t ms);

class Worker;

// The body's view of its own thread: whether to leave, and waits a stop ends.
class Stop {
 public:
  bool requested() const { return ctl_ && ctl_->stop.load(); }
  // Sleeps ms (scaled) unless a stop comes first. False when asked to stop.
  bool sleep_ms(int64_t ms) const;
  // Waits on cv (lk held on its mutex) until pred() or a stop, at most ms
  // (scaled; < 0: no limit). Returns pred(). The cv's owner is woken on a
  // stop through the worker's waker.
  template <typename Pred>
  bool wait(std::unique_lock<std::mutex> &lk, std::condition_variable &cv, int64_t ms, Pred pred) const {
    auto done = [&] { return requested() || pred(); };
    if (ms < 0)
      cv.wait(lk, done);
    else
      cv.wait_for(lk, std::chrono::milliseconds(scaled_ms(ms)), done);
    return pred();
  }

 private:
  friend class Worker;
  struct Control {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stop{false};
    bool running = true;
  };
  std::shared_ptr<Control> ctl_;
};

// The Stop of the worker running on this thread; nullptr on other threads.
// Lets a cycle shared with callers on other threads (an exported single
// cycle) stop with its worker.
const Stop *this_stop();
// Sleeps ms (scaled), ending early when this thread's worker is stopped.
// False then.
bool stoppable_sleep_ms(int64_t ms);

class Worker {
 public:
  static constexpr int kStopBoundMs = 5000;
  using Body = std::function<void(const Stop &)>;

  explicit Worker(const char *name) : name_(name) {}
  ~Worker() { stop(); }
  Worker(const Worker &) = delete;
  Worker &operator=(const Worker &) = delete;

  // Starts body on its own thread. False when one is running already (one
  // thread of a kind at a time) or the thread could not be made.
  bool start(Body body);
  // Asks the body to leave, runs the waker and waits up to bound_ms (real
  // time) for it to go. True when no thread of this worker runs any more.
  bool stop(int bound_ms = kStopBoundMs);
  bool running() const;
  // Wakes the body's waits that the Stop does not own (a port read, another
  // condition variable). Called on every stop.
  void set_waker(std::function<void()> w);
  const char *name() const { return name_; }

 private:
  const char *name_;
  mutable std::mutex mu_;
  std::shared_ptr<Stop::Control> ctl_;
  std::function<void()> waker_;
};

}  // namespace core
