// Vehicle data: the motor-controller record, the status bits and the vehicle
// link's handlers for vehicle state, node information and boot traffic.
#include "peripherals/tarlo_ecu.h"

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

#include "core/iot_log.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "peripherals/peripherals_deps.h"
#include "peripherals/tarlo_ecu_battery.h"
#include "peripherals/tarlo_ecu_internal.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"

// Guards the total size only; swapping two fields of equal size would still pass.
static_assert(sizeof(mc_info_t) == 106, "mc_info layout");

namespace vehicle {

// All bytes 0xFF is the record's state before any data, so a 16-bit field reads 65535 until its
// handler stores a value.
EcuState::EcuState() : ble{post_BlePackageProtocol, set_power_key_line} { memset(&mc, 0xFF, sizeof(mc)); }

EcuState &ecu() {
  static EcuState *s = new EcuState;  // never destroyed: detached threads use it until exit
  return *s;
}

// Returns a whole copy taken under the lock, so its fields belong together and stay unchanged
// while the caller works with them.
mc_info_t mc_info_copy() {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.mc_mu);
  return s.mc;
}

// Lock-free: a reader never waits on a link thread, and a getter called from
// outside (a debugger on the bench) cannot race with the writers.
uint8_t bits_field8() { return ecu().bits.load(); }

// The read, change and write happen under one lock; otherwise two handlers changing different bits
// at once could lose one of the changes.
void set_bits(uint8_t mask, bool on) {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.bits_mu);
  s.bits = on ? uint8_t(s.bits | mask) : uint8_t(s.bits & ~mask);
}

// Replaces only the bits in mask. With bits 0x0F, mask 0x06 and value 0x02, the result is 0x09 |
// 0x02 = 0x0B.
void set_bits_masked(uint8_t mask, uint8_t value) {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.bits_mu);
  s.bits = uint8_t((s.bits & ~mask) | (value & mask));
}

uint32_t sys_status_count() { return ecu().sys_status_count.load(); }
// Returns the count after adding, so the first call after a status frame yields 1.
uint32_t sys_status_count_add() { return ecu().sys_status_count.fetch_add(1) + 1; }
void clear_bike_on() { set_bits(BITS_BIKE_ON, false); }

void set_ble_side(const BleSide &side) {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.ble_mu);
  s.ble = side;
}

// Hands out a copy so that callers invoke the callbacks without holding ble_mu; a callback may
// then call set_ble_side() without deadlocking.
BleSide ble_side() {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.ble_mu);
  return s.ble;
}

bool ota_mode() { return providers::modes().ota() == 1; }

int send_vehicle(const uint8_t *frame, int len) { return dev_send_to_GD32(reinterpret_cast<const char *>(frame), len); }

// Re-sends a frame with a new source byte (and CRC) on the vehicle port.
int resend_with(const serial::FrameView &v, uint8_t dst, uint8_t src, bool keep_payload) {
  uint8_t out[lock_link_max_frame];
  int n = serial::build_frame(out, int(sizeof(out)), dst, src, v.msg_id(), keep_payload ? v.payload() : nullptr,
                              keep_payload ? v.payload_len() : 0);
  if (n == 0) return -1;
  // The original end byte replaces the one build_frame() wrote, and sealing comes last so that it
  // covers the finished frame.
  out[n - 1] = v.end_byte();
  serial::seal_frame(out, n);
  return send_vehicle(out, n);
}

void reset_for_tests() {
  EcuState &s = ecu();
  {
    std::lock_guard<std::mutex> g(s.mc_mu);
    memset(&s.mc, 0xFF, sizeof(s.mc));
  }
  {
    std::lock_guard<std::mutex> g(s.bits_mu);
    s.bits = 0;
  }
  s.ctl_system_power.store(3);
  s.sys_status_count.store(0);
  set_ble_side(BleSide{post_BlePackageProtocol, set_power_key_line});
}

}  // namespace vehicle

using serial::view_frame;
using vehicle::ecu;
using vehicle::EcuState;

namespace {

// Stores into the record under its lock.
template <typename F>
void with_mc(F &&fn) {
  // The callback runs with mc_mu held, and the mutex is not recursive: calling mc_info_copy() or
  // clear_mc_info_t() from inside it would deadlock. Handlers therefore decode and check the
  // payload first and keep the callback to a plain store.
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.mc_mu);
  fn(s.mc);
}

bool is_battery_node(uint8_t n) { return n == NODE_BMS1 || n == NODE_BMS2 || n == NODE_BMS3; }

// Gives handlers their result directly: 1 when the frame was taken as a reply, 0 when it was not.
int capture(const uint8_t *frame, int len) { return lock_link::capture_reply(frame, len) ? 1 : 0; }

}  // namespace

extern "C" {

// Clears only vehicle_info, borrowing the controller record's lock; the record itself and the
// status bits keep their values.
IOT_API int init_tarlo_ecu(void) {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.mc_mu);
  s.vehicle_info.fill(0);
  return 1;
}

// The pointer goes to the live record and bypasses mc_mu, so fields can change between two reads.
// Use mc_info_copy() where several fields must match.
IOT_API mc_info_t *motor_info_get_protocol(void) { return &ecu().mc; }

IOT_API void clear_mc_info_t(void) {
  with_mc([](mc_info_t &m) { memset(&m, 0xFF, sizeof(m)); });
}

IOT_API int get_Bits_Field8_t(uint8 *out) {
  if (!out) return 0;
  *out = vehicle::bits_field8();
  return 1;
}

IOT_API void clear_Bits_Field8_t(void) {
  EcuState &s = ecu();
  std::lock_guard<std::mutex> g(s.bits_mu);
  s.bits = 0;
}

IOT_API int get_BikeOnStatus(void) { return vehicle::bits_field8() & BITS_BIKE_ON ? 1 : 0; }
IOT_API int get_system_status(void) { return get_BikeOnStatus(); }
IOT_API int get_MotorLockStatus(void) { return vehicle::bits_field8() & BITS_MOTOR_LOCKED ? 1 : 0; }

// handle_sys_status() compares incoming states with this value, so it has to be set before the
// vehicle announces the new state, or the waiting power command is not ended by it.
IOT_API int set_system_power(int v) {
  ecu().ctl_system_power.store(v);
  return v;
}
IOT_API int get_system_power(void) { return ecu().ctl_system_power.load(); }

/* ---- ignored messages ---- */
IOT_API int handle_state(const uint8 *, int) { return 0; }
IOT_API int handle_bikeId(const uint8 *, int) { return 0; }
IOT_API int handle_nextServiceTurn(const uint8 *, int) { return 0; }
IOT_API int handle_bikeServiceRequired(const uint8 *, int) { return 0; }
IOT_API int handle_wokenForLoraCh(const uint8 *, int) { return 0; }
IOT_API int handle_movementDetected(const uint8 *, int) { return 0; }
IOT_API int handle_batteryLevel(const uint8 *, int) { return 0; }
IOT_API int handle_rotationRpm(const uint8 *, int) { return 0; }

/* ---- values: a payload shorter than the value read is refused like an empty one ---- */
IOT_API int handle_odo(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() < 4) return -1;
  uint32_t odo = v->u32(0);
  with_mc([odo](mc_info_t &m) { m.odo = odo; });
  return 0;
}

IOT_API int handle_odoRange(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() < 4) return -1;
  // The division truncates, so 1234567 is stored as 123. The 16-bit field holds the quotient as
  // long as the raw value stays below 655360000.
  uint16_t range = uint16_t(v->u32(0) / 10000u);
  with_mc([range](mc_info_t &m) { m.odorange = range; });
  return 0;
}

IOT_API int handle_supportLevel(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() < 1) return -1;
  uint8_t level = v->payload()[0];
  with_mc([level](mc_info_t &m) { m.CurrentSupportLevel = level; });
  return 0;
}

IOT_API int handle_motor_pwr_out(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() < 2) return -1;
  uint16_t p = v->u16(0);
  with_mc([p](mc_info_t &m) { m.MotorPowerOut = p; });
  return 0;
}

IOT_API int handle_human_pwr(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() < 2) return -1;
  uint16_t p = v->u16(0);
  with_mc([p](mc_info_t &m) { m.HumanPower = p; });
  return 0;
}

// Chooses by source node: motor codes are pushed to the error queue and kept as the latest status,
// battery frames go whole to the battery module, and other sources are accepted without effect.
// Nothing is filtered here, so a repeated or zero motor code is passed on as well.
IOT_API int handle_error(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  if (v->src() == NODE_MOTOR) {
    if (v->payload_len() < 2) return -1;
    uint16_t code = v->u16(0);
    errorCode_push(code);
    with_mc([code](mc_info_t &m) { m.ErrorStatus = code; });
    return 0;
  }
  if (is_battery_node(v->src())) return battery::handle_battery_error(frame, len);
  return 0;
}

/* ---- node information ---- */
IOT_API int handle_softWareVersion(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v) return -1;
  if (v->payload_len() == 0 || v->dst() != NODE_IOT) return 0;
  // A pending request gets the frame first, and a captured reply returns before the store below,
  // so it does not update the motor's SoftwareVersion in the record.
  if (lock_link::request_pending() && capture(frame, len)) return 1;
  if (v->src() == NODE_MOTOR) {
    if (v->payload_len() < 4) return -1;
    with_mc([&v](mc_info_t &m) { memcpy(m.SoftwareVersion, v->payload(), 4); });
  }
  return 0;
}

// Unlike the software version, the motor's serial number is stored before the frame is offered to
// a request. A motor payload under 24 bytes is refused and not offered at all.
IOT_API int handle_serialnumber(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  if (v->dst() != NODE_IOT) return 0;
  if (v->src() == NODE_MOTOR) {
    if (v->payload_len() < 24) return -1;
    with_mc([&v](mc_info_t &m) { memcpy(m.SerialNumber, v->payload(), 24); });
  }
  return capture(frame, len);
}

// Keeps nothing in the record: the value reaches only a request waiting for it, and frames for
// other nodes are ignored with 0.
IOT_API int handle_hardwareVersion(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  return v->dst() == NODE_IOT ? capture(frame, len) : 0;
}

IOT_API int handle_configHmiUartProtocol(const uint8 *frame, int len) { return handle_hardwareVersion(frame, len); }

IOT_API int handle_cmd_branch(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v) return -1;
  if (v->payload_len() != 0 && v->dst() == NODE_IOT) return capture(frame, len);
  return 0;
}

IOT_API int handle_cmd_model_msg(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v) return -1;
  if (v->payload_len() != 0) {
    if (v->dst() == NODE_IOT && (v->src() == NODE_MOTOR || v->src() == NODE_DISPLAY)) return capture(frame, len);
    return 0;
  }
  // A query for this unit's own model text, answered back to the asker.
  static const uint8_t kModel[] = {'Q', 'u', 'b', 'o', '2', '0'};
  uint8_t out[32];
  // Source and destination are swapped, so the answer appears to come from whichever node the
  // query addressed.
  int n = serial::build_frame(out, int(sizeof(out)), v->src(), v->dst(), v->msg_id(), kModel, int(sizeof(kModel)));
  return n ? vehicle::send_vehicle(out, n) : -1;
}

IOT_API int handle_slave_master_mode(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v) return -1;
  plat::console_printf("## handle_slave_master_mode: %d \r\n", v->payload_len());
  // The replies matched here are addressed to NODE_FLASHER, not NODE_IOT as in the handlers above.
  if (v->payload_len() != 0 && v->dst() == NODE_FLASHER && (v->src() == NODE_MOTOR || v->src() == NODE_DISPLAY))
    return capture(frame, len);
  return 0;
}

/* ---- version and boot relays ---- */
IOT_API int handle_bootVersion(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v) return -1;
  if (v->payload_len() != 0) {
    if (v->dst() == NODE_IOT || v->dst() == NODE_FLASHER) return capture(frame, len);
    if (v->dst() == NODE_APP) return 0;
    return vehicle::resend_with(*v, v->dst(), NODE_IOT, true);
  }
  if (v->dst() == NODE_IOT) return vehicle::resend_with(*v, NODE_GD32, v->src(), false);
  return -1;
}

// Differs from handle_bootVersion() in three ways: it refuses everything during an update,
// forwards an empty query whatever its destination, and captures answers for this unit only, so
// those for the flasher or the app are sent on.
static int gd_version_relay(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v) return -1;
  if (v->payload_len() != 0) {
    if (v->dst() == NODE_IOT) return capture(frame, len);
    return vehicle::resend_with(*v, v->dst(), NODE_IOT, true);
  }
  return vehicle::resend_with(*v, NODE_GD32, v->src(), false);
}

IOT_API int handle_cmd_gd_app_version(const uint8 *frame, int len) { return gd_version_relay(frame, len); }
IOT_API int handle_cmd_gd_boot_version(const uint8 *frame, int len) { return gd_version_relay(frame, len); }

// Has no refusal during an update, because the update's own messages arrive here. Filled frames
// for this unit go to the updater unless NODE_GD32 sent them; those, and frames for the flasher,
// are replies to a request.
IOT_API int handle_bootMessage(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v) return -1;
  if (v->payload_len() != 0) {
    if (v->dst() == NODE_IOT && v->src() != NODE_GD32) return handle_opencpu_upgrade_task(1, frame, len);
    if ((v->dst() == NODE_IOT && v->src() == NODE_GD32) || v->dst() == NODE_FLASHER) return capture(frame, len);
    return 0;
  }
  if (v->dst() != NODE_IOT) return 0;
  // The first byte is 1 while no update runs and 0 during one.
  const uint8_t state[2] = {uint8_t(vehicle::ota_mode() ? 0 : 1), 0};
  uint8_t out[16];
  int n = serial::build_frame(out, int(sizeof(out)), v->src(), v->dst(), v->msg_id(), state, 2);
  return vehicle::send_vehicle(out, n);
}

/* ---- vehicle state ---- */
IOT_API int handle_cmd_motor_lock(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  // Only bit 0 counts: 0x03 sets the locked bit and 0x02 clears it.
  vehicle::set_bits(BITS_MOTOR_LOCKED, v->payload()[0] & 0x01);
  if (v->dst() == NODE_REMOTE) capture(frame, len);
  return 0;
}

IOT_API int handle_cmd_motor_light(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  vehicle::set_bits(BITS_LIGHT_ON, v->payload()[0] & 0x01);
  // The light reply is recognised by its source, the display, whereas the lock reply is recognised
  // by its destination. In both cases the capture result is dropped and the handler returns 0.
  if (v->src() == NODE_DISPLAY) capture(frame, len);
  return 0;
}

IOT_API int handle_sys_status(const uint8 *frame, int len) {
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() == 0) return -1;
  EcuState &s = ecu();
  s.sys_status_count.store(0);
  uint8_t power = v->payload()[0];
  vehicle::set_bits(BITS_BIKE_ON, power != 0);
  // Only the vehicle's own announcement of the state a power command waits for ends it.
  const int waited = s.ctl_system_power.load();
  if ((power == waited || waited == POWER_STATE_ANY) && v->dst() == NODE_BROADCAST && lock_link::request_pending())
    capture(frame, len);
  return 0;
}

IOT_API int handle_disp_status(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v) return -1;
  const uint8_t *p = v->payload();
  if (v->dst() == NODE_IOT) {
    if (v->payload_len() < 6) return -1;
    // The speed is a 10-bit value whose two low bits sit at the top of p[2]. With p[2] = 0xC0 and
    // p[3] = 0x19 it is 3 + 25 * 4 = 103.
    uint16_t speed = uint16_t(((p[2] >> 6) & 0x03) | (p[3] << 2));
    uint16_t cadence = p[5];
    with_mc([speed, cadence](mc_info_t &m) {
      m.BikeSpeed = speed;
      m.Candence = cadence;
    });
    return 0;
  }
  if (v->dst() != NODE_APP) return 0;
  // The length must be exact here, since the rearranging below reads up to p[8]; the branch above
  // needs only the first six bytes.
  if (v->payload_len() != 10) return -1;
  // Reorders the display's bytes for the app: p[8] moves to the front and p[0] to index 4, while
  // p[1], p[4] and p[9] are left out. Mask 0xDC drops bits 0, 1 and 5 of p[2] but keeps its top
  // two, so the speed stays readable in the same place.
  const uint8_t out_payload[10] = {uint8_t(p[8] & 0x7F), 0, uint8_t(p[2] & 0xDC), p[3], uint8_t(p[0] & 0x7F),
                                   p[5], p[6], uint8_t(p[7] & 0x03), 0, 0};
  uint8_t out[20];
  int n = serial::build_frame(out, int(sizeof(out)), NODE_APP, NODE_DISPLAY, 0xF104, out_payload, 10);
  out[n - 1] = v->end_byte();
  serial::seal_frame(out, n);
  dhex("--->>> APP_STATUS_F104 <<<---", out, n);
  vehicle::BleSide side = vehicle::ble_side();
  // An empty callback means the frame is dropped, still with result 0.
  if (side.post_package) side.post_package(out, n);
  return 0;
}

IOT_API int handle_disp_ctrl(const uint8 *frame, int len) {
  if (vehicle::ota_mode()) return -1;
  auto v = view_frame(frame, len);
  if (!v || v->payload_len() != 4) return -1;
  const uint8_t *p = v->payload();
  // Packs the flags into one byte: bits 0 to 3 of p[0] stay, its bit 5 moves to bit 4, and bit 0
  // of p[1] becomes bit 5. For p[0] = 0x25 and p[1] = 0x01 this gives 0x05 | 0x10 | 0x20 = 0x35.
  // The remaining input bits are not passed on.
  uint8_t b0 = uint8_t((p[0] & 0x0F) | (((p[0] >> 5) & 1) << 4) | ((p[1] & 1) << 5));
  const uint8_t out_payload[4] = {b0, 0, 0, 0};
  // Exactly ten bytes of framing plus the four payload bytes, so a longer payload needs a larger
  // buffer.
  uint8_t out[14];
  int n = serial::build_frame(out, int(sizeof(out)), NODE_APP, NODE_DISPLAY, 0xF103, out_payload, 4);
  out[n - 1] = v->end_byte();
  serial::seal_frame(out, n);
  dhex("--->>> APP_CTRL_F103 <<<---", out, n);
  vehicle::BleSide side = vehicle::ble_side();
  if (side.post_package) side.post_package(out, n);
  return 0;
}

}  // extern "C"
