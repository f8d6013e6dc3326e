// Factory test port: start-up, the five receive buffers shared by the receive
// and dispatch threads, dispatch by message id and the request operations.
// The handlers are in factory_test.cpp.
#include "factory/iot_factory_test.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/iot_log.h"
#include "core/kest_common.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_port.h"
#include "peripherals/usart_request.h"
#include "platform/platform.h"

namespace factory {
namespace {

constexpr int kByteWaitMs = 100;      // per-byte wait of this port's assembler
constexpr int kHandleWaitMs = 2000;   // dispatch thread's wait for a full buffer
constexpr int kFreeWaitMs = 1000;     // receive thread's wait for a free buffer (re-checked)
constexpr int kClosedPortMs = 100;    // receive thread's pause while the port is not open

enum BufState : uint8_t { kFree = 0, kFilling = 1, kFull = 2 };

struct FactoryState {
  std::mutex buf_mu;                       // usart_ecu_buf_mutex
  std::condition_variable buf_cv;          // usart_ecu_buf_cond: a buffer became full
  std::condition_variable free_cv;         // a buffer became free again
  std::array<std::array<uint8_t, ECU_BUF_SIZE>, ECU_BUF_COUNT> ecu_buf_list{};
  std::array<uint8_t, ECU_BUF_COUNT> ecu_buf_list_v{};
  std::array<int, ECU_BUF_COUNT> ecu_buf_len{};
  int filling = -1;  // the receive side's buffer (state 1), kept across silences
  serial::ReplySlot slot;  // request_ecu_mutex, request_ecu_cond, request_ecu_resp_buf
  std::atomic<serial_recv_cb> ecu_cb{nullptr};
  std::atomic<bool> threads_started{false};
  std::atomic<unsigned long> dispatched{0};
  std::atomic<unsigned long> dropped{0};
};

FactoryState &state() {
  static FactoryState *s = new FactoryState;  // never destroyed: detached threads use it until exit
  return *s;
}

void free_all_buffers(FactoryState &s) {
  std::lock_guard<std::mutex> g(s.buf_mu);
  s.ecu_buf_list_v.fill(kFree);
  s.ecu_buf_len.fill(0);
  s.filling = -1;
  s.free_cv.notify_all();
}

// Step 1 of the receive loop: the first free buffer, cleared and marked as
// being filled. With all five taken, waits until the dispatcher frees one
// instead of retrying at once.
int take_free_buffer(FactoryState &s) {
  std::unique_lock<std::mutex> lk(s.buf_mu);
  if (s.filling >= 0 && s.ecu_buf_list_v[size_t(s.filling)] == kFilling) return s.filling;
  auto first_free = [&s] {
    for (int i = 0; i < ECU_BUF_COUNT; ++i)
      if (s.ecu_buf_list_v[size_t(i)] == kFree) return i;
    return -1;
  };
  int i = first_free();
  if (i < 0) {
    s.free_cv.wait_for(lk, std::chrono::milliseconds(kFreeWaitMs), [&] { return first_free() >= 0; });
    i = first_free();
    if (i < 0) return -1;
  }
  s.ecu_buf_list[size_t(i)].fill(0);
  s.ecu_buf_list_v[size_t(i)] = kFilling;
  s.filling = i;
  return i;
}

void ecu_push_buf_to_handle(FactoryState &s, int i, int len) {
  {
    std::lock_guard<std::mutex> g(s.buf_mu);
    if (i < 0 || i >= ECU_BUF_COUNT || s.ecu_buf_list_v[size_t(i)] != kFilling) {
      plat::console_printf("%d/%s  -push failed--- \r\n", __LINE__, "ecu_push_buf_to_handle");
      s.filling = -1;
      return;
    }
    s.ecu_buf_len[size_t(i)] = len;
    s.ecu_buf_list_v[size_t(i)] = kFull;
    s.filling = -1;
  }
  s.buf_cv.notify_one();
}

int write_ecu(const uint8_t *d, int n) { return write_data_to_ecu(reinterpret_cast<const char *>(d), n); }

}  // namespace

void dispatch(const uint8_t *frame, int len) {
  if (!frame || len < FRAME_OVERHEAD) return;
  uint16_t msg_id = uint16_t(frame[3] | (frame[4] << 8));
  int total = (frame[5] + 256 * frame[6] + FRAME_OVERHEAD) & 0xFFFF;
  if (total <= 254) {
    dhex("--->>> factory_mode_recv <<<---", frame, len);
    plat::console_printf("[factory_mode] ## msg_id =%x \r\n", msg_id);
  }
  state().dispatched++;
  for (const auto &item : handle_factory_item) {
    if (item.msg_id == msg_id) {
      if (item.handler) item.handler(frame, len);
      return;
    }
  }
}

Counters counters() { return Counters{state().dispatched.load(), state().dropped.load()}; }

void reset_for_tests() {
  FactoryState &s = state();
  free_all_buffers(s);
  s.slot.reset();
  s.ecu_cb.store(nullptr);
  s.dispatched = 0;
  s.dropped = 0;
}

}  // namespace factory

using factory::state;

extern "C" {

IOT_API int init_factory_usart(void) {
  auto &s = state();
  factory::free_all_buffers(s);
  request_ecu_mutex_init();
  if (!serial::factory_port().open_port()) {  // prints the open failure with errno
    plat::console_printf("%d/%s open_com_failed.\n", __LINE__, "init_factory_usart");
    return 0;
  }
  keste_log(1, "open com success :%s.\n", serial::factory_port().device());
  plat::console_printf("\n ecu_open_com return:%d\n", 1);
  bool expected = false;
  if (s.threads_started.compare_exchange_strong(expected, true)) {
    Thread_start(factory_uart_handle_loop, nullptr);
    Thread_start(factory_uart_recv_loop, nullptr);
  }
  return 1;
}

// The factory frames are dispatched by this port's own table; the registered
// receive handler is kept for the device table and never called.
IOT_API void dev_ECU_recv_handler(const char *, int) {}

IOT_API int opencpu_ECU_recv_register(serial_recv_cb cb) {
  state().ecu_cb.store(cb);
  return 0;
}

IOT_API int request_ecu_mutex_init(void) { return 1; }  // the slot's locks live with the port state

IOT_API int request_ecu_data(const uint8 *request, int len, int wait_seconds, uint8 *reply) {
  return state().slot.request(request, len, wait_seconds * 1000, reply, factory::write_ecu, "request_ecu_data",
                              " request_ecu_data ready send ");
}

IOT_API int request_ecu_ms_data(const uint8 *request, int len, int, uint8 *reply) {
  return state().slot.request(request, len, 100, reply, factory::write_ecu, "request_ecu_ms_data",
                              " request_ecu_data ready send ");
}

IOT_API int test_factory_com_recv(void) {
  auto &s = state();
  serial::Port &port = serial::factory_port();
  if (!port.is_open()) {
    plat::sleep_ms(factory::kClosedPortMs);
    return 0;
  }
  int i = factory::take_free_buffer(s);
  if (i < 0) return 0;
  // In state 1 the buffer belongs to this thread alone.
  serial::FrameAssembler fa(s.ecu_buf_list[size_t(i)].data(), ECU_BUF_SIZE, serial::LengthField::kTwoBytes);
  for (;;) {
    uint8_t byte = 0;
    int r = port.read_byte_ms(&byte, factory::kByteWaitMs);
    if (r != 1) return 0;  // a silence drops a partial frame; the buffer stays taken
    switch (fa.feed(byte)) {
      case serial::FrameAssembler::Result::kNone:
        continue;
      case serial::FrameAssembler::Result::kFrame:
        factory::ecu_push_buf_to_handle(s, i, fa.length());
        return 1;
      case serial::FrameAssembler::Result::kInvalid:
        s.dropped++;
        plat::console_printf("%d/%s check_error \n", __LINE__, "test_factory_com_recv");
        continue;
      case serial::FrameAssembler::Result::kOversize:
        s.dropped++;
        continue;
    }
  }
}

IOT_API int factory_uart_handle(void) {
  auto &s = state();
  auto first_full = [&s] {
    for (int i = 0; i < ECU_BUF_COUNT; ++i)
      if (s.ecu_buf_list_v[size_t(i)] == factory::kFull) return i;
    return -1;
  };
  {
    std::unique_lock<std::mutex> lk(s.buf_mu);
    s.buf_cv.wait_for(lk, std::chrono::milliseconds(factory::kHandleWaitMs), [&] { return first_full() >= 0; });
  }
  int handled = 0;
  for (;;) {
    int i;
    int len;
    {
      std::lock_guard<std::mutex> g(s.buf_mu);
      i = first_full();
      if (i < 0) break;
      len = s.ecu_buf_len[size_t(i)];
    }
    // In state 2 the buffer belongs to this thread alone.
    factory::dispatch(s.ecu_buf_list[size_t(i)].data(), len);
    ++handled;
    {
      std::lock_guard<std::mutex> g(s.buf_mu);
      s.ecu_buf_list_v[size_t(i)] = factory::kFree;
      s.ecu_buf_len[size_t(i)] = 0;
    }
    s.free_cv.notify_one();
  }
  return handled;
}

IOT_API void *factory_uart_recv_loop(void *) {
  for (;;) test_factory_com_recv();
  return nullptr;
}

IOT_API void *factory_uart_handle_loop(void *) {
  for (;;) factory_uart_handle();
  return nullptr;
}

}  // extern "C"
