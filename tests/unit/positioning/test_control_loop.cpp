// The GPS control loop stepped one second at a time.
#include "unit/positioning/pos_fixture.h"

namespace {

using postest::inputs;
using postest::nmea;

const std::string kFix = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

class ControlLoop : public postest::PosTest {
 protected:
  // Cycles until one ends with the receiver switched the other way; that cycle included.
  static int run_while(bool on, const std::function<void()> &each = nullptr) {
    for (int n = 1; n <= 5000; ++n) {
      if (each) each();
      gps_handle_task();
      if (positioning::receiver_on() != on) return n;
      if (!on) {
        EXPECT_EQ(0, positioning::loop_state().poor_fix);
        EXPECT_EQ(0, positioning::position().gps_update_count);
      }
    }
    return -1;
  }
};

TEST_F(ControlLoop, PoorFixSwitchesOffWithAGrowingPause) {
  // No modem: every start fails, the flag stays set until the poor-fix rule.
  gps_module_ctl(1);
  ASSERT_TRUE(positioning::receiver_on());
  EXPECT_EQ(300, run_while(true));
  // 601 seconds off; the next one switches it on and is the first of 300 again.
  EXPECT_EQ(601 + 1, run_while(false));
  EXPECT_EQ(300 - 1, run_while(true));
  EXPECT_EQ(901 + 1, run_while(false));
  EXPECT_EQ(300 - 1, run_while(true));
  EXPECT_EQ(1201 + 1, run_while(false));
  EXPECT_EQ(1200, positioning::loop_state().pause);
}

TEST_F(ControlLoop, VehicleOnOrMovementSwitchesOnAtOnce) {
  gps_module_ctl(1);
  run_while(true);
  run_while(false);
  run_while(true);  // off now, with a pause of 900
  for (int i = 0; i < 10; ++i) gps_handle_task();
  EXPECT_FALSE(positioning::receiver_on());
  inputs().moving = 1;
  gps_handle_task();
  EXPECT_TRUE(positioning::receiver_on());
  EXPECT_EQ(0, inputs().moving.load());  // the movement flag is taken
  EXPECT_EQ(300, positioning::loop_state().pause);
  EXPECT_EQ(300 - 1, run_while(true));
  EXPECT_EQ(601 + 1, run_while(false));  // the pause grew from 300 again

  run_while(true);
  inputs().bike_on = 1;
  gps_handle_task();
  EXPECT_TRUE(positioning::receiver_on());
  EXPECT_EQ(300, positioning::loop_state().pause);
  EXPECT_EQ(0, positioning::loop_state().stopped);
}

TEST_F(ControlLoop, FrozenPositionSwitchesOffAndClearsThePosition) {
  struct Case {
    const char *name;
    bool every_second;  // the engine repeats the fix, or falls silent after one
  } cases[] = {{"repeated", true}, {"silent", false}};
  start_modem();
  for (const auto &c : cases) {
    positioning::reset_for_tests();
    ASSERT_EQ(0, gps_module_ctl(1)) << c.name;
    postest::feed(kFix);
    gps_handle_task();
    gps_info_t g;
    EXPECT_EQ(1, iot_get_gps_info(&g)) << c.name;
    // 300 more cycles of the same position switch it off.
    EXPECT_EQ(300, run_while(true, [&] {
                if (c.every_second) postest::feed(kFix);
              }))
        << c.name;
    positioning::Position p = positioning::position();
    EXPECT_EQ(0u, p.latitudeV);
    EXPECT_EQ(0u, p.longitudeV);
    EXPECT_EQ(0, p.satellites_countV);
    EXPECT_EQ(0, p.altitudeV);
    EXPECT_EQ('N', p.lat_pV);  // hemispheres and speed keep their last values
    EXPECT_EQ(0, iot_get_gps_info(&g));
    EXPECT_EQ(-1, rq215_loc_get_nmea_info(std::vector<char>(6 * 201).data()));  // the session ended
  }
}

TEST_F(ControlLoop, ModuleSwitch) {
  EXPECT_EQ(0, gps_module_ctl(0));  // already off
  EXPECT_EQ(-1, gps_module_ctl(1));  // no modem: the start fails ...
  EXPECT_TRUE(positioning::receiver_on());  // ... and the flag is set anyway
  EXPECT_EQ(1, gps_module_ctl(1));   // already on
  EXPECT_EQ(-1, gps_module_ctl(0));  // no session to stop
  EXPECT_FALSE(positioning::receiver_on());
  start_modem();
  EXPECT_EQ(0, gps_module_ctl(1));
  EXPECT_EQ(0, gps_module_ctl(0));
  EXPECT_NE(std::string::npos, sb.console().find(" --- Start GPS --- "));
  EXPECT_NE(std::string::npos, sb.console().find(" --- Stop GPS --- "));
}

}  // namespace
