/*
 * Plays the rest of the unit for the telemetry tests from one shared World of values and counters.
 * Telemetry asks through the provider interfaces, UnitFakes passes the calls to the f_ functions,
 * and these read or change the World. Fakes that hand out structs, strings or queued errors hold
 * its mutex, because report threads may ask while a test changes values. reset_world() comes first
 * in a test: it sets the defaults, installs the fakes and resets telemetry, after which a test
 * changes what it needs.
 */
#include "unit/telemetry/telemetry_fakes.h"

#include <cstring>
#include <utility>

#include "unit/cloud/cloud_fakes.h"
#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "core/providers.h"
#include "positioning/gps_handle.h"

namespace telemetrytest {
namespace {
using Lock = std::lock_guard<std::mutex>;

// Without a fix it returns 0 and leaves *out as it was.
int f_position(telemetry::Position *out) {
  Lock g(world().mu);
  if (!world().fix) return 0;
  *out = world().pos;
  return 1;
}
// The fifth output is not set, and without a cell none of them is.
int f_cellinfo(int *mcc, int *mnc, int *cell, int *lac, int *) {
  Lock g(world().mu);
  if (!world().cell_ok) return 0;
  *mcc = world().mcc;
  *mnc = world().mnc;
  *cell = world().cell;
  *lac = world().lac;
  return 1;
}
uint8_t f_csq() { return world().csq; }
int f_iccid(char *dst) {
  Lock g(world().mu);
  // Copies at most 31 characters and zero-fills the rest, so the caller's buffer needs 31 bytes.
  // Keep the test value at 30 or fewer, or no terminator is written. The default has 19.
  std::strncpy(dst, world().iccid.c_str(), 31);
  return int(world().iccid.size());
}
int f_online() { return world().online; }
int f_factory() { return 0; }
void f_modem_info(char *out) {
  Lock g(world().mu);
  std::memset(out, 0, config::kModemInfoSize);
  // The buffer is zeroed and the copy stops three bytes before its end, so even a longer text
  // stays terminated.
  std::strncpy(out, world().modem_info.c_str(), config::kModemInfoSize - 3);
}
mc_info_t f_mc() {
  Lock g(world().mu);
  return world().mc;
}
uint8_t f_bits() { return world().bits; }
battery_info_t f_bat() {
  Lock g(world().mu);
  return world().bat;
}
// Hands out one queued code per call, oldest first. The return value is 0 either way, so an empty
// queue shows only as a code of 0.
int f_error(int16_t *out) {
  Lock g(world().mu);
  *out = 0;
  if (!world().errors.empty()) {
    *out = world().errors.front();
    world().errors.pop_front();
  }
  return 0;
}
uint16_t f_backup() { return world().backup_mv; }
uint8_t f_take_alarm() {
  Lock g(world().mu);
  world().alarm_clears++;
  // Reads and clears under one lock, so a bit set by another thread is either returned now or kept
  // for the next take. The call is counted even when no bit was set.
  return std::exchange(world().alarm, uint8_t(0));
}
void f_restore_alarm(uint8_t bits) {
  Lock g(world().mu);
  // Merged, not assigned: bits raised since the take must survive the restore.
  world().alarm |= bits;
}
int f_led() {
  Lock g(world().mu);
  return ++world().leds;
}
int f_bike_on() { return world().bike_on; }
// Recognisable contents: byte i of each buffer carries a value made from i.
int fill(uint8_t *buf, size_t from, size_t to, uint8_t base) {
  Lock g(world().mu);
  world().vehicle_queries++;
  // The sum wraps to 8 bits, and bytes outside [from, to) stay untouched. For the display, byte 53
  // is 0x80 + 53 = 0xB5; for BLE, bytes 5 to 8 are 0xE5 to 0xE8. A shifted copy therefore shows in
  // the values.
  for (size_t i = from; i < to; i++) buf[i] = uint8_t(base + i);
  return 1;
}
int f_motor(uint8_t *buf) { return fill(buf, 24, 106, 0); }
int f_display(uint8_t *buf) { return fill(buf, 0, 54, 0x80); }
int f_gd(uint8_t *buf) { return fill(buf, 0, 4, 0xD0); }
int f_ble(uint8_t *buf) { return fill(buf, 5, 9, 0xE0); }
int f_battery_response(int index, uint8_t *record) {
  Lock g(world().mu);
  // Counted before the silence check, so queries to a silent battery show up too. A silent one
  // leaves the record alone; an answering one fills it from byte 7 on, with 0xA2 for index 2, and
  // leaves the first seven bytes to the caller.
  world().battery_queries++;
  if (world().battery_silent[size_t(index)]) return 0;
  for (size_t i = 7; i < BATTERY_RESPONSE_SIZE; i++) record[i] = uint8_t(0xA0 + index);
  return 1;
}

// The unit as telemetry sees it: the world above; the IMEI from the cloud fakes.
struct UnitFakes : providers::Identity,
                   providers::Cell,
                   providers::Position,
                   providers::Imu,
                   providers::Modes,
                   providers::Vehicle,
                   providers::System {
  int imei(char *dst) override { return cloudtest::fake_imei(dst); }
  int iccid(char *dst) override { return f_iccid(dst); }
  int modem_info(char *out) override {
    f_modem_info(out);
    return 0;
  }
  int cellinfo(int *a, int *b, int *c, int *d, int *e) override { return f_cellinfo(a, b, c, d, e); }
  uint8_t csq() override { return f_csq(); }
  int online() override {
    bool real;
    {
      // The lock covers just this read. The mutex is not recursive, so holding it across
      // get_iot_online_status() would deadlock if that call came back to a fake that locks it.
      Lock g(world().mu);
      real = world().real_online;
    }
    return real ? get_iot_online_status() : f_online();
  }
  int record(gps_info_t *out) override {
    telemetry::Position p{};
    if (f_position(&p) != 1) return 0;
    // Only these four fields are written; the others keep what the caller had in them.
    out->snr_sum = p.snr_sum;
    out->altitude = p.altitude;
    out->longitude = p.longitude;
    out->latitude = p.latitude;
    return 1;
  }
  int snr_count(int) override { return 0; }
  int gsensor(gsensor_info_t *) override { return 0; }
  int gyroscope(gyroscope_info_t *) override { return 0; }
  int moved() override { return 0; }
  void clear_moved() override {}
  uint8_t take_alarm() override { return f_take_alarm(); }
  void restore_alarm(uint8_t bits) override { f_restore_alarm(bits); }
  int ota() override { return 0; }
  int factory() override { return f_factory(); }
  int app_ready() override { return 1; }
  int bike_on() override { return f_bike_on(); }
  int motor_locked() override { return 0; }
  int main_battery() override { return 1; }
  void mc_info(mc_info_t *out) override { *out = f_mc(); }
  uint8_t bits_field8() override { return f_bits(); }
  void battery_info(battery_info_t *out) override { *out = f_bat(); }
  int error_code(int16_t *out) override { return f_error(out); }
  uint16_t backup_voltage() override { return f_backup(); }
  int motor_info(uint8_t *buf) override { return f_motor(buf); }
  int display_info(uint8_t *buf) override { return f_display(buf); }
  int gd_info(uint8_t *buf) override { return f_gd(buf); }
  int ble_info(uint8_t *buf) override { return f_ble(buf); }
  int battery_response(int index, uint8_t *record) override { return f_battery_response(index, record); }
  void restart() override {}
  void poweroff() override {}
  int set_net_led() override { return f_led(); }
};
}  // namespace

void install_unit_fakes() {
  static UnitFakes *f = new UnitFakes;  // never destroyed: report threads may still ask
  // The casts pick the install() overload: UnitFakes derives from all seven interfaces, so a bare
  // pointer would be ambiguous.
  providers::install(static_cast<providers::Identity *>(f));
  providers::install(static_cast<providers::Cell *>(f));
  providers::install(static_cast<providers::Position *>(f));
  providers::install(static_cast<providers::Imu *>(f));
  providers::install(static_cast<providers::Modes *>(f));
  providers::install(static_cast<providers::Vehicle *>(f));
  providers::install(static_cast<providers::System *>(f));
}

void install_real_providers() {
  providers::install(static_cast<providers::Identity *>(nullptr));
  providers::install(static_cast<providers::Cell *>(nullptr));
  providers::install(static_cast<providers::Position *>(nullptr));
  providers::install(static_cast<providers::Imu *>(nullptr));
  providers::install(static_cast<providers::Modes *>(nullptr));
  providers::install(static_cast<providers::Vehicle *>(nullptr));
  providers::install(static_cast<providers::System *>(nullptr));
}

World &world() {
  static World w;
  return w;
}

void reset_world() {
  auto &w = world();
  {
    // Released before the fakes are installed and telemetry is reset, so report threads still
    // inside a fake can finish.
    Lock g(w.mu);
    w.fix = 0;
    w.pos = {};
    w.cell_ok = 1;
    w.mcc = 460;
    w.mnc = 1;
    w.cell = 0x1234ABCD;
    w.lac = 0x5678;
    w.csq = 23;
    w.iccid = "8986001234567890123";
    w.modem_info = "SKX0E1234";
    w.online = 1;
    w.real_online = false;
    w.mc = mc_info_t{};
    w.mc.odo = 123456;
    w.mc.odorange = 4321;
    // Four different bytes, so a wrong byte order in a report shows.
    w.mc.ErrorStatus = 0x01020304;
    w.mc.MotorPowerOut = 250;
    w.mc.HumanPower = 120;
    w.mc.BikeSpeed = 215;
    w.mc.Candence = 70;
    w.mc.CurrentSupportLevel = 3;
    w.bits = 0x09;
    w.bat = battery_info_t{};
    w.bat.BatteryNumber = 2;
    w.bat.Battery1Address = 0x05;
    w.bat.Battery2Address = 0x15;
    w.bat.Battery3Address = 0x25;
    w.bat.BatterySoC = 80;
    w.bat.Battery2SoC = 60;
    w.bat.Battery3SoC = 40;
    // Values differ by one per battery, such as 36000, 36001 and 36002, so mixed-up records show.
    // The third is filled although BatteryNumber is 2.
    for (int i = 0; i < 3; i++) {
      w.bat.BatteryPackageVoltage[i] = uint16_t(36000 + i);
      w.bat.BatteryCurrent[i] = int16_t(-1500 - i);
      w.bat.BatteryTemperature[i] = uint16_t(0x0100 + 25 + i);
      w.bat.BatteryCapacity[i] = uint16_t(10000 + i);
      w.bat.BatteryCharging[i] = uint8_t(i + 1);
      w.bat.BatteryErrorCode[i] = uint16_t(0x0E00 + i);
    }
    w.errors.clear();
    w.backup_mv = 3900;
    w.alarm = 0x05;
    w.alarm_clears = 0;
    w.leds = 0;
    w.bike_on = 1;
    w.vehicle_queries = 0;
    w.battery_queries = 0;
    w.battery_silent = {};
  }
  install_unit_fakes();
  telemetry::reset_for_tests();
}

}  // namespace telemetrytest
