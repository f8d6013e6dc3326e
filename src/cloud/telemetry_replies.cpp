// The extra-data and battery replies (asked by the cloud, answered on the
// cloud receive thread).
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "cloud/tarlo_handle.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_internal.h"
#include "config/iot_config.h"
#include "core/iot_log.h"
#include "core/providers.h"
#include "platform/platform.h"

namespace telemetry {
namespace {

// Answers two cloud requests, one for the unit's extra data and one for its batteries. Each answer
// first checks that the request holds a MsgId and that the unit has an IMEI, then samples the
// other subsystems through deps() and writes the values at fixed offsets in a frame. The frame
// goes out through publish_response. The extra-data frame starts as zeros and the battery frame as
// 0xFF, which is what an unwritten field shows. The battery request sends one frame per battery.
constexpr size_t kIccidPacked = 10;
constexpr size_t kOrderField = 21;  // at most 20 characters, then 0
constexpr size_t kModelField = 10;  // up to 10 characters, zero-padded

// A character that is no hex digit counts as 0, including the zero bytes after a short text.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return 0;
}

// The ICCID packed two digits a byte, high nibble first; false when unreadable.
bool packed_iccid(uint8_t *out) {
  std::array<char, 32> text{};
  providers::identity().iccid(text.data());
  text.back() = '\0';
  size_t n = std::strlen(text.data());
  if (n < 11 || n > 29) return false;
  plat::console_printf("## iccid %s \r\n", text.data());
  plat::console_printf("## iccid_len %d \r\n", int(n));
  if (n == 19) {
    text[19] = '0';
    plat::console_printf("## iccid_20 %s \r\n", text.data());
  }
  for (size_t i = 0; i < kIccidPacked; i++)
    out[i] = uint8_t(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
  dhex("--->>> ccid_buf <<<---", out, int(kIccidPacked));
  return true;
}

// A stored text, cut to its field; a missing one leaves the field zero.
void setting_text(Frame &f, size_t at, size_t field, size_t max_chars, int (*get)(char *)) {
  std::array<char, 72> text{};
  if (get(text.data()) != 1) return;
  text.back() = '\0';
  // max_chars and field must both stay within the 32 bytes of padded. The order number takes 20
  // characters of 21, so it ends in 0; the model may fill all 10 and then has no terminator.
  size_t n = std::min(std::strlen(text.data()), max_chars);
  std::array<uint8_t, 32> padded{};
  std::memcpy(padded.data(), text.data(), n);
  f.bytes(at, padded.data(), field);
}

uint8_t module_variant() {
  std::array<char, config::kModemInfoSize> info{};
  providers::identity().modem_info(info.data());
  if (info[4] == 'E') return 1;
  if (info[4] == 'A') return 2;
  return 0;
}

void header(Frame &f, const uint8_t *request) {
  // The literal contains a zero byte, so its length is given explicitly. The request must hold 8
  // bytes.
  f.bytes(0, "\x01\x03\x00\x0D", 4);
  f.bytes(4, request + 4, 4);
}

}  // namespace
}  // namespace telemetry

using namespace telemetry;

extern "C" {

IOT_API int build_extra_response(const uint8 *request, const uint8 *iccid, uint8 *out, uint16 *out_len) {
  if (!request || !iccid || !out || !out_len) return 0;
  std::memset(out, 0, EXTRA_RESPONSE_SIZE);
  Frame f(out, EXTRA_RESPONSE_SIZE);
  header(f, request);
  f.u8(8, 0xC2);
  f.u8(9, 0x00);
  // Not queried while the vehicle is off: the fields stay 0xFF.
  std::array<uint8_t, 106> motor;
  std::array<uint8_t, 54> display;
  std::array<uint8_t, 16> gd;
  std::array<uint8_t, 16> ble;
  motor.fill(0xFF);
  display.fill(0xFF);
  gd.fill(0xFF);
  ble.fill(0xFF);
  if (providers::vehicle().bike_on()) {
    providers::vehicle().motor_info(motor.data());
    providers::vehicle().display_info(display.data());
  } else {
    plat::console_write("BikeOnStatus = POWER_OFF \r\n");
  }
  providers::vehicle().gd_info(gd.data());
  providers::vehicle().ble_info(ble.data());
  f.bytes(10, motor.data() + 48, 4);   // software version
  f.bytes(14, motor.data() + 52, 4);   // boot version
  f.bytes(18, iccid, kIccidPacked);
  f.bytes(28, motor.data() + 24, 24);  // serial number
  f.bytes(52, "Qubo20", 6);
  f.bytes(58, display.data(), 4);
  f.bytes(62, display.data() + 4, 20);
  f.bytes(82, display.data() + 24, 30);
  f.bytes(112, motor.data() + 56, 20);  // model
  f.bytes(132, motor.data() + 76, 30);  // branch
  f.bytes(162, gd.data(), 4);
  f.bytes(166, ble.data() + 5, 4);
  setting_text(f, 170, kOrderField, kOrderField - 1, get_order_number);
  setting_text(f, 191, kModelField, kModelField, get_backup_bms_model);
  f.u16(201, uint32_t(get_backupbattery_capacity()));
  f.u8(203, module_variant());
  *out_len = EXTRA_RESPONSE_SIZE;
  return 1;
}

IOT_API int post_iot_extra_message(const char *id, const uint8 *request, int len) {
  // Without a whole MsgId there is nothing to answer to.
  if (!id || !request || len < TELEMETRY_REQUEST_MIN) return 0;
  std::array<uint8_t, kIccidPacked> iccid{};
  if (!packed_iccid(iccid.data())) return 0;
  std::array<char, 32> imei{};
  // The text itself is not used here; the check avoids the queries when no reply could be
  // addressed.
  if (!read_imei(imei.data())) return 0;
  std::array<uint8_t, EXTRA_RESPONSE_SIZE> out{};
  uint16 out_len = 0;
  build_extra_response(request, iccid.data(), out.data(), &out_len);
  return cloud::publish_response("extra_data", id, out.data(), out_len);
}

IOT_API int build_battery_response(const uint8 *request, const uint8 *index, uint8 *out, uint16 *out_len) {
  if (!request || !index || !out || !out_len) return 0;
  std::memset(out, 0xFF, BATTERY_REPLY_SIZE);
  Frame f(out, BATTERY_REPLY_SIZE);
  f.u8(0, 0x01);
  f.u8(1, 0x00);
  f.bytes(2, request + 4, 4);
  *out_len = BATTERY_REPLY_SIZE;
  if (*index > 2) {
    plat::console_printf("no battery->%d \r\n", int(*index));
    return 0;
  }
  battery_info_t b = battery_info();
  const uint8_t nodes[3] = {b.Battery1Address, b.Battery2Address, b.Battery3Address};
  f.u8(6, nodes[*index]);
  providers::vehicle().battery_response(*index, out);
  return 1;
}

IOT_API int iot_battery_task_handle(const char *id, const uint8 *request, int len) {
  if (!id || !request || len < TELEMETRY_REQUEST_MIN) return 0;
  // No unit to answer for: skip the queries as well.
  std::array<char, 32> imei{};
  if (!read_imei(imei.data())) return 0;
  uint8_t number = battery_info().BatteryNumber;
  plat::console_printf("battery number->%d \r\n", int(number));
  int n = battery_count(number);
  int sent = 0;
  for (int i = 0; i < n; i++) {
    std::array<uint8_t, BATTERY_REPLY_SIZE> out{};
    uint16 out_len = 0;
    const uint8 index = uint8(i);
    build_battery_response(request, &index, out.data(), &out_len);
    if (cloud::publish_response("battery", id, out.data(), out_len) > 0) sent++;
  }
  return sent;
}

}  // extern "C"
