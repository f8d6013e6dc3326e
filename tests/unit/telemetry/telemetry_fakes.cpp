#include "unit/telemetry/telemetry_fakes.h"

#include <cstring>
#include <utility>

#include "config/iot_config.h"

namespace telemetrytest {
namespace {
using Lock = std::lock_guard<std::mutex>;

int f_position(telemetry::Position *out) {
  Lock g(world().mu);
  if (!world().fix) return 0;
  *out = world().pos;
  return 1;
}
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
  std::strncpy(dst, world().iccid.c_str(), 31);
  return int(world().iccid.size());
}
int f_online() { return world().online; }
int f_factory() { return 0; }
void f_modem_info(char *out) {
  Lock g(world().mu);
  std::memset(out, 0, config::kModemInfoSize);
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
  return std::exchange(world().alarm, uint8_t(0));
}
void f_restore_alarm(uint8_t bits) {
  Lock g(world().mu);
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
  for (size_t i = from; i < to; i++) buf[i] = uint8_t(base + i);
  return 1;
}
int f_motor(uint8_t *buf) { return fill(buf, 24, 106, 0); }
int f_display(uint8_t *buf) { return fill(buf, 0, 54, 0x80); }
int f_gd(uint8_t *buf) { return fill(buf, 0, 4, 0xD0); }
int f_ble(uint8_t *buf) { return fill(buf, 5, 9, 0xE0); }
int f_battery_response(int index, uint8_t *record) {
  Lock g(world().mu);
  world().battery_queries++;
  if (world().battery_silent[size_t(index)]) return 0;
  for (size_t i = 7; i < BATTERY_RESPONSE_SIZE; i++) record[i] = uint8_t(0xA0 + index);
  return 1;
}

telemetry::Deps make_fakes() {
  telemetry::Deps d = telemetry::real_deps();  // the IMEI comes from the cloud fakes
  d.position = f_position;
  d.cellinfo = f_cellinfo;
  d.csq = f_csq;
  d.iccid = f_iccid;
  d.online = f_online;
  d.factory_mode = f_factory;
  d.modem_info = f_modem_info;
  d.mc_info = f_mc;
  d.bits_field8 = f_bits;
  d.battery_info = f_bat;
  d.error_code = f_error;
  d.backup_voltage = f_backup;
  d.take_alarm = f_take_alarm;
  d.restore_alarm = f_restore_alarm;
  d.set_net_led = f_led;
  d.bike_on = f_bike_on;
  d.motor_info = f_motor;
  d.display_info = f_display;
  d.gd_info = f_gd;
  d.ble_info = f_ble;
  d.battery_response = f_battery_response;
  return d;
}
}  // namespace

World &world() {
  static World w;
  return w;
}

void reset_world() {
  static const telemetry::Deps kFakes = make_fakes();
  auto &w = world();
  {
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
    w.mc = mc_info_t{};
    w.mc.odo = 123456;
    w.mc.odorange = 4321;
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
  telemetry::set_deps_for_tests(&kFakes);
  telemetry::reset_for_tests();
}

}  // namespace telemetrytest
