// Internals of the positioning module shared by its two halves and its tests.
#pragma once

#include <cstdint>
#include <mutex>

#include "positioning/gps_handle.h"

namespace positioning {

// Guards the sentence slots of the client and both satellite-cycle collections.
std::mutex &nmea_lock();

// The position state as one copy.
struct Position {
  uint32_t latitudeV = 0;
  char lat_pV = 0;
  uint32_t longitudeV = 0;
  char longi_pV = 0;
  int altitudeV = 0;
  int azimuthV = 0;
  uint8_t gps_rateV = 0;
  uint8_t satellites_countV = 0;
  uint16_t gps_snr_num = 0;
  uint32_t latitudeVB = 0, longitudeVB = 0;
  int gps_update_count = 0;
};
Position position();
// Runs fn on the position state under its lock: one fix is written, or copied, whole.
template <class F>
void with_position(F &&fn);
std::mutex &position_lock();
Position &position_state();
template <class F>
void with_position(F &&fn) {
  std::lock_guard<std::mutex> g(position_lock());
  fn(position_state());
}

// Leading integer of a field ("29.7" is 29; none is 0, as atoi); false past max.
bool int_part(const char *s, long max, long &out);
// ddmm.mmmm with n degree digits to rounded micro-degrees; false when it is none.
bool coordinate(const char *text, int n, uint32_t &out);
// Listed satellites with an SNR above threshold; 0 when the cycle does not evaluate.
int snr_count_above(int threshold);
void reset_cycles();

struct LoopState {
  int stopped = 0;   // seconds the receiver has been off
  int poor_fix = 0;  // cycles with fewer than 3 satellites
  int pause = 300;   // off time before the next switch-on
};
LoopState loop_state();
bool receiver_on();  // gps_enable_flag

// Clears the position, both collections, the loop counters and the flags.
void reset_for_tests();
// Ends the control loop threads of init_gps at their next second.
void stop_loops_for_tests();
// Frees the client as a process end would (stops a running session).
void client_reset_for_tests();

}  // namespace positioning
