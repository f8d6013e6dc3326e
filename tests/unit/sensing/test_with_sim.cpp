// The sensing path against the simulated IMU's sysfs tree: detection of either
// family, the scenarios through the readers and the single cycle, and faults.
#include <algorithm>

#include "imu/imu_sim.h"
#include "sensing_fixture.h"

namespace {

struct Fake {
  int locked = 1;
  std::vector<int> events;
};
Fake g_fake;

// Activated, on the main battery, the clock at 0; the lock and events of g_fake.
struct FakeUnit : sensingtest::UnitFakes {
  int working_mode() override { return 1; }
  int motor_locked() override { return g_fake.locked; }
  int main_battery() override { return 1; }
  int event(int code) override {
    g_fake.events.push_back(code);
    return 1;
  }
};

class SimTest : public sensingtest::SensingTest {
 protected:
  void SetUp() override {
    SensingTest::SetUp();
    g_fake = Fake{};
    sensingtest::install_unit(&fakes::leaked<FakeUnit>());
  }
  // Builds the tree and detects it; the test drives the cycles itself.
  void detect(imusim::ImuSim &sim) {
    std::string err;
    ASSERT_TRUE(sim.build(&err)) << err;
    ASSERT_EQ(1, sensor_mdm_init());
    sensor_handle_thread_destroy();
  }
  // Seconds [t0, t1) at 10 Hz: the simulator writes, the unit reads and filters.
  double play(imusim::ImuSim &sim, double t0, double t1) {
    for (double t = t0; t < t1; t += 0.1) {
      sim.write_sample(t);
      sensing::sensing_cycle(sensing::read_sample());
      if (!g_fake.events.empty()) return t;
    }
    return -1;
  }
  imusim::Options opts() {
    imusim::Options o;
    o.root = sb.root();
    return o;
  }
};

}  // namespace

TEST_F(SimTest, DetectsEitherFamilyBesideOtherDevices) {
  imusim::Options o = opts();
  o.family = imusim::Family::Icm42607;
  // The gyro gets the lower number and the two aren't neighbours, so the ids must come from the
  // tree and not from an assumed order.
  o.accel_dev = 3;
  o.gyro_dev = 0;
  imusim::ImuSim sim(o);
  detect(sim);
  EXPECT_EQ(3, sensing::accel_fid());
  EXPECT_EQ(0, sensing::gyro_fid());
  EXPECT_EQ("1", sb.read("/sys/bus/i2c/drivers/bmi160/codec_power"));
  EXPECT_EQ("1", sb.read(sensing::attr_path(3, "enable")));

  imusim::Options no = opts();
  no.gyro = false;
  imusim::ImuSim lone(no);
  std::string err;
  ASSERT_TRUE(lone.build(&err));
  // Drops the first detection, so the init has to search the tree again.
  sensing::reset_for_tests();
  EXPECT_EQ(0, sensor_mdm_init());
  EXPECT_EQ(0, sensing::loops_running());
}

TEST_F(SimTest, ScenariosRaiseTheirAlarms) {
  imusim::ImuSim sim(opts());
  detect(sim);
  // The unit's range follows into the simulated counts.
  ASSERT_EQ(1, fw_gsensor_set_measure_range(3));
  // 600 simulated seconds at 10 Hz are about 6000 cycles, with no real waiting.
  EXPECT_EQ(-1, play(sim, 0, 600)) << "a minute standing still raises nothing";
  EXPECT_EQ(0, get_ebike_move_status());

  ASSERT_EQ("ok scenario moved", sim.command("scenario moved"));
  double t = play(sim, 0, 60);
  EXPECT_GE(t, 0);
  EXPECT_LT(t, 2.0) << "pushed: the movement alarm within 2 s";
  EXPECT_EQ(std::vector<int>{2}, g_fake.events);
  EXPECT_EQ(1, get_ebike_move_status());

  sim.command("scenario tipped");
  bool fall = false;
  // Event 2 is still in the list, so play() would return at once; this loop looks for event 1
  // itself.
  for (double s = 0; s < 60 && !fall; s += 0.1) {
    sim.write_sample(s);
    sensing::sensing_cycle(sensing::read_sample());
    fall = std::find(g_fake.events.begin(), g_fake.events.end(), 1) != g_fake.events.end();
  }
  EXPECT_TRUE(fall) << "tipped over: the fall alarm within a minute";
}

TEST_F(SimTest, FaultsRaiseNothingAndTheFilterWorksAfterwards) {
  for (const char *f : {"unreadable", "garbage", "two", "outside", "zero", "nogyro", "unwritable"}) {
    sensing::reset_for_tests();
    sensingtest::install_unit(&fakes::leaked<FakeUnit>());
    g_fake = Fake{};
    imusim::ImuSim sim(opts());
    detect(sim);
    play(sim, 0, 3);
    ASSERT_EQ(std::string("ok fault ") + f + " on", sim.command(std::string("fault ") + f + " on"));
    EXPECT_EQ(-1, play(sim, 3, 30)) << f;
    fw_gsensor_set_measure_range(1);  // fails while unwritable; the scale stays consistent
    sim.command("faults off");
    EXPECT_EQ(-1, play(sim, 30, 40)) << f << ": recovering raises nothing";
    sim.command("scenario moved");
    EXPECT_GE(play(sim, 0, 10), 0) << f << ": the filter works after the fault";
  }
}
