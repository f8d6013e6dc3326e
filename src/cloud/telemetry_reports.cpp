// The report thread and the reports: tidy, battery data, event, common data.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "cloud/mqtt_handle.h"
#include "cloud/telemetry.h"
#include "cloud/telemetry_internal.h"
#include "config/iot_config.h"
#include "core/instance.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "core/worker.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"

namespace telemetry {
namespace {

// Advanced only by the report thread (and tests calling check_loop).
// Report-loop cycles since the last tidy and battery report.
struct Counters {
  std::atomic<int> tidy{0};
  std::atomic<int> battery{0};
};
core::Instance<Counters> &counters() {
  static auto *i = new core::Instance<Counters>;  // never destroyed: the report thread runs until exit
  return *i;
}
constexpr int kFirstWaitMs = 15000;  // after start-up, before the first cycle
constexpr int kCycleMs = 1000;

// The report loop and the system-backup check, each with a bounded stop.
struct Workers {
  core::Worker reports{"telemetry reports"};
  core::Worker backup{"system backup check"};
};
Workers &workers() {
  static auto *w = new Workers;  // never destroyed: their threads run until exit
  return *w;
}

// Whole micro-degrees: the position holds them exactly, and truncating the
// double product would lose one for some of them.
int32_t micro_degrees(double deg) {
  // NaN would pass through the clamp unchanged and has no defined integer result from llround, so
  // non-finite input leaves here as -1, the value for unknown.
  if (!std::isfinite(deg)) return -1;
  // The clamp also keeps the product within 360,000,000 either way, which fits an int32_t. For
  // example, -0.1278 degrees becomes -127800.
  return int32_t(std::llround(std::clamp(deg, -360.0, 360.0) * 1e6));
}

// Drops the fraction towards zero, so 12.9 gives 12 and -3.7 gives -3. The limits keep the float
// inside the int32_t range, outside which the conversion would be undefined.
int32_t whole_metres(float m) {
  if (!std::isfinite(m)) return -1;
  return int32_t(std::clamp(m, -1e6f, 1e6f));
}

// Position or, without a fix, the serving cell; what is not known stays -1.
struct Where {
  // Tells which group below was sampled. The report builders branch on this and not on the values,
  // since -1 can also be a genuine altitude.
  bool fix = false;
  int32_t lat = -1, lon = -1, alt = -1, snr_sum = -1;
  int mcc = -1, mnc = -1, cell = -1, lac = -1;
};

Where sample_where() {
  Where w;
  Position p{};
  if (gps_position(&p) == 1) {
    w.fix = true;
    w.lat = micro_degrees(p.latitude);
    w.lon = micro_degrees(p.longitude);
    w.alt = whole_metres(p.altitude);
    w.snr_sum = p.snr_sum;
    return w;
  }
  plat::console_write("gps_info failed \r");
  int rssi = -1;
  providers::cell().cellinfo(&w.mcc, &w.mnc, &w.cell, &w.lac, &rssi);
  plat::console_printf("Base station: mcc       --  %d   --- \r\n", w.mcc);
  plat::console_printf("Base station: mnc       --  %d   --- \r\n", w.mnc);
  plat::console_printf("Base station: cell_id   --  %d   --- \r\n", w.cell);
  plat::console_printf("Base station: lac_id    --  %d   --- \r\n", w.lac);
  return w;
}

// "tl/ebike/devices/<IMEI>/<kind>/data/".
int publish_report(const char *kind, const char *label, const uint8_t *frame, int len) {
  // Sends the frame as hexadecimal text, not as raw bytes. Returns 0 when the IMEI, the topic or
  // the conversion fails, before anything is posted; otherwise the result of the post is passed
  // on.
  std::array<char, 32> imei{};
  if (!read_imei(imei.data())) return 0;
  std::array<char, 128> topic{};
  int tl = std::snprintf(topic.data(), topic.size(), "tl/ebike/devices/%s/%s/data/", imei.data(), kind);
  // snprintf returns the length it wanted to write, so a value at or above the buffer size means a
  // cut topic, which must not be published to.
  if (tl <= 0 || tl >= int(topic.size())) return 0;
  plat::console_printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic.data());
  std::array<char, 1024> text{};
  // Two characters per byte: a 100-byte frame has to yield exactly 200. One byte of the buffer is
  // held back for the terminator the log line below needs, which limits a frame to 511 bytes.
  int n = at_hex_to_chars(frame, len, text.data(), int(text.size()) - 1);
  if (n != 2 * len) return 0;
  plat::console_printf(" \r\n %s: %s \r\n", label, text.data());
  return dev_mqtt_post(topic.data(), text.data(), n);
}

uint16_t next_error_code() {
  int16_t code = 0;
  providers::vehicle().error_code(&code);
  return uint16_t(code);
}

// i must be 0 to 2, as it indexes the three-entry arrays unchecked; battery_count gives the caller
// that bound. Address and charge are separate named fields per pack, so they are gathered into
// arrays first. A current of -5 is written as 0xFFFB.
void fill_battery_report(Frame &f, const battery_info_t &b, int i, int interval) {
  const uint8_t nodes[3] = {b.Battery1Address, b.Battery2Address, b.Battery3Address};
  const uint8_t socs[3] = {b.BatterySoC, b.Battery2SoC, b.Battery3SoC};
  f.u16(0, 0x0001);
  f.u16(2, 0xFFFF);
  f.u16(4, 0xFFFF);
  f.u8(6, nodes[i]);
  f.u16(7, b.BatteryCapacity[i]);
  f.u16(9, socs[i]);
  f.u16(11, b.BatteryPackageVoltage[i]);
  f.u16(13, uint16_t(b.BatteryCurrent[i]));
  f.u16(15, b.BatteryTemperature[i]);
  f.u16(17, uint32_t(interval));
}

// Due when the counter reaches the interval (0 or less: every cycle).
bool due(std::atomic<int> &counter, int interval) {
  // fetch_add returns the old value, hence the + 1. With interval 3 the calls see 1, 2 and 3, and
  // the third one fires and restarts the count. An interval lowered below the current count fires
  // on the next call. Adding and resetting are two steps, so the count is exact only with one
  // caller at a time.
  if (counter.fetch_add(1) + 1 < interval) return false;
  counter.store(0);
  return true;
}

}  // namespace

bool read_imei(char *dst) {
  std::memset(dst, 0, 32);
  providers::identity().imei(dst);
  dst[31] = '\0';
  if (std::strlen(dst) <= 9) {
    plat::console_write("IMEI get failed \r");
    return false;
  }
  return true;
}

// A number above 3 gives 0 rather than 3: an implausible count produces no battery reports instead
// of reports on packs that may not exist.
int battery_count(uint8_t number) { return number <= 3 ? number : 0; }

void reset_for_tests() {
  counters().renew();
}

bool stop_threads(int bound_ms) {
  bool a = workers().reports.stop(bound_ms);
  bool b = workers().backup.stop(bound_ms);
  return a && b;
}

}  // namespace telemetry

using namespace telemetry;

extern "C" {

IOT_API int post_iot_tidy_data_message(void) {
  std::array<uint8_t, TIDY_REPORT_SIZE> buf{};
  Frame f(buf.data(), buf.size());
  Where w = sample_where();
  uint8_t csq = providers::cell().csq();
  mc_info_t mc = mc_info();
  uint8_t bits = providers::vehicle().bits_field8();
  uint16_t backup = providers::vehicle().backup_voltage();
  plat::console_printf("iot_battery_pack_voltage   --  %d   --- \r\n", int(backup));
  plat::console_printf("BitsField8   --  %d   --- \r\n", int(bits));
  plat::console_printf("ErrorStatus           --  %d   --- \r\n", int(mc.ErrorStatus));
  plat::console_printf("odo                   --  %d   --- \r\n", int(mc.odo));
  plat::console_printf("odorange              --  %d   --- \r\n", int(mc.odorange));
  plat::console_printf("Field8                   --  %d   --- \r\n", int(mc.Field8));
  uint16_t e1 = next_error_code();
  uint16_t e2 = next_error_code();
  f.u8(0, 0x01);
  f.u8(1, w.fix ? 0x00 : 0x01);
  f.u16(2, 0xFFFF);
  f.u16(4, 0xFFFF);
  if (w.fix) {
    f.u32(6, uint32_t(w.lat));
    f.u32(10, uint32_t(w.lon));
    f.u16(14, uint32_t(w.alt));
    f.u16(16, uint32_t(w.snr_sum));
  } else {
    f.u32(6, uint32_t(w.mcc));
    f.u32(10, uint32_t(w.mnc));
    f.u16(14, uint32_t(w.lac));
    f.u16(16, uint32_t(w.cell));
  }
  f.u8(18, csq);
  f.u32(19, mc.odo);
  f.u16(23, mc.odorange);
  f.u16(25, backup);
  f.u8(27, bits);
  f.u16(28, e1);
  f.u16(30, e2);
  f.u16(32, uint32_t(get_tidyData_report_interval()));
  return publish_report("tidy", "tidyData_post", buf.data(), int(buf.size()));
}

IOT_API int post_iot_battery_data_message(void) {
  battery_info_t b = battery_info();
  int n = battery_count(b.BatteryNumber);
  int interval = get_battery_report_interval();
  int sent = 0;
  for (int i = 0; i < n; i++) {
    plat::console_printf("Battery1Address   --  %d   --- \r\n", int(b.Battery1Address));
    plat::console_printf("BatteryCapacity   --  %d   --- \r\n", int(b.BatteryCapacity[0]));
    plat::console_printf("BatterySoC   --  %d   --- \r\n", int(b.BatterySoC));
    plat::console_printf("BatteryPackageVoltage   --  %d   --- \r\n", int(b.BatteryPackageVoltage[0]));
    plat::console_printf("BatteryCurrent   --  %d   --- \r\n", int(b.BatteryCurrent[0]));
    plat::console_printf("BatteryTemperature   --  %d   --- \r\n", int(b.BatteryTemperature[0]));
    std::array<uint8_t, BATTERY_REPORT_SIZE> buf{};
    Frame f(buf.data(), buf.size());
    fill_battery_report(f, b, i, interval);
    if (publish_report("battery", "mqtt_post", buf.data(), int(buf.size())) > 0) sent++;
  }
  return sent;
}

IOT_API int post_iot_event_trigger_message(int code) {
  std::array<uint8_t, EVENT_REPORT_SIZE> buf{};
  Frame f(buf.data(), buf.size());
  f.u16(0, 0x0001);
  f.u16(2, 0xFFFF);
  f.u16(4, 0xFFFF);
  // Only the low 8 bits of the code travel in the frame, while the comparison below uses the whole
  // int.
  f.u8(6, uint8_t(code));
  bool lost = code == EVENT_MAIN_BATTERY_LOST;
  f.u16(7, lost ? 2 : 0);
  f.u16(9, lost ? uint32_t(get_lowpower_threshold()) : 0);
  // Captures the frame by reference, so it may run only while this function is still active.
  auto publish = [&] { return publish_report("evt", "event_post", buf.data(), int(buf.size())); };
  if (!lost) return publish();
  // The power-off follows at once: return only once the broker has the
  // report (or the wait ran out), or it dies with the process unwritten.
  return cloud::reply_then(publish, nullptr);
}

IOT_API int post_iot_common_data_message(void) {
  // Checked first: the alarm bits are cleared once sampled, so sampling them
  // for a report that cannot leave would lose them.
  std::array<char, 32> imei{};
  if (!read_imei(imei.data())) return 0;
  std::array<uint8_t, COMMON_REPORT_SIZE> buf{};
  Frame f(buf.data(), buf.size());
  Where w = sample_where();
  uint8_t csq = providers::cell().csq();
  mc_info_t mc = mc_info();
  battery_info_t b = battery_info();
  uint8_t bits = providers::vehicle().bits_field8();
  uint16_t backup = providers::vehicle().backup_voltage();
  uint8_t alarm = providers::imu().take_alarm();
  plat::console_printf("BatteryNumber            --  %d   --- \r\n", int(b.BatteryNumber));
  plat::console_printf("mc_info.BikeSpeed   --  %d   --- \r\n", int(mc.BikeSpeed));
  plat::console_printf("gyro_alarm                   --  %d   --- \r\n", int(alarm));
  const uint8_t soc[3] = {b.BatterySoC, b.Battery2SoC, b.Battery3SoC};
  f.bytes(0, "\x01\x03\x00\x0D", 4);
  f.u32(4, 0xFFFFFFFFu);
  f.u8(8, 0x62);
  f.u8(9, 0x00);
  f.u32(10, uint32_t(w.fix ? w.lat : -1));
  f.u32(14, uint32_t(w.fix ? w.lon : -1));
  f.u16(18, w.fix ? uint32_t(w.alt) : 0xFFFF);
  f.u16(20, w.fix ? uint32_t(w.snr_sum) : 0xFFFF);
  f.u8(22, csq);
  f.u32(23, mc.odo);
  f.u16(27, mc.odorange);
  f.u32(29, mc.ErrorStatus);
  f.u16(33, mc.MotorPowerOut);
  f.u16(35, mc.HumanPower);
  f.u16(37, mc.BikeSpeed);
  f.u16(39, mc.Candence);
  f.u8(41, mc.CurrentSupportLevel);
  f.u16(42, 1);
  f.u16(44, 1);
  f.u16(46, backup);
  f.u8(48, soc[0]);
  f.u16(49, b.BatteryPackageVoltage[0]);
  f.u16(51, uint16_t(b.BatteryCurrent[0]));
  f.u8(53, uint8_t(b.BatteryTemperature[0]));
  f.u16(54, 0xFFFF);
  f.u16(56, 0xFFFF);
  f.u8(58, bits);
  f.u8(59, alarm);
  f.u32(60, uint32_t(w.fix ? -1 : w.mcc));
  f.u32(64, uint32_t(w.fix ? -1 : w.mnc));
  f.u32(68, uint32_t(w.fix ? -1 : w.cell));
  f.u32(72, uint32_t(w.fix ? -1 : w.lac));
  f.u8(76, b.BatteryCharging[0]);
  f.u8(77, b.BatteryNumber);
  f.u8(78, soc[1]);
  f.u16(79, b.BatteryPackageVoltage[1]);
  f.u16(81, uint16_t(b.BatteryCurrent[1]));
  f.u32(83, 0xFFFFFFFFu);
  f.u8(87, b.BatteryCharging[1]);
  f.u8(88, uint8_t(b.BatteryTemperature[1]));
  f.u8(89, soc[2]);
  f.u16(90, b.BatteryPackageVoltage[2]);
  f.u16(92, uint16_t(b.BatteryCurrent[2]));
  f.u16(94, 0xFFFF);
  f.u16(96, 0xFFFF);
  f.u8(98, b.BatteryCharging[2]);
  f.u8(99, uint8_t(b.BatteryTemperature[2]));
  f.u16(100, b.BatteryErrorCode[0]);
  f.u16(102, b.BatteryErrorCode[1]);
  f.u16(104, b.BatteryErrorCode[2]);
  f.u16(106, uint32_t(get_mqtt_report_interval()));
  int sent = publish_report("common", "mqtt_post", buf.data(), int(buf.size()));
  // The next report carries the bits of one that did not leave.
  if (sent != 1 && alarm) providers::imu().restore_alarm(alarm);
  return sent;
}

IOT_API int check_loop(void) {
  if (get_workingMode() != 1 && get_TestMode() != 1) return 0;
  if (providers::cell().online() != 1) return 0;
  int tidy = get_tidyData_report_interval();
  if (due(counters().get().tidy, tidy)) {
    post_iot_tidy_data_message();
    providers::unit_actions().set_net_led();
    plat::console_printf("\r\n tidyData_report_interval = %d \r\n", tidy);
  }
  int battery = get_battery_report_interval();
  if (due(counters().get().battery, battery)) {
    post_iot_battery_data_message();
    providers::unit_actions().set_net_led();
    plat::console_printf("\r\n mqtt_report_interval = %d \r\n", battery);
  }
  return 1;
}

// On a worker's thread its waits end at the worker's stop; elsewhere they run out.
IOT_API void *rp215s_handle_loop(void *) {
  if (!core::stoppable_sleep_ms(kFirstWaitMs)) return nullptr;
  do {
    if (!providers::modes().factory()) check_loop();
  } while (core::stoppable_sleep_ms(kCycleMs));
  return nullptr;
}

IOT_API int init_rq215x(void) {
  telemetry::workers().reports.start([](const core::Stop &) { rp215s_handle_loop(nullptr); });
  telemetry::workers().backup.start([](const core::Stop &) { rp215_recovery_handle_loop(nullptr); });
  return 1;
}

}  // extern "C"
