// The factory port's handler table and handlers: answers built from the
// unit's own data, forwards to the vehicle MCU and the BLE MCU, the LEDs.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>

#include "factory/factory_deps.h"
#include "factory/iot_factory_test.h"
#include "cellular/lte_handle.h"
#include "core/providers.h"
#include "peripherals/usart_frame.h"
#include "platform/platform.h"
#include "positioning/gps_handle.h"

static_assert(sizeof(gps_info_t) == factory::kGpsRecordSize);
static_assert(offsetof(gps_info_t, longitude) == factory::kGpsLongitudeOffset);
static_assert(offsetof(gps_info_t, latitude) == factory::kGpsLatitudeOffset);

namespace factory {
namespace {

constexpr char kNetLed[] = "/sys/bus/platform/drivers/ledctrl/net_led";
constexpr char kGpsLed[] = "/sys/bus/platform/drivers/ledctrl/gps_led";
constexpr int kMaxAnswer = 64;  // every answer of this table fits


using serial::FrameView;

// The frame when its length field agrees with the bytes delivered.
std::optional<FrameView> view(const uint8_t *frame, int len) { return serial::view_frame(frame, len); }

// Answer: message id kept, nodes swapped, the given payload, new CRC.
int answer(const FrameView &v, const uint8_t *payload, int n) {
  uint8_t out[kMaxAnswer];
  int total = serial::build_frame(out, int(sizeof(out)), v.src(), v.dst(), v.msg_id(), payload, n);
  if (total == 0) return -1;
  return dev_send_to_ECU(reinterpret_cast<const char *>(out), total);
}

int answer_text(const FrameView &v, const char *text, size_t n) {
  return answer(v, reinterpret_cast<const uint8_t *>(text), int(n));
}

void put32(uint8_t *p, uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t((x >> (8 * i)) & 0xFF);
}

// Forward: start byte, source and message id kept, the peer's node as
// destination, new CRC; a query carries no payload, a setting two bytes.
int forward(const FrameView &v, uint8_t dst, int payload_len) {
  uint8_t out[FRAME_OVERHEAD + 2];
  int total = serial::build_frame(out, int(sizeof(out)), dst, v.src(), v.msg_id(), v.payload(), payload_len);
  if (total == 0) return -1;
  out[0] = v.bytes[0];
  const char *d = reinterpret_cast<const char *>(out);
  return dst == NODE_GD32 ? dev_send_to_GD32(d, total) : dev_send_to_bluetooth(d, total);
}

// Query-only rows act on frames without payload and ignore the others.
int forward_query(const uint8_t *frame, int len, uint8_t dst) {
  auto v = view(frame, len);
  if (!v || v->payload_len() != 0) return -1;
  return forward(*v, dst, 0);
}

// Query, or a two-byte setting; one payload byte is too short to forward.
int forward_query_or_setting(const uint8_t *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  if (v->payload_len() == 0) return forward(*v, NODE_BLE, 0);
  if (v->payload_len() < 2) return -1;
  return forward(*v, NODE_BLE, 2);
}

// The modem information's status byte (32, 33, 34): answered only when set.
int status_row(const uint8_t *frame, int len, int index, const char *status_fmt, const char *silent) {
  auto v = view(frame, len);
  if (!v || v->payload_len() != 0) return -1;
  char mi[35] = {};
  providers::identity().modem_info(mi);
  uint8_t status = uint8_t(mi[index]);
  if (status == 0) {
    plat::console_printf("%s", silent);
    return 0;
  }
  plat::console_printf(status_fmt, status);
  const uint8_t p[2] = {status, 0};
  return answer(*v, p, 2);
}

// Position record, or false without a position.
bool read_position(uint8_t (&rec)[kGpsRecordSize]) {
  memset(rec, 0, sizeof(rec));
  return providers::position().record(reinterpret_cast<struct gps_info_t *>(rec)) == 1;
}

double record_double(const uint8_t *rec, int off) {
  double d;
  memcpy(&d, rec + off, sizeof(d));
  return d;
}

int echo_with_led(const uint8_t *frame, int len, const char *led, bool blink) {
  auto v = view(frame, len);
  if (!v || len > ECU_BUF_SIZE) return -1;
  plat::write_file(led, "1");
  if (blink) {
    plat::sleep_ms(250);
    plat::write_file(led, "0");
  }
  // The received frame itself, nodes swapped and sealed again: nothing past it is read.
  uint8_t out[ECU_BUF_SIZE];
  memcpy(out, frame, size_t(len));
  out[1] = v->src();
  out[2] = v->dst();
  serial::seal_frame(out, len);
  return dev_send_to_ECU(reinterpret_cast<const char *>(out), len);
}

template <typename T>
int answer_xyz(const FrameView &v, T x, T y, T z) {
  uint8_t p[12];
  put32(p, uint32_t(scaled_i32(x, 10000.0)));
  put32(p + 4, uint32_t(scaled_i32(y, 10000.0)));
  put32(p + 8, uint32_t(scaled_i32(z, 10000.0)));
  return answer(v, p, 12);
}

}  // namespace

int32_t scaled_i32(double value, double factor) {
  double s = std::round(value * factor);
  if (!std::isfinite(s) || s > double(std::numeric_limits<int32_t>::max()) ||
      s < double(std::numeric_limits<int32_t>::min()))
    return 0;
  return int32_t(s);
}

uint32_t scaled_u32(double value, double factor) {
  double s = std::round(value * factor);
  if (!std::isfinite(s) || s < 0 || s > double(std::numeric_limits<uint32_t>::max())) return 0;
  return uint32_t(s);
}


}  // namespace factory

using namespace factory;

extern "C" {

const handle_item_t handle_factory_item[FACTORY_ITEM_COUNT] = {
    {0xF41F, start_factory_mode},
    {0xF418, opencpu_app_version},
    {0xF40D, gd_app_version},
    {0x0003, gd_boot_version},
    {0xF413, ble_app_version},
    {0xF417, sn_msg},
    {0xF400, imei_msg},
    {0xF421, lte_calibration},
    {0xF422, PCBA_test1},
    {0xF423, PCBA_test2},
    {0xF414, ble_mac},
    {0xF416, ble_connect},
    {0xF415, ble_eeprom},
    {0xF403, acc_io_status},
    {0xF40A, gps_longitude_latitude},
    {0xF420, satellites_count},
    {0xF409, gps_signal},
    {0xF408, iccid_msg},
    {0xF40B, get_4g_signal},
    {0xF419, lte_network},
    {0xF40C, get_gyroscope},
    {0xF424, get_gsensor},
    {0xF41A, battery_charging},
    {0xF402, backup_battery_voltage},
    {0xF425, pcba_can_test},
    {0xF426, net_led_test},
    {0xF427, gps_led_test},
    {0xF41B, model_msg},
    {0x0007, handle_boot_message},
};

IOT_API int start_factory_mode(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v || v->payload_len() < 1) return -1;  // no mode byte: nothing to set
  if (providers::modes().app_ready() != 1) {
    plat::console_printf(" [factory_mode] unable to enter factory mode ,do not need to send\r");
    return 0;
  }
  uint8_t mode = v->payload()[0];
  set_factory_mode(mode);
  plat::console_printf(mode == 1 ? " [factory_mode] start factory mode  \r" : " [factory_mode] end factory mode \r");
  const uint8_t p[2] = {mode, 0};
  return answer(*v, p, 2);
}

IOT_API int opencpu_app_version(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  const uint8_t p[4] = {0x01, 0x03, 0x00, 0x0D};
  return answer(*v, p, 4);
}

IOT_API int gd_app_version(const uint8 *frame, int len) { return forward_query(frame, len, NODE_GD32); }
IOT_API int gd_boot_version(const uint8 *frame, int len) { return forward_query(frame, len, NODE_GD32); }
IOT_API int ble_app_version(const uint8 *frame, int len) { return forward_query(frame, len, NODE_BLE); }
IOT_API int ble_mac(const uint8 *frame, int len) { return forward_query(frame, len, NODE_BLE); }
IOT_API int ble_connect(const uint8 *frame, int len) { return forward_query(frame, len, NODE_BLE); }
IOT_API int ble_eeprom(const uint8 *frame, int len) { return forward_query(frame, len, NODE_BLE); }
IOT_API int backup_battery_voltage(const uint8 *frame, int len) { return forward_query(frame, len, NODE_BLE); }
IOT_API int acc_io_status(const uint8 *frame, int len) { return forward_query_or_setting(frame, len); }
IOT_API int battery_charging(const uint8 *frame, int len) { return forward_query_or_setting(frame, len); }

IOT_API int sn_msg(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  char mi[35] = {};
  providers::identity().modem_info(mi);
  size_t n = strnlen(mi, 32);
  if (n < 5) {
    plat::console_printf("get_sn failed ,do not need to send\r");
    return 0;
  }
  return answer_text(*v, mi, n);
}

namespace {
// An identity text answered without its terminator, at most `cap` characters;
// nothing when it cannot be read. The reader may fill all 32 bytes.
int identity_text(const uint8 *frame, int len, int (providers::Identity::*read)(char *), size_t cap,
                  const char *failed) {
  auto v = view(frame, len);
  if (!v) return -1;
  char text[32] = {};
  if ((providers::identity().*read)(text) <= 0) {
    plat::console_printf("%s", failed);
    return 0;
  }
  return answer_text(*v, text, strnlen(text, cap));
}
}  // namespace

IOT_API int imei_msg(const uint8 *frame, int len) {
  return identity_text(frame, len, &providers::Identity::imei, 19,
                       "[factory_mode] IMEI get failed,do not need to send \r");
}

IOT_API int iccid_msg(const uint8 *frame, int len) {
  return identity_text(frame, len, &providers::Identity::iccid, 31, "get_iccid failed ,do not need to send\r");
}

IOT_API int lte_calibration(const uint8 *frame, int len) {
  return status_row(frame, len, 32, " [factory_mode] read lte calibration status  = %d\r\n",
                    " [factory_mode] lte calibration status=0,do not need to send\r");
}
IOT_API int PCBA_test1(const uint8 *frame, int len) {
  return status_row(frame, len, 33, " [factory_mode] read PCBA test1 mode status  = %d\r\n",
                    " [factory_mode] test1 mode status=0,,do not need to send\r");
}
IOT_API int PCBA_test2(const uint8 *frame, int len) {
  return status_row(frame, len, 34, " [factory_mode] read PCBA test2 mode status  = %d\r\n",
                    " [factory_mode] test2 mode status=0,,do not need to send\r");
}

IOT_API int gps_longitude_latitude(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  uint8_t rec[kGpsRecordSize];
  if (!read_position(rec)) {
    plat::console_printf("[factory_mode] gps_info failed,do not need to send \r");
    return 0;
  }
  // Back to micro-degrees, rounded; a western or southern coordinate reads 0.
  uint8_t p[8];
  put32(p, scaled_u32(record_double(rec, kGpsLongitudeOffset), 1000000.0));
  put32(p + 4, scaled_u32(record_double(rec, kGpsLatitudeOffset), 1000000.0));
  return answer(*v, p, 8);
}

IOT_API int satellites_count(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v || v->payload_len() < 1) return -1;  // no threshold: nothing to count against
  int count = providers::position().snr_count(v->payload()[0]);
  plat::console_printf("[factory_mode] satellites count:%d \n", count);
  const uint8_t p[2] = {uint8_t(count & 0xFF), 0};
  return answer(*v, p, 2);
}

IOT_API int gps_signal(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  uint8_t rec[kGpsRecordSize];
  int32_t snr = 0;
  if (read_position(rec)) memcpy(&snr, rec + kGpsSnrSumOffset, sizeof(snr));
  else plat::console_printf("gps_info failed \r");
  plat::console_printf("[factory_mode] gps_signal   --  %d   --- \r\n", snr & 0xFFFF);
  const uint8_t p[2] = {uint8_t(snr & 0xFF), uint8_t((snr >> 8) & 0xFF)};
  return answer(*v, p, 2);
}

IOT_API int get_4g_signal(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  uint8 csq = providers::cell().csq();
  if (csq >= 32) {
    plat::console_printf("get 4g_signal failed ,do not need to send\r");
    return 0;
  }
  plat::console_printf("[factory_mode] 4g_signal   --  %d   --- \r\n", csq);
  return answer(*v, &csq, 1);
}

IOT_API int lte_network(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  int mcc = 0, mnc = 0, cell = 0, lac = 0, rsrp = 0;
  if (providers::cell().cellinfo(&mcc, &mnc, &cell, &lac, &rsrp) != 1 || cell == 0) {
    plat::console_printf("get cell_id failed ,do not need to send\r");
    return 0;
  }
  plat::console_printf("[factory_mode] cell_id   --  %d   --- \r\n", cell);
  plat::console_printf("[factory_mode] lac_id    --  %d   --- \r\n", lac);
  uint8_t p[12];
  put32(p, uint32_t(cell));
  put32(p + 4, uint32_t(lac));
  put32(p + 8, uint32_t(rsrp));
  return answer(*v, p, 12);
}

IOT_API int get_gyroscope(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  gyroscope_info_t g{};
  int r = providers::imu().gyroscope(&g);
  plat::console_printf("[factory_mode]%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, r, double(g.gyro_x),
                       double(g.gyro_y), double(g.gyro_z));
  return answer_xyz(*v, g.gyro_x, g.gyro_y, g.gyro_z);
}

IOT_API int get_gsensor(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v) return -1;
  gsensor_info_t g{};
  int r = providers::imu().gsensor(&g);
  plat::console_printf("[factory_mode] %d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, r, double(g.gsx), double(g.gsy),
                       double(g.gsz), double(g.temp));
  return answer_xyz(*v, g.gsx, g.gsy, g.gsz);
}

IOT_API int pcba_can_test(const uint8 *frame, int len) {
  if (!view(frame, len)) return -1;
  return dev_send_to_GD32(reinterpret_cast<const char *>(frame), len);
}

IOT_API int set_net_led(void) { return plat::write_file(kNetLed, "1") ? 1 : 0; }

IOT_API int net_led_test(const uint8 *frame, int len) { return echo_with_led(frame, len, kNetLed, false); }
IOT_API int gps_led_test(const uint8 *frame, int len) { return echo_with_led(frame, len, kGpsLed, true); }

IOT_API int model_msg(const uint8 *frame, int len) {
  auto v = view(frame, len);
  if (!v || v->payload_len() != 0) return -1;
  static constexpr char kModel[] = "Qubo20";
  plat::console_printf("## model_data_len: %d \r\n", int(sizeof(kModel) - 1));
  return answer_text(*v, kModel, sizeof(kModel) - 1);
}

IOT_API int handle_boot_message(const uint8 *, int) { return 0; }

}  // extern "C"
