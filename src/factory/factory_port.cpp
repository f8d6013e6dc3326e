// Factory test port: start-up, the five receive buffers shared by the receive
// and dispatch threads, dispatch by message id and the request operations.
// The handlers are in factory_handlers.cpp.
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
#include "peripherals/serial_link.h"
#include "peripherals/usart_request.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace factory {
namespace {

constexpr int kByteWaitMs = 100;      // between the bytes of one frame on this port
constexpr int kHandleWaitMs = 2000;   // single dispatch cycle: wait for a full buffer
constexpr int kFreeWaitMs = 1000;     // single receive cycle: wait for a free buffer
constexpr int kClosedPortMs = 100;    // single receive cycle: pause while the port is not open

using Pool = serial::SlotPool<ECU_BUF_COUNT, ECU_BUF_SIZE>;

struct FactoryState {
  Pool pool;  // ecu_buf_list, usart_ecu_buf_mutex, usart_ecu_buf_cond
  std::atomic<serial_recv_cb> ecu_cb{nullptr};
  std::atomic<unsigned long> dispatched{0};
};

FactoryState &state() {
  static FactoryState *s = new FactoryState;  // never destroyed: detached threads use it until exit
  return *s;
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
  serial::factory_link().dispatch(frame, len);
}

Counters counters() { return Counters{state().dispatched.load(), serial::factory_link().dropped()}; }

void reset_for_tests() {
  FactoryState &s = state();
  serial::factory_link().reset();
  s.ecu_cb.store(nullptr);
  s.dispatched = 0;
}

}  // namespace factory

namespace serial {
Link &factory_link() {
  static Link *l = [] {
    auto *link = new Link(Link::Config{"test_factory_com_recv", &factory_port(), LengthField::kTwoBytes,
                                       ECU_BUF_SIZE, &factory::state().pool, handle_factory_item,
                                       FACTORY_ITEM_COUNT});
    Link::Waits w;
    w.byte_ms = factory::kByteWaitMs;
    w.room_ms = factory::kFreeWaitMs;
    w.deliver_ms = factory::kHandleWaitMs;
    w.closed_port_ms = factory::kClosedPortMs;
    link->set_waits(w);
    link->set_delivery(factory::dispatch);
    return link;
  }();
  return *l;  // never destroyed: its threads run until exit
}
}  // namespace serial

using factory::state;

extern "C" {

IOT_API int init_factory_usart(void) {
  serial::Link &link = serial::factory_link();
  link.inbox().clear();
  request_ecu_mutex_init();
  if (!serial::factory_port().open_port()) {  // prints the open failure with errno
    plat::console_printf("%d/%s open_com_failed.\n", __LINE__, "init_factory_usart");
    return 0;
  }
  keste_log(1, "open com success :%s.\n", serial::factory_port().device());
  plat::console_printf("\n ecu_open_com return:%d\n", 1);
  link.start_delivery();
  link.start_receiver();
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
  return serial::factory_link().slot().request(request, len, wait_seconds * 1000, reply, factory::write_ecu,
                                               "request_ecu_data", " request_ecu_data ready send ");
}

IOT_API int request_ecu_ms_data(const uint8 *request, int len, int, uint8 *reply) {
  return serial::factory_link().slot().request(request, len, 100, reply, factory::write_ecu, "request_ecu_ms_data",
                                               " request_ecu_data ready send ");
}

IOT_API int test_factory_com_recv(void) { return serial::factory_link().receive_once(core::this_stop()); }

IOT_API int factory_uart_handle(void) {
  serial::Link &link = serial::factory_link();
  return link.deliver_once(link.waits().deliver_ms, core::this_stop());
}

// Entry points of the thread table; the link's own threads run the same
// cycles with a stop.
IOT_API void *factory_uart_recv_loop(void *) {
  for (;;) test_factory_com_recv();
  return nullptr;
}

IOT_API void *factory_uart_handle_loop(void *) {
  for (;;) factory_uart_handle();
  return nullptr;
}

}  // extern "C"
