// The request/reply slot used by both serial links: one request at a time,
// a handler on the delivery thread captures the reply and wakes the requester.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace serial {

class ReplySlot {
 public:
  static constexpr int kReplySize = 256;
  using Writer = std::function<int(const uint8_t *, int)>;

  // The message id a request waits for: the request's own (every reply of the
  // serial protocol repeats it), or any frame a handler captures.
  static constexpr int kSameId = -1;
  static constexpr int kAnyId = -2;

  // Sends the frame with write and waits up to wait_ms for a captured reply
  // with the expected message id. Returns the reply length copied into reply
  // (which holds kReplySize bytes), or 0. name is the function name the
  // messages carry; ready, when given, is printed before the request lock is taken.
  int request(const uint8_t *req, int len, int wait_ms, uint8_t *reply, const Writer &write, const char *name,
              const char *ready = nullptr, int expect_id = kSameId);

  // Called by handlers on the delivery thread: while a request is pending and
  // the frame carries the message id it waits for, copies the frame into the
  // reply buffer and wakes the requester. False otherwise: the handler then
  // treats the frame as it would without a request.
  bool capture(const uint8_t *frame, int len);
  bool pending() const { return pending_.load() != 0; }

  // request_*_mutex_locked / _unlock for callers that bracket a sequence.
  void lock_requests() { request_mu_.lock(); }
  void unlock_requests() { request_mu_.unlock(); }

  void reset();

 private:
  std::recursive_mutex request_mu_;  // serialises requests across threads
  std::mutex mu_;                    // guards the reply buffer and the present flag
  std::condition_variable cv_;
  std::atomic<uint8_t> pending_{0};
  bool present_ = false;
  int expect_ = kAnyId;  // the message id the pending request waits for
  std::array<uint8_t, kReplySize> buf_{};
};

}  // namespace serial
