// Telemetry's calls into other subsystems, replaceable by tests.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "cellular/lte_handle.h"
#include "cloud/cloud_deps.h"
#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/usart_lock_handle.h"
#include "factory/iot_factory_test.h"
#include "positioning/gps_handle.h"
#include "sensing/sensor_handle.h"

namespace telemetry {

static_assert(sizeof(gps_info_t) == kGpsRecordSize);

void position_from_record(const unsigned char *rec, Position *out) {
  gps_info_t g;
  std::memcpy(&g, rec, sizeof g);
  out->snr_sum = g.snr_sum;
  out->altitude = g.altitude;
  out->longitude = g.longitude;
  out->latitude = g.latitude;
}

int gps_position(Position *out) {
  gps_info_t g;
  std::memset(&g, 0xFF, sizeof g);
  if (iot_get_gps_info(&g) != 1) return 0;
  position_from_record(reinterpret_cast<const unsigned char *>(&g), out);
  return 1;
}

namespace {

uint8_t csq() {
  uint8 v = 0;
  get_lte_csq(&v);
  return v;
}

int imei(char *dst) { return cloud::ext().get_imei(dst); }
int factory_mode() { return cloud::ext().get_factory_mode(); }

uint16_t backup_voltage() { return ble_link::battery_copy().iot_battery_pack_voltage; }

uint8_t alarm_bits() {
  uint8 v = 0;
  get_alarm_info_t(&v);
  return v;
}

int battery_response(int index, uint8_t *record) {
  switch (index) {
    case 0: return get_battery1_response_info(record);
    case 1: return get_battery2_response_info(record);
    case 2: return get_battery3_response_info(record);
    default: return 0;
  }
}

const Deps kReal = real_deps();
std::atomic<const Deps *> g_deps{nullptr};

}  // namespace

Deps real_deps() {
  return Deps{gps_position,          get_lte_cellinfo,        csq,
              get_iccid,             imei,                    get_iot_online_status,
              factory_mode,          config::modem_info_copy, vehicle::mc_info_copy,
              vehicle::bits_field8,  battery::info_copy,      errorCode_read,
              backup_voltage,        alarm_bits,              clear_alarm_info_t,
              set_net_led,           get_BikeOnStatus,        get_extra_motor_info_t,
              get_extra_display_info_t, get_extra_gd_info_t,  get_extra_ble_info_t,
              battery_response};
}

const Deps &deps() {
  const Deps *p = g_deps.load();
  return p ? *p : kReal;
}

void set_deps_for_tests(const Deps *d) { g_deps.store(d); }

}  // namespace telemetry
