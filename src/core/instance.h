// A module's state as one instance. The service builds it once; a test asks
// for a fresh one instead of resetting fields in place, so a thread left from
// an earlier test keeps the instance it holds and never sees half a reset.
#pragma once

#include <atomic>

namespace core {

template <class T>
class Instance {
 public:
  T &get() {
    Node *n = head_.load(std::memory_order_acquire);
    if (!n) {
      Node *fresh = new Node{T{}, nullptr};
      if (head_.compare_exchange_strong(n, fresh, std::memory_order_acq_rel)) return fresh->value;
      delete fresh;  // another thread built it first; n holds theirs
    }
    return n->value;
  }
  // Replaces the instance with a new one. Earlier ones stay alive (and
  // reachable) until exit: threads of a finished test may still use theirs.
  void renew() {
    Node *n = new Node{T{}, head_.load(std::memory_order_acquire)};
    while (!head_.compare_exchange_weak(n->prev, n, std::memory_order_acq_rel)) {
    }
  }

 private:
  struct Node {
    T value;
    Node *prev;
  };
  std::atomic<Node *> head_{nullptr};
};

}  // namespace core
