// Telemetry's calls into other subsystems, replaceable by tests.
#include <atomic>
#include <cstring>

#include "cellular/lte_handle.h"
#include "cloud/cloud_deps.h"
#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "peripherals/usart_lock_handle.h"

extern "C" {
// Owned by positioning (the record's layout is below), the BLE link, motion
// sensing and the factory link; the owners' headers do not declare them yet.
struct gps_info_t;
int iot_get_gps_info(struct gps_info_t *record);
void *get_iot_battery_info(void);
void get_alarm_info_t(uint8 *out);
void clear_alarm_info_t(void);
int set_net_led(void);
}

namespace telemetry {

// The GNSS position record: 80 bytes, packed. Only the fields the reports use.
namespace gps_layout {
constexpr size_t kSnrSum = 4;     // int32
constexpr size_t kAltitude = 16;  // float
constexpr size_t kLongitude = 20; // double
constexpr size_t kLatitude = 28;  // double
}  // namespace gps_layout

void position_from_record(const unsigned char *rec, Position *out) {
  std::memcpy(&out->snr_sum, rec + gps_layout::kSnrSum, sizeof out->snr_sum);
  std::memcpy(&out->altitude, rec + gps_layout::kAltitude, sizeof out->altitude);
  std::memcpy(&out->longitude, rec + gps_layout::kLongitude, sizeof out->longitude);
  std::memcpy(&out->latitude, rec + gps_layout::kLatitude, sizeof out->latitude);
}

int gps_position(Position *out) {
  alignas(8) unsigned char rec[kGpsRecordSize];
  std::memset(rec, 0xFF, sizeof rec);
  if (iot_get_gps_info(reinterpret_cast<gps_info_t *>(rec)) != 1) return 0;
  position_from_record(rec, out);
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

// The backup-battery record starts with its 16-bit pack voltage.
uint16_t backup_voltage() {
  const void *rec = get_iot_battery_info();
  if (!rec) return 0;
  uint16_t v;
  std::memcpy(&v, rec, sizeof v);
  return v;
}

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
