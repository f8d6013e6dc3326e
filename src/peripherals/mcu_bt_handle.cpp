// BLE-MCU link: start-up, the 64-slot receive pool, receive, delivery and
// poll threads, routing between the phone app, this unit and the vehicle, the
// request slot, the backup-battery record, the key line and caret commands.
#include "peripherals/mcu_bt_handle.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "peripherals/peripherals_deps.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_port.h"
#include "peripherals/serial_link.h"
#include "peripherals/usart_request.h"
#include "core/worker.h"
#include "platform/platform.h"

namespace ble_link {
namespace {

constexpr uint8_t kFactoryTester = 0x09;
constexpr int kHostBufs = 4;

using Pool = serial::SlotPool<BLE_SLOT_COUNT, BLE_SLOT_SIZE>;

struct BleState {
  Pool pool;  // the receive pool (usart_buf_mutex, usart_buf_cond)
  std::atomic<serial_recv_cb> cb{nullptr};

  std::mutex bat_mu;
  iot_battery_t bat{};

  std::atomic<int> app_init_ok{0};
  std::atomic<int> dfu_status{0};
  std::atomic<bool> started{false};

  // Host message queue (bt_buf_list), under host_mu.
  std::mutex host_mu;
  std::condition_variable host_cv;
  std::array<std::array<uint8_t, BT_MSG_MAX>, kHostBufs> host_bufs{};
  std::array<uint8_t, kHostBufs> host_state{};
  std::array<int, kHostBufs> host_len{};
  core::Worker host_worker{"ble host messages"};

  // MAC cache.
  std::mutex mac_mu;
  std::condition_variable mac_cv;
  std::array<uint8_t, 6> mac{};
  // Counts address replies, so a waiter can tell that a new one came even if the address is the
  // same as before.
  uint64_t mac_seq = 0;

  core::Worker poll_worker{"ble poll"};

};

// Waits of the link in milliseconds, through the platform's time scale like
// every wait of the link (plat::set_time_scale, the one knob tests turn).
constexpr int kRequestWaitMs = 2000;  // request_mcu_data
constexpr int kPollGapMs = 5000;      // between the two backup-battery queries
constexpr int kIdleMs = 1000;         // poll's sleep while OTA or factory mode is on
constexpr int kMacWaitMs = 1000;      // get_bt_mac_info, per try

BleState &st() {
  static BleState *s = new BleState;  // never destroyed: detached threads use it until exit
  return *s;
}

// Sleeps ms unless the thread's worker is stopped; false then.
bool coop_sleep(int ms) { return core::stoppable_sleep_ms(ms); }

int send_ble(const uint8_t *f, int n) { return dev_send_to_bluetooth(reinterpret_cast<const char *>(f), n); }
int send_vehicle(const uint8_t *f, int n) { return dev_send_to_GD32(reinterpret_cast<const char *>(f), n); }

// A copy of the frame with a new source (and CRC), sent with send.
int resourced(const serial::FrameView &v, int (*send)(const uint8_t *, int)) {
  uint8_t out[BLE_SLOT_SIZE];
  // The copy lives in a slot-sized stack buffer, so a longer frame is refused before the memcpy.
  if (v.len > int(sizeof(out))) return 0;
  memcpy(out, v.bytes, size_t(v.len));
  out[2] = NODE_IOT;
  serial::seal_frame(out, v.len);
  return send(out, v.len);
}

// Returns 0 only when the frame cannot be built in 256 bytes; 1 means it was handed to the writer,
// not that the BLE MCU answered.
int caret(uint8_t cmd, const uint8_t *params, int n) {
  uint8_t out[256];
  int len = serial::build_caret_frame(out, int(sizeof(out)), cmd, params, n);
  if (len <= 0) return 0;
  write_data_to_mcu(out, len);
  return 1;
}

// Frames on the BLE port carry their length in the low byte alone, so handlers here must parse
// with this and not with the plain view_frame that router_ble_data uses.
std::optional<serial::FrameView> ble_view(const uint8 *frame, int len) {
  return serial::view_frame(frame, len, serial::LengthField::kLowByteOnly);
}

}  // namespace

// Returns a snapshot taken under bat_mu, so the fields belong together even while a handler is
// storing new readings.
iot_battery_t battery_copy() {
  BleState &s = st();
  std::lock_guard<std::mutex> g(s.bat_mu);
  return s.bat;
}

int free_slots() { return st().pool.free_count(); }

bool request_pending() { return serial::ble_link().slot().pending(); }
bool capture_reply(const uint8_t *frame, int len) { return serial::ble_link().slot().capture(frame, len); }

PortHandover release_port_for_dfu() {
  PortHandover h;
  st().dfu_status = 1;  // the poll idles
  h.was_open = serial::ble_port().is_open();
  // Receive and delivery threads stopped, the port closed: no byte of the
  // transfer reaches the link.
  if (!serial::ble_link().release())
    plat::console_printf("%d/%s the link's threads did not stop in time.\n", __LINE__, "release_port_for_dfu");
  return h;
}

void reacquire_port_after_dfu(const PortHandover &h) {
  if (h.was_open && !serial::ble_link().reacquire())
    plat::console_printf("%d/%s open com failed.\n", __LINE__, "reacquire_port_after_dfu");
  st().dfu_status = 0;
}

bool dfu_port_taken() { return st().dfu_status.load() != 0; }

void reset_for_tests() {
  BleState &s = st();
  serial::ble_link().reset();  // pool emptied, the assembler afresh
  {
    std::lock_guard<std::mutex> g(s.bat_mu);
    s.bat = iot_battery_t{};
  }
  {
    std::lock_guard<std::mutex> g(s.mac_mu);
    s.mac.fill(0);
  }
  {
    std::lock_guard<std::mutex> g(s.host_mu);
    s.host_state.fill(0);
  }
  s.cb.store(nullptr);
  s.app_init_ok = 0;
  s.dfu_status = 0;
}

}  // namespace ble_link

namespace serial {
Link &ble_link() {
  static Link *l = new Link(Link::Config{"lte_uart_recv", &ble_port(), LengthField::kLowByteOnly, BLE_SLOT_SIZE,
                                         &::ble_link::st().pool, ble_handle_item, BLE_HANDLE_ITEM_COUNT,
                                         " ble get new buf failed "});
  return *l;  // never destroyed: its threads run until exit
}
}  // namespace serial

using ble_link::BleState;
using ble_link::st;

extern "C" {

// These frames and the two key commands below go out exactly as stored, without seal_frame, so a
// change to any byte means working out the checksum again.
const uint8 ble_read[2][10] = {
    {0x02, 0x07, 0x06, 0x02, 0xF4, 0x00, 0x00, 0x2E, 0xD9, 0x03},
    {0x02, 0x07, 0x06, 0x04, 0xF4, 0x00, 0x00, 0xB7, 0xFE, 0x03},
};
const uint8 reset_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x01, 0x00, 0xEA, 0xF1, 0x03};
const uint8 set_key_cmd[12] = {0x02, 0x07, 0x06, 0x03, 0xF4, 0x02, 0x00, 0x00, 0x00, 0xDB, 0xC2, 0x03};

IOT_API int com_lock_init(void) { return 1; }  // the writer lock lives with the port
IOT_API int com_lock_deinit(void) { return 1; }
IOT_API int com_locked(void) {
  serial::ble_port().writer_lock().lock();
  return 0;
}
IOT_API int com_unlock(void) {
  serial::ble_port().writer_lock().unlock();
  return 0;
}
IOT_API int request_mcu_mutex_init(void) { return 1; }  // the slot's locks live with the link state
IOT_API int request_mcu_mutex_deinit(void) { return 1; }
IOT_API int request_mcu_mutex_locked(void) {
  serial::ble_link().slot().lock_requests();
  return 0;
}
IOT_API int request_mcu_mutex_unlock(void) {
  serial::ble_link().slot().unlock_requests();
  return 0;
}

IOT_API int get_new_buf(uint8 **slot) {
  if (!slot) return 0;
  *slot = st().pool.take();
  return *slot ? 1 : 0;
}

IOT_API int ble_push_buf_to_handle(uint8 *slot) {
  // Only a slot of the pool is read (its length byte).
  if (!slot || st().pool.index(slot) < 0 || !st().pool.fill(slot, slot[5] + FRAME_OVERHEAD)) {
    plat::console_printf("%d/%s  -push failed--- \r\n", __LINE__, "ble_push_buf_to_handle");
    return 0;
  }
  return 1;
}

IOT_API int free_new_buf(uint8 *slot) { return slot && st().pool.release(slot) ? 1 : 0; }

IOT_API int init_mcu_usart(void) {
  BleState &s = st();
  s.app_init_ok = 0;
  mcu_baud = 38400;
  com_lock_init();
  request_mcu_mutex_init();
  serial::Link &link = serial::ble_link();
  link.inbox().clear();
  if (OpenMCUCom() != 1) {
    plat::console_printf("%d/%s open com failed.\n", __LINE__, "init_mcu_usart");
    return 0;
  }
  // Frames that arrive during an update are dropped.
  link.set_admit([] { return providers::modes().ota() != 1; });
  link.set_delivery([](const uint8_t *f, int n) {
    serial_recv_cb cb = st().cb.load();
    if (cb) cb(reinterpret_cast<const char *>(f), n);
  });
  ble_recv_thread_create();
  link.start_delivery();
  ble_read_thread_create();
  return 1;
}

// Takes effect from the next delivered frame. With a null callback, complete frames are still
// taken from the pool and freed, but nobody sees them.
IOT_API int opencpu_bluetooth_recv_register(serial_recv_cb cb) {
  st().cb.store(cb);
  return 0;
}

IOT_API int lte_uart_recv(void) {
  serial::Link &link = serial::ble_link();
  link.set_admit([] { return providers::modes().ota() != 1; });
  return link.receive_once(core::this_stop());
}

IOT_API int lte_uart_handle(void) {
  serial::Link &link = serial::ble_link();
  serial_recv_cb cb = st().cb.load();
  return link.inbox().deliver(link.waits().deliver_ms, [] { return false; }, [cb](const uint8_t *f, int n) {
    if (cb) cb(reinterpret_cast<const char *>(f), n);
  });
}

IOT_API int communication_with_ble(void) {
  auto idle = [] {
    return providers::modes().factory() == 1 || providers::modes().ota() == 1 || st().dfu_status.load() != 0;
  };
  for (int row = 0; row < 2; ++row) {
    if (idle()) {
      ble_link::coop_sleep(ble_link::kIdleMs);
      return 0;
    }
    dev_send_to_bluetooth(reinterpret_cast<const char *>(ble_read[row]), 10);
    if (!ble_link::coop_sleep(ble_link::kPollGapMs)) return 0;
  }
  return 1;
}

// Entry points of the thread table; the link's own threads run the same
// cycles with a stop (ble_*_thread_create / _destroy).
IOT_API void *lte_uart_recv_loop(void *) {
  for (;;) lte_uart_recv();
  return nullptr;
}

// Has no stop control, unlike the receive and poll loops, and runs until the process ends.
IOT_API void *lte_uart_handle_loop(void *) {
  for (;;) lte_uart_handle();
  return nullptr;
}

IOT_API void *communication_with_ble_loop(void *) {
  for (;;) communication_with_ble();
  return nullptr;
}

IOT_API int ble_read_thread_create(void) {
  st().poll_worker.start([](const core::Stop &stop) {
    while (!stop.requested()) communication_with_ble();
  });
  return 0;
}
IOT_API int ble_read_thread_destroy(void) {
  st().poll_worker.stop();
  return 0;
}
IOT_API int ble_recv_thread_create(void) {
  serial::ble_link().set_admit([] { return providers::modes().ota() != 1; });
  serial::ble_link().start_receiver();
  return 0;
}
IOT_API int ble_recv_thread_destroy(void) {
  serial::ble_link().stop_receiver();
  return 0;
}

// Entry point for a received frame. The order of the checks matters: the source is tested first,
// then the tester's frames leave untouched, and only then does the destination choose between
// handling here and passing on.
IOT_API void dev_bluetooth_recv_handler(const char *data, int len) {
  const auto *frame = reinterpret_cast<const uint8 *>(data);
  if (!frame || len <= 0) return;
  dhex("--->>> ble_recv <<<---", frame, len);
  auto v = ble_link::ble_view(frame, len);
  if (!v) return;
  // Only the phone app and the BLE MCU itself speak on this port.
  if (v->src() != NODE_APP && v->src() != NODE_BLE) {
    plat::console_printf("%d/%s check_error \n", __LINE__, "dev_bluetooth_recv_handler");
    return;
  }
  // The BLE MCU's frames for the factory tester go to its port as they are.
  if (v->src() == NODE_BLE && v->dst() == ble_link::kFactoryTester) {
    write_data_to_ecu(data, len);
    return;
  }
  if (v->dst() == NODE_IOT)
    local_OpenCPU_frame(frame, len);
  else
    downlink_app_frame(frame, len);
}

// The first table entry with the frame's id wins. The result says only whether the id is listed:
// an entry without a handler also gives 1, and the handler's own result is dropped.
IOT_API int local_OpenCPU_frame(const uint8 *frame, int len) {
  auto v = ble_link::ble_view(frame, len);
  if (!v) return 0;
  plat::console_printf("## ble_msg_id =%x \r\n", v->msg_id());
  for (const auto &item : ble_handle_item) {
    if (item.msg_id == v->msg_id()) {
      if (item.handler) item.handler(frame, len);
      return 1;
    }
  }
  return 0;
}

IOT_API int downlink_app_frame(const uint8 *frame, int len) {
  auto v = ble_link::ble_view(frame, len);
  if (!v) return 0;
  const uint16_t id = v->msg_id();
  // Must come before the id tests below: a 0xF402 frame meant for the app also matches the vehicle
  // mask and would otherwise be sent to the vehicle.
  if (v->dst() == NODE_APP) {
    if (id == 0xF402) {
      // The BLE MCU reports the voltage high byte first; the app reads it low byte first.
      if (v->payload_len() < 2) return 0;
      // For example 3700 arrives as 0E 74 and leaves as 74 0E.
      const uint8_t p[2] = {v->payload()[1], v->payload()[0]};
      uint8_t out[12];
      int n = serial::build_frame(out, int(sizeof(out)), v->dst(), NODE_IOT, id, p, 2);
      // Carries over the end byte of the received frame in place of the one build_frame wrote.
      out[n - 1] = v->end_byte();
      return post_BlePackageProtocol(out, n);
    }
    return ble_link::resourced(*v, post_BlePackageProtocol);
  }
  // The app's commands for vehicle nodes (0xF4xx and the battery ids 0xF5xx
  // alike) leave with this unit as source.
  if ((id & 0xF400) == 0xF400) return ble_link::resourced(*v, ble_link::send_vehicle);
  plat::console_printf("## ble_msg_id =%x \r\n", id);
  // These ids miss the mask above, since 0xF103 & 0xF400 is 0xF000. They are readdressed to the
  // motor node with the id raised by 2: 0xF103 becomes 0xF105, stored low byte first as 05 F1. The
  // payload and length stay, and sealing comes last because the header has changed.
  if (id == 0xF103 || id == 0xF104) {
    uint8_t out[BLE_SLOT_SIZE];
    if (v->len > int(sizeof(out))) return 0;  // longer than the port delivers: refused
    memcpy(out, frame, size_t(v->len));
    out[1] = NODE_MOTOR;
    out[2] = NODE_IOT;
    const uint16_t nid = uint16_t(id + 2);
    out[3] = uint8_t(nid & 0xFF);
    out[4] = uint8_t(nid >> 8);
    serial::seal_frame(out, v->len);
    return ble_link::send_vehicle(out, v->len);
  }
  // Any other id goes to the vehicle byte for byte, with the app or BLE MCU still named as source.
  return ble_link::send_vehicle(frame, len);
}

// Passes a frame on to the phone. Frames with this unit as source are dropped so that its own
// traffic is not sent back out; 0xF40D is the one id that gets this unit as its new source.
IOT_API int router_ble_data(const uint8 *frame, int len) {
  auto v = serial::view_frame(frame, len);
  if (!v) return 0;
  if (v->src() == NODE_IOT) return 0;  // this unit's own frame
  if (v->msg_id() == 0xF40D) return ble_link::resourced(*v, post_BlePackageProtocol);
  return post_BlePackageProtocol(frame, len);
}

// Returns 0 both when the package was sent and when it was refused, so callers that pass the
// result on, such as downlink_app_frame, cannot report success from it.
IOT_API int post_BlePackageProtocol(const uint8 *frame, int len) {
  uint8_t out[BLE_SLOT_SIZE + 8];
  // A frame over 247 bytes does not fit the package's length byte: refused.
  int n = serial::wrap_phone_package(out, int(sizeof(out)), frame, len);
  if (n <= 0) return 0;
  ble_link::send_ble(out, n);
  return 0;
}

IOT_API int post_Imei(const uint8 *frame, int len) { return post_BlePackageProtocol(frame, len); }

// Any non-zero value sends the set command, zero the reset command.
IOT_API int set_power_key_line(int key_line) {
  write_data_to_mcu(key_line ? set_key_cmd : reset_key_cmd, 12);
  return 0;
}

// Over 200 bytes is refused outright, not cut or split.
IOT_API int forward_date_lte2bt(const void *data, int len) {
  if (!data || len <= 0 || len > 200) return 0;
  return ble_link::caret(0x09, static_cast<const uint8_t *>(data), len);
}

// Only sends the query; the address arrives later through handle_bt_mac_info. get_bt_mac_info does
// both and waits.
IOT_API int get_bt_mac_info_cmd(void) {
  static const uint8_t zeros[7] = {};
  return ble_link::caret(0x0A, zeros, 7);
}

IOT_API int disconnect_bt_device(void) {
  static const uint8_t p = 0x01;
  return ble_link::caret(0xA2, &p, 1);
}

IOT_API int reboot_bt_device(void) {
  static const uint8_t p = 0x02;
  ble_link::caret(0x54, &p, 1);
  plat::console_printf("%d/%s --------ok\n", __LINE__, "reboot_bt_device");
  return 1;
}

IOT_API int request_mcu_data(const uint8 *request, int len, int, uint8 *reply) {
  if (request && len > 0) dhex("--->>> request_bluetooth_data <<<---", request, len);
  return serial::ble_link().slot().request(request, len, int(core::scaled_ms(ble_link::kRequestWaitMs)), reply, write_com,
                                          "request_mcu_data");
}

IOT_API iot_battery_t *get_iot_battery_info(void) { return &st().bat; }

// Needs three payload bytes: voltage high byte, low byte, charging flag. 0E 74 01 gives 14 * 256 +
// 116 = 3700 and charging 1. A shorter payload leaves the record as it was.
IOT_API int handle_battery(const uint8 *frame, int len) {
  auto v = ble_link::ble_view(frame, len);
  if (!v || v->payload_len() < 3) return 0;
  plat::console_printf("## handle_battery  \r");
  BleState &s = st();
  std::lock_guard<std::mutex> g(s.bat_mu);
  s.bat.iot_battery_pack_voltage = uint16(v->payload()[0] * 256 + v->payload()[1]);
  s.bat.iot_battery_pack_charging = v->payload()[2];
  plat::console_printf("## voltage: %d  \r\n", s.bat.iot_battery_pack_voltage);
  return 0;
}

// Copies the message into the first free of four buffers, so the caller may reuse its data at
// once. When all four are taken the message is dropped; the result is 1 either way.
IOT_API int bt_msg_arrived_handle(const uint8 *data, int len) {
  if (!data || len <= 0 || len > BT_MSG_MAX) return 1;  // not queued
  BleState &s = st();
  {
    std::lock_guard<std::mutex> g(s.host_mu);
    for (int i = 0; i < 4; ++i) {
      if (s.host_state[size_t(i)] == 0) {
        memcpy(s.host_bufs[size_t(i)].data(), data, size_t(len));
        s.host_len[size_t(i)] = len;
        s.host_state[size_t(i)] = 2;
        break;
      }
    }
  }
  s.host_cv.notify_one();
  return 1;
}

namespace {
// One queued message to the SDK's callback; waits without limit for one (or
// the worker's stop).
void bt_host_cycle(const core::Stop *stop) {
  BleState &s = st();
  std::array<uint8_t, BT_MSG_MAX> msg{};
  int n = -1;
  {
    std::unique_lock<std::mutex> lk(s.host_mu);
    auto queued = [&s] {
      for (uint8_t v : s.host_state)
        if (v == 2) return true;
      return false;
    };
    if (stop)
      stop->wait(lk, s.host_cv, -1, queued);
    else
      s.host_cv.wait(lk, queued);
    for (int i = 0; i < 4; ++i) {
      if (s.host_state[size_t(i)] == 2) {
        msg = s.host_bufs[size_t(i)];
        n = s.host_len[size_t(i)];
        s.host_bufs[size_t(i)].fill(0);
        s.host_state[size_t(i)] = 0;
        break;
      }
    }
  }
  if (n >= 0) cb_bt_msg(reinterpret_cast<const char *>(msg.data()), n);
}
}  // namespace

IOT_API void *bt_handle_thread(void *) {
  for (;;) bt_host_cycle(nullptr);
  return nullptr;
}

IOT_API int mcu_bt_init(void) {
  BleState &s = st();
  {
    std::lock_guard<std::mutex> g(s.host_mu);
    s.host_state.fill(0);
  }
  get_bt_mac_info_cmd();
  {
    std::lock_guard<std::mutex> g(s.mac_mu);
    s.mac.fill(0);
  }
  s.host_worker.set_waker([] {
    { std::lock_guard<std::mutex> g(st().host_mu); }
    st().host_cv.notify_all();
  });
  s.host_worker.start([](const core::Stop &stop) {
    while (!stop.requested()) bt_host_cycle(&stop);
  });
  return 1;
}

IOT_API int mcu_bt_deinit(void) { return 1; }  // the condition lives with the link state

IOT_API int get_bt_mac_info(uint8 *mac) {
  if (!mac) return 0;
  BleState &s = st();
  std::unique_lock<std::mutex> lk(s.mac_mu);
  if (s.mac[0] || s.mac[1] || s.mac[2]) {
    memcpy(mac, s.mac.data(), 6);
    return 1;
  }
  for (int i = 0; i < 3; ++i) {
    uint64_t seq = s.mac_seq;
    lk.unlock();
    get_bt_mac_info_cmd();
    lk.lock();
    if (s.mac_cv.wait_for(lk, std::chrono::milliseconds(core::scaled_ms(ble_link::kMacWaitMs)), [&] { return s.mac_seq != seq; })) {
      memcpy(mac, s.mac.data(), 6);
      return 1;
    }
  }
  return 0;
}

IOT_API int handle_bt_mac_info(const uint8 *frame, int len) {
  // The address is the six bytes from offset 5, hence the minimum of 5 + 6 = 11.
  if (!frame || len < 11) return 0;
  BleState &s = st();
  {
    std::lock_guard<std::mutex> g(s.mac_mu);
    memcpy(s.mac.data(), frame + 5, 6);
    ++s.mac_seq;
  }
  s.mac_cv.notify_all();
  return 1;
}

IOT_API int get_bt_name_info(void) { return 1; }

IOT_API int app_init_success(void) {
  st().app_init_ok = 1;
  return 1;
}
IOT_API int get_app_init_success(void) { return st().app_init_ok.load(); }

// Blocks the caller for a full second after storing the status.
IOT_API int mcu_set_dfu_uart_status(int status) {
  st().dfu_status = status;
  plat::sleep_ms(1000);
  return 1;
}

// ---- BLE-only handlers ----

IOT_API int handle_battery_voltage(const uint8 *frame, int len) {
  auto v = ble_link::ble_view(frame, len);
  if (!v) return -1;
  // An empty payload is a query: it is passed to the BLE MCU with the asker kept as source, and
  // the stored record is neither read nor changed.
  if (v->payload_len() == 0) {
    uint8_t out[10];
    int n = serial::build_frame(out, int(sizeof(out)), NODE_BLE, v->src(), v->msg_id(), nullptr, 0);
    dev_send_to_bluetooth(reinterpret_cast<const char *>(out), n);
    return 0;
  }
  // Only the BLE MCU measures the backup battery.
  if (v->src() != NODE_BLE || v->dst() != NODE_IOT || v->payload_len() < 2) return 0;
  BleState &s = st();
  std::lock_guard<std::mutex> g(s.bat_mu);
  // Updates the voltage only; the charging flag is left to handle_battery.
  s.bat.iot_battery_pack_voltage = uint16(v->payload()[0] * 256 + v->payload()[1]);
  plat::console_printf("## battery_pack_voltage: %d  \r\n", s.bat.iot_battery_pack_voltage);
  return 0;
}

IOT_API int handle_main_battery_status(const uint8 *frame, int len) {
  auto v = ble_link::ble_view(frame, len);
  if (!v) return -1;
  BleState &s = st();
  if (v->src() == NODE_BLE) {
    if (v->payload_len() == 0) return 0;
    {
      std::lock_guard<std::mutex> g(s.bat_mu);
      s.bat.main_battery_status = v->payload()[0];
    }
    serial::ble_link().slot().capture(frame, len);
    return 0;
  }
  // The app only reads the status.
  uint8_t p[2] = {ble_link::battery_copy().main_battery_status, 0};
  uint8_t out[12];
  int n = serial::build_frame(out, int(sizeof(out)), v->src(), NODE_IOT, v->msg_id(), p, 2);
  return post_BlePackageProtocol(out, n);
}

IOT_API int handle_power_on_off(const uint8 *frame, int len) {
  auto v = ble_link::ble_view(frame, len);
  if (!v || v->payload_len() == 0) return 0;
  if (v->src() == NODE_BLE) {
    serial::ble_link().slot().capture(frame, len);
    return 0;
  }
  if (v->payload_len() < 2) return 0;
  uint8_t out[12];
  int n = serial::build_frame(out, int(sizeof(out)), v->src(), v->dst(), v->msg_id(), v->payload(), 2);
  return post_BlePackageProtocol(out, n);
}

}  // extern "C"
