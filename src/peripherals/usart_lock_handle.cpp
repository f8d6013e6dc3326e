// Vehicle-MCU link: start-up, the receive and delivery sides, routing,
// request/response and the error queue. The poll cycle is in usart_lock_poll.cpp,
// the dispatch table in usart_lock_table.cpp.
#include "peripherals/usart_lock_handle.h"

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/iot_log.h"
#include "core/kest_common.h"
#include "peripherals/peripherals_deps.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_internal.h"
#include "peripherals/usart_port.h"
#include "peripherals/serial_link.h"
#include "peripherals/usart_request.h"
#include "platform/platform.h"

namespace lock_link {

// Carries frames between the vehicle port and the rest of the program. The receive thread
// assembles port bytes into checked frames and pushes them into a ring buffer; the delivery thread
// cuts the ring back into frames and hands each to the registered callback. dev_GD32_recv_handler
// routes a frame by destination first and by message id second. Both rings are guarded by buf_mu,
// and requests meet their replies in the shared slot. init_lock_usart comes first, since it sets
// up the rings before it starts the threads.
LinkState &state() {
  static LinkState *s = new LinkState;  // never destroyed: detached threads use it until exit
  return *s;
}

namespace {
// Both rings are set up within one hold of buf_mu, so no other thread meets a ring half set up.
void init_buffers(LinkState &s) {
  std::lock_guard<std::mutex> g(s.buf_mu);
  s.gd32_uart_msg.fill(0);
  s.error_msg.fill(0);
  ring_fifo_init(&s.lock_com_fifo, s.gd32_uart_msg.data(), unsigned(s.gd32_uart_msg.size()));
  ring_fifo_init(&s.error_fifo, s.error_msg.data(), unsigned(s.error_msg.size()));
}

unsigned ring_free(ring_fifo *f) { return f->capacity - 1 - get_ring_fifo_size(f); }

// The vehicle link keeps its byte ring between the receive and delivery
// sides, and the delivery side assembles the frames again. The receive side
// reads a frame only once the ring has room for the longest one, so while
// delivery is behind (an update's burst of chunks on a loaded unit) the bytes
// wait in the driver instead of being dropped from a full ring.
class RingInbox : public serial::Inbox {
 public:
  bool reserve(int64_t ms, const std::function<bool()> &give_up) override {
    LinkState &s = state();
    std::unique_lock<std::mutex> lk(s.buf_mu);
    auto room = [&] { return ring_free(&s.lock_com_fifo) >= unsigned(kRecvBuffer); };
    auto done = [&] { return room() || give_up(); };
    if (ms < 0)
      s.room_cv.wait(lk, done);
    else
      s.room_cv.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(ms)), done);
    return room();
  }
  bool store(const uint8_t *frame, int len) override { return push_frame(frame, len); }
  int deliver(int64_t ms, const std::function<bool()> &give_up, const Deliver &fn) override {
    LinkState &s = state();
    {
      std::unique_lock<std::mutex> lk(s.buf_mu);
      auto done = [&] { return !ring_fifo_isEmpty(&s.lock_com_fifo) || give_up(); };
      if (ms < 0)
        s.buf_cv.wait(lk, done);
      else
        s.buf_cv.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(ms)), done);
    }
    std::array<uint8_t, kRecvBuffer> buf{};
    serial::FrameAssembler fa(buf.data(), int(buf.size()), serial::LengthField::kTwoBytes);
    int delivered = 0;
    while (fa.has_pending() || lock_com_size_read() > 0) {
      serial::FrameAssembler::Result r;
      if (fa.has_pending()) {
        r = fa.next();
      } else {
        uint8_t byte = 0;
        lock_com_buf_read(&byte, 1);
        r = fa.feed(byte);
      }
      switch (r) {
        case serial::FrameAssembler::Result::kFrame:
          if (fn) fn(fa.data(), fa.length());
          ++delivered;
          break;
        case serial::FrameAssembler::Result::kInvalid:
          plat::console_printf("%d/%s check_error \n", __LINE__, "lock_uart_handle");
          break;
        default:
          break;
      }
    }
    return delivered;
  }
  void wake() override {
    LinkState &s = state();
    { std::lock_guard<std::mutex> g(s.buf_mu); }
    s.buf_cv.notify_all();
    s.room_cv.notify_all();
  }
  void clear() override {
    init_buffers(state());
    state().room_cv.notify_all();
  }
};
}  // namespace

bool capture_reply(const uint8_t *frame, int len) { return serial::vehicle_link().slot().capture(frame, len); }
bool request_pending() { return serial::vehicle_link().slot().pending(); }

bool push_frame(const uint8_t *frame, int len) {
  LinkState &s = state();
  if (!frame || len < 0) return false;
  {
    std::lock_guard<std::mutex> g(s.buf_mu);
    // A frame goes in whole or not at all: half a frame would only fail its check.
    if (unsigned(len) > ring_free(&s.lock_com_fifo)) return false;
    for (int i = 0; i < len; ++i) ring_fifo_push(&s.lock_com_fifo, frame[i]);
  }
  s.buf_cv.notify_one();
  return true;
}

void reset_for_tests() {
  LinkState &s = state();
  serial::vehicle_link().reset();  // the ring and error queue cleared, the assembler afresh
  s.gd32_cb.store(nullptr);
}

}  // namespace lock_link

namespace serial {
Link &vehicle_link() {
  static lock_link::RingInbox *ring = new lock_link::RingInbox;
  static Link *l = new Link(Link::Config{"test_lock_com_recv", &vehicle_port(), LengthField::kTwoBytes,
                                         lock_link::kRecvBuffer, ring, handle_item, HANDLE_ITEM_COUNT});
  return *l;  // never destroyed: its threads run until exit
}
}  // namespace serial

using lock_link::LinkState;
using lock_link::state;

extern "C" {

IOT_API int init_lock_usart(void) {
  LinkState &s = state();
  clear_battery_info_t();
  clear_mc_info_t();
  (void)s;
  serial::Link &link = serial::vehicle_link();
  link.inbox().clear();
  request_com_mutex_init();
  link.port().open_port();
  link.set_delivery([](const uint8_t *f, int n) {
    serial_recv_cb cb = state().gd32_cb.load();
    if (cb) cb(reinterpret_cast<const char *>(f), n);
  });
  link.start_receiver();
  link.start_delivery();
  com_uart_read_thread_create();
  return 1;
}

// Replaces the previous callback. With null, frames are still taken from the ring and counted, but
// go nowhere.
IOT_API int opencpu_GD32_recv_register(serial_recv_cb cb) {
  state().gd32_cb.store(cb);
  return 0;
}

IOT_API void dev_GD32_recv_handler(const char *data, int len) {
  const auto *frame = reinterpret_cast<const uint8 *>(data);
  if (!frame || len <= 0) return;
  dhex("--->>> GD32_recv <<<---", frame, len);
  auto v = serial::view_frame(frame, len);
  if (!v) return;  // not a whole frame: nothing to route
  plat::console_printf("## msg_id =%x \r\n", v->msg_id());
  if (v->dst() == NODE_APP) {
    router_ble_data(frame, len);
    return;
  }
  // An answer the vehicle gives to a query the factory tester forwarded.
  if (v->dst() == NODE_FACTORY) {
    write_data_to_ecu(data, len);
    return;
  }
  serial::vehicle_link().dispatch(frame, len);
}

IOT_API int request_lock_com(const uint8 *request, int len, int wait_seconds, uint8 *reply) {
  return serial::vehicle_link().slot().request(
      request, len, int(core::scaled_ms(int64_t(wait_seconds) * 1000)), reply,
      [](const uint8_t *d, int n) { return write_data_to_GD(reinterpret_cast<const char *>(d), n); },
      "request_lock_com", " request_ecu_data ready send ");
}

IOT_API int request_lock_ms_data(const uint8 *request, int len, int, uint8 *reply) {
  // 100 ms on the module; on the host's time scale like every other wait.
  return serial::vehicle_link().slot().request(request, len, int(core::scaled_ms(100)), reply,
                              [](const uint8_t *d, int n) { return write_data_to_GD(reinterpret_cast<const char *>(d), n); },
                              "request_lock_ms_data", " request_ecu_data ready send ");
}

IOT_API int request_com_mutex_init(void) { return 1; }  // the slot's locks live with the link state
IOT_API int request_com_mutex_locked(void) {
  serial::vehicle_link().slot().lock_requests();
  return 0;
}
IOT_API int request_com_mutex_unlock(void) {
  serial::vehicle_link().slot().unlock_requests();
  return 0;
}

IOT_API int lock_com_size_read(void) {
  LinkState &s = state();
  std::lock_guard<std::mutex> g(s.buf_mu);
  return int(get_ring_fifo_size(&s.lock_com_fifo));
}

IOT_API int lock_com_buf_read(uint8 *out, int len) {
  if (!out || len <= 0) return 0;
  LinkState &s = state();
  {
    std::lock_guard<std::mutex> g(s.buf_mu);
    for (int i = 0; i < len; ++i) ring_fifo_pop(&s.lock_com_fifo, &out[i]);
  }
  s.room_cv.notify_all();
  return 0;
}

IOT_API int errorCode_push(unsigned code) {
  LinkState &s = state();
  std::lock_guard<std::mutex> g(s.buf_mu);
  // After 15 codes one byte is free, so the 16th is refused; storing half a code would shift the
  // later ones by a byte.
  if (lock_link::ring_free(&s.error_fifo) < 2) return 0;  // dropped whole
  // Low byte first: 0x1234 goes in as 34, 12. Bits above the lower 16 are lost.
  ring_fifo_push(&s.error_fifo, uint8_t(code & 0xFF));
  ring_fifo_push(&s.error_fifo, uint8_t((code >> 8) & 0xFF));
  return 0;
}

// An empty queue gives 0, as does a stored code 0; errorCode_count_read tells them apart. Codes
// come out signed: 0xFFFE reads as -2.
IOT_API int errorCode_read(int16_t *out) {
  if (!out) return 0;
  LinkState &s = state();
  std::lock_guard<std::mutex> g(s.buf_mu);
  uint8_t lo = 0, hi = 0;
  if (ring_fifo_pop(&s.error_fifo, &lo) != 0) {
    *out = 0;
    return 0;
  }
  if (ring_fifo_pop(&s.error_fifo, &hi) != 0) hi = 0;
  *out = int16_t(uint16_t(lo | (hi << 8)));
  return 0;
}

// Counts bytes, not codes: three waiting codes give 6.
IOT_API int errorCode_count_read(void) {
  LinkState &s = state();
  std::lock_guard<std::mutex> g(s.buf_mu);
  return int(get_ring_fifo_size(&s.error_fifo));
}

IOT_API int test_lock_com_recv(void) { return serial::vehicle_link().receive_once(); }

IOT_API int lock_uart_handle(void) {
  serial::Link &link = serial::vehicle_link();
  serial_recv_cb cb = state().gd32_cb.load();
  return link.inbox().deliver(link.waits().deliver_ms, [] { return false; }, [cb](const uint8_t *f, int n) {
    if (cb) cb(reinterpret_cast<const char *>(f), n);
  });
}

// The link's own threads run the cycles with a stop (serial::Link); these
// entry points of the thread table run them for ever.
IOT_API void *lock_uart_recv_loop(void *) {
  for (;;) test_lock_com_recv();
  return nullptr;
}

IOT_API void *lock_uart_handle_loop(void *) {
  for (;;) lock_uart_handle();
  return nullptr;
}

}  // extern "C"
