// The serial link shared by the vehicle, BLE and factory ports.
#include "peripherals/serial_link.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/platform.h"

namespace serial {

Link::Link(const Config &c)
    : cfg_(c), buf_(size_t(c.frame_capacity)), fa_(buf_.data(), c.frame_capacity, c.length_field) {
  recv_worker_.set_waker([this] {
    port().interrupt();
    inbox().wake();
    port().wake();
  });
  deliver_worker_.set_waker([this] { inbox().wake(); });
}

void Link::set_waits(const Waits &w) {
  byte_ms_ = w.byte_ms;
  room_ms_ = w.room_ms;
  deliver_ms_ = w.deliver_ms;
  closed_port_ms_ = w.closed_port_ms;
}

Link::Waits Link::waits() const {
  Waits w;
  w.byte_ms = byte_ms_;
  w.room_ms = room_ms_;
  w.deliver_ms = deliver_ms_;
  w.closed_port_ms = closed_port_ms_;
  return w;
}

void Link::set_delivery(Inbox::Deliver fn) {
  std::lock_guard<std::mutex> g(hooks_mu_);
  deliver_ = std::move(fn);
}

void Link::set_admit(std::function<bool()> admit) {
  std::lock_guard<std::mutex> g(hooks_mu_);
  admit_ = std::move(admit);
}

void Link::reset() {
  reset_gen_.fetch_add(1);
  inbox().clear();
  slot_.reset();
  dropped_ = 0;
  stored_ = 0;
}

// The most bytes one read of the receive side takes.
constexpr int kReadChunk = 256;

// 1: a frame stored; 0: the cycle ends without one; -1: go on reading.
int Link::step(FrameAssembler::Result r) {
  switch (r) {
    case FrameAssembler::Result::kNone:
      return -1;
    case FrameAssembler::Result::kFrame: {
      std::function<bool()> admit;
      {
        std::lock_guard<std::mutex> g(hooks_mu_);
        admit = admit_;
      }
      trace::Source src = port().trace_source();
      if (admit && !admit()) {  // dropped (e.g. during an update)
        trace::record(src, trace::Dir::kIn, fa_.data(), size_t(fa_.length()), "not admitted", trace::kRefused);
        return 0;
      }
      // Recorded before it is stored: the delivery side may answer at once.
      trace::record(src, trace::Dir::kIn, fa_.data(), size_t(fa_.length()));
      if (!inbox().store(fa_.data(), fa_.length())) {
        dropped_++;
        trace::record(src, trace::Dir::kIn, nullptr, 0, "inbox full: the frame before was not kept", trace::kRefused);
        return 0;
      }
      stored_++;
      return 1;
    }
    case FrameAssembler::Result::kInvalid:
      dropped_++;
      trace::record(port().trace_source(), trace::Dir::kIn, nullptr, 0, "check failed", trace::kRefused);
      plat::console_printf("%d/%s check_error \n", __LINE__, cfg_.recv_name);
      return 0;
    case FrameAssembler::Result::kOversize:
      dropped_++;
      trace::record(port().trace_source(), trace::Dir::kIn, nullptr, 0, "too long for the port", trace::kRefused);
      return 0;
  }
  return 0;
}

int Link::receive_once(const core::Stop *stop) {
  // One receive side at a time owns the assembler: a single cycle called
  // while the link's thread runs waits at most the byte wait, then reports nothing.
  {
    std::unique_lock<std::mutex> lk(recv_mu_);
    auto free = [this] { return !recv_busy_; };
    if (stop)
      recv_cv_.wait(lk, free);
    else if (!recv_cv_.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(byte_ms_.load())), free))
      return 0;
    recv_busy_ = true;
  }
  int r = receive_cycle(stop);
  if (r != 1) inbox().unreserve();
  {
    std::lock_guard<std::mutex> g(recv_mu_);
    recv_busy_ = false;
  }
  recv_cv_.notify_all();
  return r;
}

int Link::receive_cycle(const core::Stop *stop) {
  unsigned gen = reset_gen_.load();
  if (gen != reset_seen_) {
    reset_seen_ = gen;
    fa_.reset();
  }
  auto stopping = [stop] { return stop && stop->requested(); };
  Port &p = port();
  if (!p.is_open()) {
    if (stop)
      p.wait_usable(stopping);
    else
      plat::sleep_ms(closed_port_ms_.load());
    return 0;
  }
  if (!inbox().reserve(stop ? -1 : room_ms_.load(), stopping)) {
    if (cfg_.no_room_text) plat::console_printf("%s", cfg_.no_room_text);
    return 0;
  }
  for (;;) {
    if (stopping()) return 0;
    if (fa_.has_pending()) {
      int r = step(fa_.next());
      if (r >= 0) return r;
      continue;
    }
    // Between frames the thread waits for the next start without limit; the
    // byte wait only runs inside a frame.
    bool between = fa_.hunting();
    int wait = between && stop ? -1 : int(core::scaled_ms(byte_ms_.load()));
    // Inside a frame the bytes it still needs are taken in one read. Those
    // not there yet take their time on the line: the reader sleeps that long
    // (less one byte, whose arrival the wait catches), so a paced sender
    // wakes it a few times a frame, not once a byte. A silence is still
    // measured from the last byte: a sleep that brought nothing counts
    // against the byte wait.
    uint8_t bytes[kReadChunk];
    const int want = std::min(fa_.needed(), int(sizeof bytes));
    int n = 0;
    if (!between && want > 1) {
      n = p.read_ms(bytes, want, 0);  // what is there already
      if (n == 0) {
        int64_t nap_us = std::min<int64_t>(int64_t(want - 1) * p.byte_us(), int64_t(wait) * 500);
        if (nap_us > 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(nap_us));
          n = p.read_ms(bytes, want, 0);
          if (n == 0) wait = std::max(1, wait - int(nap_us / 1000));
        }
      }
    }
    if (n == 0) n = p.read_ms(bytes, between ? 1 : want, wait);
    if (n <= 0) {
      if (n == Port::kInterrupted && stop && !stopping()) p.wait_usable(stopping);
      if (!between) {
        if (n == 0) trace::record(p.trace_source(), trace::Dir::kIn, nullptr, 0, "silence inside a frame", trace::kRefused);
        fa_.abandon();
      }  // a gap inside a frame drops it; a frame after its start byte is still found
      return 0;
    }
    // Only the last byte of a read can end a step (FrameAssembler::needed).
    for (int i = 0; i < n; ++i) {
      int r = step(fa_.feed(bytes[i]));
      if (r >= 0) return r;
    }
  }
}

int Link::deliver_once(int64_t wait_ms, const core::Stop *stop) {
  Inbox::Deliver fn;
  {
    std::lock_guard<std::mutex> g(hooks_mu_);
    fn = deliver_;
  }
  return inbox().deliver(wait_ms, [stop] { return stop && stop->requested(); }, fn);
}

bool Link::dispatch(const uint8_t *frame, int len) const {
  if (!frame || len < 5) return false;
  uint16_t id = uint16_t(frame[3] | (frame[4] << 8));
  for (int i = 0; i < cfg_.table_len; ++i) {
    const handle_item_t &item = cfg_.table[i];
    if (item.msg_id == id) {
      if (item.handler) item.handler(frame, len);
      return true;
    }
  }
  return false;
}

int Link::request(const uint8_t *req, int len, int wait_ms, uint8_t *reply, const char *name, const char *ready) {
  Port *p = cfg_.port;
  return slot_.request(req, len, wait_ms, reply, [p](const uint8_t *d, int n) { return p->write_raw(d, n); }, name,
                       ready);
}

bool Link::start_receiver() {
  return recv_worker_.start([this](const core::Stop &s) {
    while (!s.requested()) receive_once(&s);
  });
}

bool Link::stop_receiver(int bound_ms) {
  bool left = recv_worker_.stop(bound_ms);
  port().end_interrupt();  // the waker's interrupt
  return left;
}

bool Link::start_delivery() {
  return deliver_worker_.start([this](const core::Stop &s) {
    while (!s.requested()) deliver_once(-1, &s);
  });
}

bool Link::stop_delivery(int bound_ms) { return deliver_worker_.stop(bound_ms); }

bool Link::release(int bound_ms) {
  std::lock_guard<std::mutex> g(own_mu_);
  recv_was_running_ = recv_worker_.running();
  deliver_was_running_ = deliver_worker_.running();
  bool left = stop_receiver(bound_ms);
  left = stop_delivery(bound_ms) && left;
  port().close_port();
  return left && !port().is_open();
}

bool Link::reacquire() {
  std::lock_guard<std::mutex> g(own_mu_);
  if (!port().open_port()) return false;
  reset_gen_.fetch_add(1);  // what the assembler held belongs to the transfer
  if (deliver_was_running_) start_delivery();
  if (recv_was_running_) start_receiver();
  return true;
}

}  // namespace serial
