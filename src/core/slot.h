// One replaceable implementation of an interface: the installed one, else the
// fallback given at construction. Installing is for start-up and tests.
#pragma once

#include <atomic>

namespace core {

template <class T>
class Slot {
 public:
  explicit constexpr Slot(T &fallback) : fallback_(fallback) {}
  T &get() const {
    T *p = installed_.load(std::memory_order_acquire);
    return p ? *p : fallback_;
  }
  void install(T *p) { installed_.store(p, std::memory_order_release); }  // nullptr: the fallback

 private:
  T &fallback_;
  std::atomic<T *> installed_{nullptr};
};

// A fallback that is never destroyed: threads still running at exit may call
// it after static destructors have begun. Constant-initialised, so a slot can
// refer to it before any dynamic initialisation.
template <class T>
union Immortal {
  constexpr Immortal() : value() {}
  ~Immortal() {}
  T value;
};

}  // namespace core
