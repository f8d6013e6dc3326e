// Live handles of a stand-in library whose callbacks run on its dispatcher
// thread. A handle released from another thread waits until its running
// callback is over; one released from inside its own callback is freed when
// that callback returns. T needs `int inflight` and `bool orphan`.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace qmisim {

enum class Removed { NotFound, DeleteNow, Orphaned };

template <typename T>
class CbRegistry {
 public:
  void add(T *p) {
    std::lock_guard<std::mutex> g(mu_);
    live_.push_back(p);
  }

  // Runs fn(p) under the registry lock when p is alive; false otherwise.
  template <typename F>
  bool with(T *p, F fn) {
    std::lock_guard<std::mutex> g(mu_);
    if (!alive_locked(p)) return false;
    fn(p);
    return true;
  }

  template <typename F>
  void run(T *p, F fn) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (!alive_locked(p)) return;
      ++p->inflight;
    }
    fn();
    std::lock_guard<std::mutex> g(mu_);
    if (--p->inflight == 0 && p->orphan) {
      delete p;
      return;
    }
    cv_.notify_all();
  }

  Removed remove(T *p, bool on_dispatcher) {
    std::unique_lock<std::mutex> l(mu_);
    auto it = std::find(live_.begin(), live_.end(), p);
    if (!p || it == live_.end()) return Removed::NotFound;
    live_.erase(it);
    if (on_dispatcher) {
      if (p->inflight > 0) {
        p->orphan = true;
        return Removed::Orphaned;
      }
      return Removed::DeleteNow;
    }
    cv_.wait(l, [&] { return p->inflight == 0; });
    return Removed::DeleteNow;
  }

  template <typename Pred>
  std::vector<T *> snapshot(Pred pred) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<T *> out;
    for (T *p : live_)
      if (pred(*p)) out.push_back(p);
    return out;
  }

  // Tests only, with the dispatcher idle.
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    for (T *p : live_) delete p;
    live_.clear();
  }

 private:
  bool alive_locked(T *p) const { return p && std::find(live_.begin(), live_.end(), p) != live_.end(); }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<T *> live_;
};

}  // namespace qmisim
