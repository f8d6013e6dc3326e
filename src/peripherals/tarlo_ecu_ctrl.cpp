// Vehicle control (lock, light, power) and the extra-information queries.
#include <cstring>

#include "core/iot_log.h"
#include "iot/iotsdk.h"
#include "peripherals/peripherals_deps.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/tarlo_ecu_internal.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"

// Sends commands and queries to the vehicle's nodes and accepts a result only from a matching
// reply. Lock and light commands go through control, which resends until the reply echoes the
// wanted value. Power works differently: the BLE side's key line is driven while the power status
// is polled. The information queries copy a row of extra_read, send it through extra_query and
// place the payload at fixed offsets in the caller's buffer.
#define XQ(dst, src, id, n) {FRAME_START, dst, src, uint8(id & 0xFF), uint8(id >> 8), n, 0, 0, 0, FRAME_END}

extern "C" {

// Rows are indexed by enum ExtraRow, so both must keep the same order. The last XQ argument is the
// payload length; the two rows with 2 and 4 only supply addresses to the battery controls, which
// build their own frames.
const uint8 extra_read[EXTRA_READ_ROWS][10] = {
    XQ(0x03, 0x06, 0x0002, 0), XQ(0x03, 0x06, 0xF41B, 0), XQ(0x03, 0x06, 0xF41C, 0), XQ(0x01, 0x06, 0x0002, 0),
    XQ(0x01, 0x06, 0x0003, 0), XQ(0x01, 0x06, 0x0004, 0), XQ(0x05, 0x06, 0xF533, 2), XQ(0x05, 0x03, 0xF107, 4),
    XQ(0x01, 0x06, 0xF41B, 0), XQ(0x01, 0x06, 0xF41C, 0), XQ(0x08, 0x06, 0xF40D, 0), XQ(0x07, 0x06, 0xF413, 0),
};

}  // extern "C"

namespace {

constexpr int kTries = 3;

enum ExtraRow {
  kDispSw = 0, kDispModel, kDispBranch, kMotorSw, kMotorBoot, kMotorSn,
  kBmsStandby, kMainPowerOut, kMotorModel, kMotorBranch, kGdSw, kBleSw,
};

// Sends a control frame up to three times; ok = 1 on the first reply with the
// expected message id whose payload byte 0 is the expected value.
int control(const uint8_t *frame, int len, uint16_t msg_id, uint8_t expect, uint16 *ok) {
  uint8_t reply[256];
  for (int i = 0; i < kTries; ++i) {
    *ok = 0;
    int n = request_lock_com(frame, len, 2, reply);
    if (n == 0) {
      plat::console_printf("not response \r");
      continue;
    }
    auto v = serial::view_frame(reply, n);
    // The length is checked before byte 0 is read. A reply with the right id but another value
    // does not end the loop; the command is sent again.
    if (v && v->msg_id() == msg_id && v->payload_len() >= 1 && v->payload()[0] == expect) {
      *ok = 1;
      return 1;
    }
  }
  return 0;
}

// Returns 1 after copying at most slot bytes, without a terminator. A shorter payload leaves the
// rest of dst unchanged, and a failed query leaves all of it unchanged.
int extra_query(int row, int tries, uint8_t *dst, int slot, const char *every_reply = nullptr) {
  if (!dst) return 0;
  uint8_t frame[10];
  memcpy(frame, extra_read[row], sizeof(frame));
  serial::seal_frame(frame, 10);
  const uint16_t id = uint16_t(frame[3] | (frame[4] << 8));
  uint8_t reply[256];
  for (int i = 0; i < tries; ++i) {
    // The BLE version is asked over the MCU's own port; the other rows go over the vehicle link.
    int n = row == kBleSw ? request_mcu_data(frame, 10, 0, reply) : request_lock_com(frame, 10, 1, reply);
    if (n == 0) {
      plat::console_printf("not response \r");
      continue;
    }
    if (every_reply) plat::console_printf("%s", every_reply);
    // The BLE MCU's port counts only the low length byte.
    auto v = serial::view_frame(reply, n, row == kBleSw ? serial::LengthField::kLowByteOnly : serial::LengthField::kTwoBytes);
    if (!v || v->msg_id() != id) continue;
    int copy = v->payload_len() < slot ? v->payload_len() : slot;
    memcpy(dst, v->payload(), size_t(copy));
    return 1;
  }
  return 0;
}

}  // namespace

extern "C" {

// cmd must hold two bytes. Both are sent, but only cmd[0] has to come back as confirmation. With a
// null argument the result is 0 and *ok is not written.
IOT_API int get_ctrl_lock_info(const uint8 *cmd, uint16 *ok) {
  if (!cmd || !ok) return 0;
  const uint8_t payload[2] = {cmd[0], cmd[1]};
  uint8_t frame[12];
  int n = serial::build_frame(frame, int(sizeof(frame)), NODE_MOTOR, NODE_REMOTE, 0x011A, payload, 2);
  return control(frame, n, 0x011A, cmd[0], ok);
}

IOT_API int get_ctrl_light_info(const uint8 *cmd, uint16 *ok) {
  if (!cmd || !ok) return 0;
  const uint8_t payload[2] = {cmd[0], cmd[1]};
  uint8_t frame[12];
  int n = serial::build_frame(frame, int(sizeof(frame)), NODE_DISPLAY, NODE_IOT, 0x0119, payload, 2);
  return control(frame, n, 0x0119, cmd[0], ok);
}

}  // extern "C"

namespace {

// Sends the power status query (to the display, 0xF107) until the vehicle
// announces a state that ctl_system_power accepts: the state (0 off, 2 on),
// or -1 after three 2 s waits.
int power_announcement(uint8_t accept) {
  set_system_power(accept);
  uint8_t frame[10];
  int n = serial::build_frame(frame, int(sizeof(frame)), NODE_DISPLAY, NODE_REMOTE, 0xF107, nullptr, 0);
  uint8_t reply[256];
  int state = -1;
  for (int i = 0; i < kTries && state < 0; ++i) {
    int r = request_lock_com(frame, n, 2, reply);
    if (r == 0) {
      plat::console_printf("not response \r");
      continue;
    }
    // Only the vehicle's power status counts: a reply captured by another
    // handler meanwhile is not an announcement.
    auto v = serial::view_frame(reply, r);
    if (v && v->msg_id() == 0xF107 && v->payload_len() >= 1 && (accept == POWER_STATE_ANY || v->payload()[0] == accept))
      state = v->payload()[0];
  }
  set_system_power(3);
  return state;
}

}  // namespace

extern "C" {

IOT_API int get_vehicle_power_state(void) {
  int state = power_announcement(POWER_STATE_ANY);
  return state < 0 ? -1 : (state != 0 ? 1 : 0);
}

// The key line is a press: each press toggles the vehicle's power. So the
// state is asked first and the line pressed only when it differs; a repeated
// command (a cloud that lost the answer) leaves the vehicle as asked.
IOT_API int get_ctrl_ecu_info(const uint8 *cmd, uint16 *ok) {
  if (!cmd || !ok) return 0;
  *ok = 0;
  const bool on = cmd[0] != 0;
  const uint8_t expect = on ? 2 : 0;
  int now = power_announcement(POWER_STATE_ANY);
  if (now < 0) {
    plat::console_printf("bike power state unknown, key line not pressed \r");
    return 0;
  }
  if ((now != 0) == on) {
    *ok = 1;
    return 1;
  }
  vehicle::BleSide ble = vehicle::ble_side();
  if (ble.key_line) ble.key_line(0);  // pressed: key line value 1 (reset_key_cmd)
  // Only the announcement of the requested state confirms the press.
  if (power_announcement(expect) == expect) *ok = 1;
  if (ble.key_line) ble.key_line(1);  // released: key line value 0 (set_key_cmd)
  return *ok;
}

// Only the low byte of on is used. ok starts at 0 and is the result, so 1 means that the status
// was confirmed.
IOT_API int ebike_power_ctl(int on) {
  const uint8_t cmd[2] = {uint8_t(on & 0xFF), 0};
  uint16 ok = 0;
  get_ctrl_ecu_info(cmd, &ok);
  return ok;
}

IOT_API int set_motor_on_off(int value) {
  // Prepared but not sent: whether the unit should switch the motor itself is open.
  const uint8_t payload[4] = {uint8_t(value), 0, 0, 0};
  uint8_t frame[14];
  serial::build_frame(frame, int(sizeof(frame)), NODE_MOTOR, NODE_FLASHER, 0xF107, payload, 4);
  return 0;
}

IOT_API int get_display_software_version(uint8 *buf) { return extra_query(kDispSw, 3, buf, 4, "version_recv  \r"); }
IOT_API int get_display_model(uint8 *buf) { return extra_query(kDispModel, 3, buf, 20); }
IOT_API int get_display_branch(uint8 *buf) { return extra_query(kDispBranch, 3, buf, 30); }
IOT_API int get_motor_software_version(uint8 *buf) { return extra_query(kMotorSw, 3, buf, 4); }
IOT_API int get_motor_boot_version(uint8 *buf) { return extra_query(kMotorBoot, 3, buf, 4); }
IOT_API int get_motor_sn(uint8 *buf) { return extra_query(kMotorSn, 3, buf, 24); }
IOT_API int get_motor_model(uint8 *buf) { return extra_query(kMotorModel, 3, buf, 20); }
IOT_API int get_motor_branch(uint8 *buf) { return extra_query(kMotorBranch, 3, buf, 30); }
// The GD and BLE versions get five tries, the display and motor queries three.
IOT_API int get_gd_software_version(uint8 *buf) { return extra_query(kGdSw, 5, buf, 4); }
IOT_API int get_ble_software_version(uint8 *buf) { return extra_query(kBleSw, 5, buf, 4); }

// Needs 54 bytes: version at 0, model at 4, branch at 24. It returns 1 for any non-null buffer,
// even if queries failed, so preset the buffer to recognise missing parts.
IOT_API int get_extra_display_info_t(uint8 *buf) {
  if (!buf) return 0;
  get_display_software_version(buf);
  dhex("--->>> soft_recv <<<---", buf, 4);
  get_display_model(buf + 4);
  dhex("--->>> model_recv <<<---", buf + 4, 20);
  get_display_branch(buf + 24);
  dhex("--->>> branch_recv <<<---", buf + 24, 30);
  return 1;
}

// Writes bytes 24 to 105 and leaves the first 24 to the caller, so the buffer needs 106 bytes.
// Here too the result 1 says nothing about the single queries.
IOT_API int get_extra_motor_info_t(uint8 *buf) {
  if (!buf) return 0;
  get_motor_sn(buf + 24);
  dhex("--->>> sn_recv <<<---", buf + 24, 24);
  get_motor_software_version(buf + 48);
  dhex("--->>> mc_soft_recv <<<---", buf + 48, 4);
  get_motor_boot_version(buf + 52);
  dhex("--->>> boot_recv <<<---", buf + 52, 4);
  get_motor_model(buf + 56);
  dhex("--->>> model_recv <<<---", buf + 56, 20);
  get_motor_branch(buf + 76);
  dhex("--->>> branch_recv <<<---", buf + 76, 30);
  return 1;
}

IOT_API int get_extra_gd_info_t(uint8 *buf) {
  if (!buf) return 0;
  get_gd_software_version(buf);
  dhex("--->>> gd_software_version <<<---", buf, 4);
  return 1;
}

// The version goes to bytes 5 to 8; bytes 0 to 4 belong to the caller and are not touched.
IOT_API int get_extra_ble_info_t(uint8 *buf) {
  if (!buf) return 0;
  get_ble_software_version(buf + 5);
  dhex("--->>> ble_software_version <<<---", buf + 5, 4);
  return 1;
}

}  // extern "C"
