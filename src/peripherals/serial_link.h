// One serial link: a port with its long-lived frame assembler, receive pool
// (inbox), delivery thread, reply slot, handler table and a bounded stop.
// The vehicle, BLE and factory links are three instances; their exported C
// functions are facades over them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "core/worker.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "peripherals/usart_request.h"

namespace serial {

// Where the receive side leaves complete frames for the delivery side.
class Inbox {
 public:
  using Deliver = std::function<void(const uint8_t *frame, int len)>;
  virtual ~Inbox() = default;
  // Room for the next frame, waiting up to ms (< 0: no limit) until give_up()
  // holds. The receive side reads no byte without room, so the bytes wait in
  // the driver while the delivery side is behind.
  virtual bool reserve(int64_t ms, const std::function<bool()> &give_up) = 0;
  // Stores one complete frame in the room reserved. False when it did not fit.
  virtual bool store(const uint8_t *frame, int len) = 0;
  // The room reserved goes back unused (a cycle that ends without a frame).
  virtual void unreserve() {}
  // Waits up to ms (< 0: no limit) for stored frames, until give_up(), and
  // hands each to fn. Returns how many were handed over.
  virtual int deliver(int64_t ms, const std::function<bool()> &give_up, const Deliver &fn) = 0;
  virtual void wake() = 0;   // re-checks the give_up of the waits
  virtual void clear() = 0;  // every frame and room back
};

// Count buffers of Size bytes: free, being filled by the receive side, full
// (waiting for delivery). The BLE link has 64 x 256, the factory port 5 x 2100.
template <int Count, int Size>
class SlotPool : public Inbox {
 public:
  enum State : uint8_t { kFree = 0, kFilling = 1, kFull = 2 };
  static constexpr int kCount = Count;
  static constexpr int kSize = Size;

  // A free slot, zeroed and marked as being filled; nullptr when none is free.
  uint8_t *take() {
    std::lock_guard<std::mutex> g(mu_);
    int i = first(kFree);
    if (i < 0) return nullptr;
    bufs_[size_t(i)].fill(0);
    state_[size_t(i)] = kFilling;
    return bufs_[size_t(i)].data();
  }
  // A slot being filled becomes full with len bytes (delivered in order taken).
  bool fill(uint8_t *slot, int len) {
    int i = index(slot);
    if (i < 0 || len < 0 || len > Size) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (state_[size_t(i)] != kFilling) return false;
      len_[size_t(i)] = len;
      state_[size_t(i)] = kFull;
      if (i == filling_) filling_ = -1;
    }
    filled_cv_.notify_all();
    return true;
  }
  bool release(uint8_t *slot) {
    int i = index(slot);
    if (i < 0) return false;
    {
      std::lock_guard<std::mutex> g(mu_);
      state_[size_t(i)] = kFree;
      len_[size_t(i)] = 0;
      if (i == filling_) filling_ = -1;
    }
    freed_cv_.notify_all();
    return true;
  }
  int index(const uint8_t *p) const {
    for (int i = 0; i < Count; ++i)
      if (p == bufs_[size_t(i)].data()) return i;
    return -1;
  }
  int free_count() const {
    std::lock_guard<std::mutex> g(mu_);
    int n = 0;
    for (uint8_t v : state_) n += v == kFree;
    return n;
  }

  bool reserve(int64_t ms, const std::function<bool()> &give_up) override {
    std::unique_lock<std::mutex> lk(mu_);
    if (filling_ >= 0 && state_[size_t(filling_)] == kFilling) return true;  // kept across silences
    auto room = [this] { return first(kFree) >= 0; };
    auto done = [&] { return room() || give_up(); };
    if (ms < 0)
      freed_cv_.wait(lk, done);
    else
      freed_cv_.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(ms)), done);
    int i = first(kFree);
    if (i < 0) return false;
    bufs_[size_t(i)].fill(0);
    state_[size_t(i)] = kFilling;
    filling_ = i;
    return true;
  }
  bool store(const uint8_t *frame, int len) override {
    int i;
    {
      std::lock_guard<std::mutex> g(mu_);
      i = filling_;
      if (i < 0 || len < 0 || len > Size) return false;
    }
    // In state "filling" the slot belongs to the receive side alone.
    memcpy(bufs_[size_t(i)].data(), frame, size_t(len));
    return fill(bufs_[size_t(i)].data(), len);
  }
  void unreserve() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (filling_ < 0) return;
      if (state_[size_t(filling_)] == kFilling) state_[size_t(filling_)] = kFree;
      filling_ = -1;
    }
    freed_cv_.notify_all();
  }
  int deliver(int64_t ms, const std::function<bool()> &give_up, const Deliver &fn) override {
    {
      std::unique_lock<std::mutex> lk(mu_);
      auto done = [&] { return first(kFull) >= 0 || give_up(); };
      if (ms < 0)
        filled_cv_.wait(lk, done);
      else
        filled_cv_.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(ms)), done);
    }
    int n = 0;
    for (;;) {
      int i, len;
      {
        std::lock_guard<std::mutex> g(mu_);
        i = first(kFull);
        if (i < 0) return n;
        len = len_[size_t(i)];
      }
      // In state "full" the slot belongs to the delivery side alone.
      if (fn) fn(bufs_[size_t(i)].data(), len);
      release(bufs_[size_t(i)].data());
      ++n;
    }
  }
  void wake() override {
    { std::lock_guard<std::mutex> g(mu_); }
    filled_cv_.notify_all();
    freed_cv_.notify_all();
  }
  void clear() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      state_.fill(kFree);
      len_.fill(0);
      filling_ = -1;
    }
    freed_cv_.notify_all();
  }

 private:
  int first(State s) const {
    for (int i = 0; i < Count; ++i)
      if (state_[size_t(i)] == s) return i;
    return -1;
  }
  mutable std::mutex mu_;
  std::condition_variable filled_cv_, freed_cv_;
  std::array<std::array<uint8_t, Size>, Count> bufs_{};
  std::array<uint8_t, Count> state_{};
  std::array<int, Count> len_{};
  int filling_ = -1;  // the receive side's slot
};

class Link {
 public:
  struct Config {
    const char *recv_name;     // the receive cycle's name in its messages
    Port *port;
    LengthField length_field;
    int frame_capacity;        // largest frame the port takes
    Inbox *inbox;
    const handle_item_t *table = nullptr;
    int table_len = 0;
    const char *no_room_text = nullptr;  // printed when a single cycle finds no room
  };
  // Waits of the link in milliseconds of the service (scaled when waited).
  struct Waits {
    int byte_ms = 2000;         // between the bytes of one frame
    int room_ms = 1000;         // single cycle: for room in the inbox
    int deliver_ms = 2000;      // single cycle: for a stored frame
    int closed_port_ms = 1000;  // single cycle: pause while the port is closed
  };

  explicit Link(const Config &c);
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  Port &port() { return *cfg_.port; }
  ReplySlot &slot() { return slot_; }
  Inbox &inbox() { return *cfg_.inbox; }

  void set_waits(const Waits &w);
  Waits waits() const;
  // Frames the delivery side hands on; admit() false drops received frames.
  void set_delivery(Inbox::Deliver fn);
  void set_admit(std::function<bool()> admit);

  // One receive cycle: room in the inbox, then bytes until one frame is
  // stored (1) or the cycle ends without one (0: silence inside a frame, a
  // frame that failed its check, closed port, no room, stop). Bytes after a
  // failed frame's start byte stay with the assembler for the next cycle.
  // With stop, the first byte of a frame and the port's opening are waited
  // for without limit (the thread); without, within the byte wait.
  int receive_once(const core::Stop *stop = nullptr);
  // One delivery cycle: waits up to wait_ms (< 0: until stopped) and hands
  // on every stored frame. Returns the number handed on.
  int deliver_once(int64_t wait_ms, const core::Stop *stop = nullptr);

  // The handler of the frame's message id in the table; true when it has a row.
  bool dispatch(const uint8_t *frame, int len) const;

  // Sends request and waits for the reply with its message id (ReplySlot).
  int request(const uint8_t *req, int len, int wait_ms, uint8_t *reply, const char *name,
              const char *ready = nullptr);

  // The threads. start_* are idempotent while running; stop_* return once
  // the thread has left, or false after bound_ms.
  bool start_receiver();
  bool stop_receiver(int bound_ms = core::Worker::kStopBoundMs);
  bool start_delivery();
  bool stop_delivery(int bound_ms = core::Worker::kStopBoundMs);
  bool receiver_running() const { return recv_worker_.running(); }
  bool delivery_running() const { return deliver_worker_.running(); }

  // Hands the port to someone else (a firmware transfer to the peer): stops
  // both threads within bound_ms and closes the port. True when both left and
  // the port is closed; the caller then opens the device itself.
  bool release(int bound_ms = core::Worker::kStopBoundMs);
  // Takes the port back after release(): opens it (unread input discarded,
  // the assembler starts afresh) and starts again the threads that ran
  // before. True when the port is open.
  bool reacquire();

  // The assembler starts afresh at the next receive cycle; inbox and reply
  // slot emptied.
  void reset();
  unsigned long dropped() const { return dropped_.load(); }
  unsigned long stored() const { return stored_.load(); }

 private:
  int step(FrameAssembler::Result r);
  int receive_cycle(const core::Stop *stop);

  Config cfg_;
  std::vector<uint8_t> buf_;
  FrameAssembler fa_;  // the receive side's alone, while recv_busy_
  std::mutex recv_mu_;
  std::condition_variable recv_cv_;
  bool recv_busy_ = false;
  std::atomic<unsigned> reset_gen_{0};
  unsigned reset_seen_ = 0;
  ReplySlot slot_;
  std::atomic<int> byte_ms_{2000}, room_ms_{1000}, deliver_ms_{2000}, closed_port_ms_{1000};
  std::mutex hooks_mu_;
  Inbox::Deliver deliver_;
  std::function<bool()> admit_;
  std::atomic<unsigned long> dropped_{0}, stored_{0};
  core::Worker recv_worker_{"link receive"};
  core::Worker deliver_worker_{"link delivery"};
  std::mutex own_mu_;  // release / reacquire
  bool recv_was_running_ = false, deliver_was_running_ = false;
};

// The three links, built at first use and never destroyed (their threads
// run until the process ends).
Link &vehicle_link();
Link &ble_link();
Link &factory_link();

}  // namespace serial
