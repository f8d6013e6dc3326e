// Position state, the getters, the receiver switch and the GPS control loop.
#include "positioning/gps_handle.h"

#include <atomic>
#include <cstring>

#include "core/kest_common.h"
#include "core/providers.h"
#include "core/worker.h"
#include "platform/platform.h"
#include "positioning/positioning_internal.h"
#include "positioning/rq215_gps.h"

namespace positioning {
namespace {

// A give-up adds this to the pause before the wait begins: starting from 300, the first wait lasts
// until stopped passes 600, the next until it passes 900.
constexpr int kPauseStep = 300;   // s: first pause, and its growth at each switch-off
constexpr int kGiveUp = 300;      // cycles without a fix or with a frozen position

struct State {
  std::mutex pos_mu;
  Position pos;
  std::mutex nmea_mu;
  std::atomic<int> gps_enable_flag{0};
  std::atomic<int> factory_mode{0};
  LoopState loop;  // the control loop's thread only (and tests)
  core::Worker worker{"positioning"};
};

State &st() {
  static State *s = new State;  // detached threads and the engine's thread use it until exit
  return *s;
}

}  // namespace

std::mutex &nmea_lock() { return st().nmea_mu; }
std::mutex &position_lock() { return st().pos_mu; }
Position &position_state() { return st().pos; }

Position position() {
  Position p;
  with_position([&](Position &s) { p = s; });
  return p;
}

LoopState loop_state() { return st().loop; }

bool receiver_on() { return st().gps_enable_flag.load() == 1; }

void reset_for_tests() {
  with_position([](Position &p) { p = Position{}; });
  reset_cycles();
  st().loop = LoopState{};
  st().gps_enable_flag.store(0);
  st().factory_mode.store(0);
}

void stop_loops_for_tests() { st().worker.stop(); }

}  // namespace positioning

using positioning::st;

extern "C" {

IOT_API int gps_module_ctl(int flag) {
  if (flag == 1) {
    // Of several simultaneous callers, exchange lets one see the change, so the client is started
    // once. A repeated request returns 1 here and 0 in the off case.
    if (st().gps_enable_flag.exchange(1) == 1) return 1;
    plat::console_printf(" --- Start GPS --- ");
    return rq215_loc_start_navigation();
  }
  if (st().gps_enable_flag.exchange(0) == 0) return 0;
  plat::console_printf(" --- Stop GPS --- ");
  return rq215_loc_stop_navigation();
}

IOT_API int get_gps_list(char *lon_hemisphere, uint32 *lon, char *lat_hemisphere, uint32 *lat, uint8 *speed,
                         uint16 *snr_sum, int *altitude, int *course) {
  positioning::Position p = positioning::position();
  if (lon_hemisphere) *lon_hemisphere = p.longi_pV;
  if (lon) *lon = p.longitudeV;
  if (lat_hemisphere) *lat_hemisphere = p.lat_pV;
  if (lat) *lat = p.latitudeV;
  if (speed) *speed = p.gps_rateV;
  if (snr_sum) *snr_sum = p.gps_snr_num;
  if (altitude) *altitude = p.altitudeV;
  if (course) *course = p.azimuthV;
  // The outputs above are filled in even when this returns 0, so callers must test the result.
  return st().gps_enable_flag.load() == 1 && p.satellites_countV >= 3 ? p.satellites_countV : 0;
}

IOT_API int iot_get_gps_info(gps_info_t *record) {
  if (!record) return 0;
  char lon_h = 0, lat_h = 0;
  uint32 lon = 0, lat = 0;
  uint8 speed = 0;
  uint16 snr = 0;
  int altitude = 0, course = 0;
  int sats = get_gps_list(&lon_h, &lon, &lat_h, &lat, &speed, &snr, &altitude, &course);
  if (sats < 3) return 0;
  record->course = course;
  record->snr_sum = snr;
  record->reserved0 = 0;
  record->speed = float(speed);
  record->altitude = float(altitude);
  // The stored value is unsigned micro-degrees and the letter carries the sign: 73985000 with 'W'
  // becomes -73.985.
  record->longitude = double(lon) / 1000000.0 * (lon_h == 'W' ? -1 : 1);
  record->latitude = double(lat) / 1000000.0 * (lat_h == 'S' ? -1 : 1);
  record->reserved1 = 0;
  record->reserved2 = 0;
  record->satellites = sats;
  return 1;
}

IOT_API int iot_get_gps_snr_data(gps_snr_data_t *list) { return rq215_get_excellent_gpgsv_data(list); }

IOT_API int iot_get_gps_snr_num(int threshold) { return positioning::snr_count_above(threshold); }

IOT_API void set_factory_mode(int mode) { st().factory_mode.store(mode); }

IOT_API int get_factory_mode(void) { return st().factory_mode.load(); }

IOT_API int gps_handle_task(void) {
  positioning::LoopState &l = st().loop;
  // A vehicle switched on, or moved, wakes the receiver.
  if (providers::vehicle().bike_on() == 1 || providers::imu().moved()) {
    providers::imu().clear_moved();
    l.pause = positioning::kPauseStep;
    gps_module_ctl(1);
    l.stopped = 0;
  } else if (l.stopped > l.pause) {
    gps_module_ctl(1);
    l.stopped = 0;
  }
  if (st().gps_enable_flag.load() == 0) {
    ++l.stopped;
    positioning::with_position([](positioning::Position &p) { p.gps_update_count = 0; });
    l.poor_fix = 0;
    plat::console_printf("gps_stop_interval_cnt %d...\r\n", l.stopped);
    return 0;
  }
  static thread_local char slots[RQ215_NMEA_SLOTS * RQ215_NMEA_SLOT_SIZE];
  if (rq215_loc_get_nmea_info(slots) != 0) memset(slots, 0, sizeof slots);
  check_gps_nmea_data(slots);
  positioning::Position p = positioning::position();
  if (p.satellites_countV >= 3)
    l.poor_fix = 0;
  else
    ++l.poor_fix;
  if (l.poor_fix >= positioning::kGiveUp || p.gps_update_count >= positioning::kGiveUp) {
    plat::console_printf("satellites_countV_3_cnt %d...\r\n", l.poor_fix);
    plat::console_printf("gps_update_count %d...\r\n", p.gps_update_count);
    l.pause += positioning::kPauseStep;
    gps_module_ctl(0);
    positioning::with_position([](positioning::Position &s) {
      s.satellites_countV = 0;
      s.azimuthV = 0;
      s.altitudeV = 0;
      s.latitudeV = 0;
      s.longitudeV = 0;
      s.gps_update_count = 0;
    });
    plat::console_printf(" --- Stop GPS ,Preparing to reload GPS ");
    l.poor_fix = 0;
  }
  return 1;
}

IOT_API void *gps_handle_loop(void *) {
  gps_module_ctl(1);
  // On the positioning worker the sleep ends at a stop; elsewhere it runs for ever.
  while (core::stoppable_sleep_ms(1000)) gps_handle_task();
  return nullptr;
}

IOT_API int init_gps(void) {
  positioning::with_position([](positioning::Position &p) { p = positioning::Position{}; });
  st().worker.start([](const core::Stop &) { gps_handle_loop(nullptr); });  // one control loop
  return 1;
}

IOT_API int deinit_gps(void) { return 1; }

}  // extern "C"
