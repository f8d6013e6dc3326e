// Tilt filter, change windows, alarms by the single cycle, the sensing thread
// and the SDK motion notifications with the clock replaced.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "config/iot_config.h"
#include "platform/platform.h"
#include "sensing_fixture.h"

using sensing::Cycle;
using sensing::CycleOut;
using sensing::Sample;

namespace {

// State behind the fakes, reset before each test and again inside several table loops. It sits at
// file scope because the SDK callback and the C hooks are plain functions without a context
// pointer.
struct Fake {
  int factory = 0, working = 1, test = 0, locked = 0, main_battery = 1;
  // Above 180 s, the longest hold-off tested here, so a first notification goes out even if an
  // unset last time counts as 0.
  int64_t now_ms = 5000000;
  std::vector<int> events;          // event-trigger codes
  std::vector<std::string> notes;   // SDK events and hook calls
};
Fake g_fake;

// The rest of the unit as sensing sees it: the values of g_fake.
struct FakeUnit : sensingtest::UnitFakes {
  int factory() override { return g_fake.factory; }
  int working_mode() override { return g_fake.working; }
  int test_mode() override { return g_fake.test; }
  int motor_locked() override { return g_fake.locked; }
  int main_battery() override { return g_fake.main_battery; }
  int64_t mono_ms() override { return g_fake.now_ms; }
  int event(int code) override {
    g_fake.events.push_back(code);
    return 1;
  }
};

void on_event(const char *source, const char *event) {
  g_fake.notes.push_back(std::string(source) + ":" + event);
}

constexpr float kPi = 3.14159265f;

// Accelerometer readings of a bike at the given pitch and roll, at rest.
Sample at(float pitch, float roll = 0, float pitch_rate = 0) {
  Sample s;
  s.acc_ok = true;
  s.az = 1.0f;
  // With az at 1 the pitch is the arctangent of ax: tan(10 degrees) = 0.176 reads back as 10. The
  // roll has the opposite sign on ay. The vector is not scaled to 1 g, as the angles come from
  // ratios.
  s.ax = std::tan(pitch * kPi / 180);
  s.ay = -std::tan(roll * kPi / 180);
  s.gyro_ok = true;
  s.gx = pitch_rate;
  return s;
}

class MotionTest : public sensingtest::SensingTest {
 protected:
  void SetUp() override {
    SensingTest::SetUp();
    g_fake = Fake{};
    sensingtest::install_unit(&fakes::leaked<FakeUnit>());
    iot_cb_t cb{nullptr, on_event};
    init_cb(&cb);
  }
  void TearDown() override {
    iot_cb_t none{nullptr, nullptr};
    init_cb(&none);
    SensingTest::TearDown();
  }
  // After a reset the first nine valid readings give WarmUp and stay out of the change windows, so
  // the cycle after them is the first call of a window. ASSERT_EQ leaves just this function; the
  // caller runs on after a failure here.
  static void warm_up() {
    for (int i = 0; i < 9; ++i) ASSERT_EQ(Cycle::WarmUp, sensing::sensing_cycle(at(0)).what);
  }
  // The pitch change of each cycle.
  static std::vector<float> run(const std::vector<Sample> &samples) {
    std::vector<float> changes;
    for (const Sample &s : samples) changes.push_back(sensing::sensing_cycle(s).pitch_change);
    return changes;
  }
  static std::vector<Sample> level(int n, float pitch = 0) { return std::vector<Sample>(size_t(n), at(pitch)); }
};

std::vector<Sample> operator+(std::vector<Sample> a, const std::vector<Sample> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

extern "C" void iotsvr_moving_lock_hook(int v) { g_fake.notes.push_back("lock-hook:" + std::to_string(v)); }
extern "C" void iotsvr_moving_unlock_hook(int v) { g_fake.notes.push_back("unlock-hook:" + std::to_string(v)); }

TEST_F(MotionTest, KalmanStepFollowsTheMeasurement) {
  Kalman_t k{0.05f, 0.0003f, 0.01f, 0, 0, {{0, 0}, {0, 0}}};
  float a = 0;
  for (int i = 0; i < 200; ++i) a = Kalman_getAngle(&k, 20.0f, 0.0f, 0.1f);
  EXPECT_NEAR(20.0f, a, 1e-3);
  // The first step from a fresh state: P00 = dt*Q_angle = 0.005, K0 = 0.005/0.015.
  Kalman_t f{0.05f, 0.0003f, 0.01f, 0, 0, {{0, 0}, {0, 0}}};
  EXPECT_NEAR(30.0f / 3, Kalman_getAngle(&f, 30.0f, 0.0f, 0.1f), 1e-4);
}

TEST_F(MotionTest, WindowsGiveOneChangeInSixCalls) {
  // Five calls store 0 to 4 and return 0; the sixth returns the distance between the first and
  // last stored angle and starts the window over.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0.0f, get_pitch_offset(float(i)));
  EXPECT_EQ(4.0f, get_pitch_offset(100.0f)) << "|w[4] - w[0]|, the sixth angle dropped";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0.0f, get_pitch_offset(10.0f - 2 * float(i)));
  EXPECT_EQ(8.0f, get_pitch_offset(0.0f));
  EXPECT_EQ(0.0f, get_roll_offset(1.0f)) << "the roll window is its own";
}

TEST_F(MotionTest, StepResponseDependsOnTheWindowPhase) {
  struct Case {
    int extra;                 // steps at 0 after the first 60: where the step lands
    size_t first_change_call;  // index, counted from the step, of the first change
    float want;
  };
  // The 60 settled cycles are ten whole windows, so extra is the slot where the step lands. Extra
  // 0 puts it in w[0]: the filter after one step against five gives 4.70. Extra 1 leaves w[0] at 0
  // and w[4] four steps in: 9.41. Extra 5 hits the dropped sixth call, which gives 0; the next
  // window compares the second and sixth filtered values: 2.35.
  const Case cases[] = {{0, 5, 4.70f}, {1, 4, 9.41f}, {5, 0, 0.0f}, {5, 6, 2.35f}};
  for (const Case &c : cases) {
    sensing::reset_for_tests();
    warm_up();
    auto before = run(level(60 + c.extra));
    for (float ch : before) ASSERT_EQ(0.0f, ch) << "a constant attitude gives no change";
    auto after = run(level(8, 10.0f));
    EXPECT_NEAR(c.want, after[c.first_change_call], 0.01) << "extra " << c.extra;
  }
}

TEST_F(MotionTest, NonFiniteSampleIsSkippedBeforeTheFilter) {
  // Twenty settled cycles leave two slots filled, so these 21 readings give changes at indexes 3,
  // 9 and 15. A rejected reading that took a slot would shift them.
  auto tail = level(3, 2) + level(4, 7) + level(3, 1) + level(6, 30) + level(5, 0);
  auto collect = [&](bool with_nan) {
    sensing::reset_for_tests();
    warm_up();
    run(level(20));
    if (with_nan) {
      Sample bad = at(0);
      bad.ax = bad.az = 0;  // 0/0 for the pitch; the roll is finite (-90)
      bad.ay = 0.5f;
      EXPECT_EQ(Cycle::Skipped, sensing::sensing_cycle(bad).what);
      Sample inf_rate = at(0);
      inf_rate.gx = INFINITY;
      EXPECT_EQ(Cycle::Skipped, sensing::sensing_cycle(inf_rate).what);
    }
    std::vector<CycleOut> outs;
    for (const Sample &s : tail) outs.push_back(sensing::sensing_cycle(s));
    return outs;
  };
  auto clean = collect(false);
  auto skipped = collect(true);
  ASSERT_EQ(clean.size(), skipped.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    // Compared bit for bit, so a skipped reading may not move the filter even by rounding.
    // Identical NaNs would pass here, hence the isfinite check below.
    EXPECT_EQ(0, std::memcmp(&clean[i].pitch, &skipped[i].pitch, sizeof(float))) << i;
    EXPECT_EQ(0, std::memcmp(&clean[i].roll, &skipped[i].roll, sizeof(float))) << i;
    EXPECT_EQ(clean[i].pitch_change, skipped[i].pitch_change) << i;
    EXPECT_TRUE(std::isfinite(skipped[i].pitch)) << i;
  }
}

TEST_F(MotionTest, AlarmsByTheSizeOfThePitchChange) {
  // The filter is linear: a step of s degrees on a window's second value gives a
  // change of k * s. Measure k, then aim at each change.
  warm_up();
  // 61 cycles are ten windows and one call, so w[0] holds 0 and the step fills w[1] to w[4]. The
  // change comes with the fifth reading of the step, index 4: 9.41 for 10 degrees, so k is 0.941.
  run(level(61));
  const float k = run(level(5, 10.0f))[4] / 10.0f;
  ASSERT_NEAR(0.941f, k, 0.001f);
  struct Case {
    float change;
    int locked;
    int move;
    uint8_t bits;
    std::vector<int> events;
  };
  // Movement starts between 2.99 and 3.5 degrees, a fall between 44.9 and 50. Bit 0x02 and event 2
  // need the lock, bit 0x01 and event 1 do not, and the move status ignores it. For a change of 50
  // the step is 50 / 0.941, about 53.1 degrees.
  const Case cases[] = {
      {2.99f, 1, 0, 0x00, {}},   {3.5f, 1, 1, 0x02, {2}},  {3.5f, 0, 1, 0x00, {}},
      {44.9f, 1, 1, 0x02, {2}},  {50.0f, 1, 1, 0x03, {2, 1}}, {50.0f, 0, 1, 0x01, {1}},
  };
  for (const Case &c : cases) {
    sensing::reset_for_tests();
    g_fake = Fake{};
    g_fake.locked = c.locked;
    warm_up();
    run(level(61));
    auto ch = run(level(5, c.change / k));
    EXPECT_NEAR(c.change, ch[4], 0.02f);
    uint8_t bits = 0xAA;
    get_alarm_info_t(&bits);
    EXPECT_EQ(c.move, get_ebike_move_status()) << c.change << " locked " << c.locked;
    EXPECT_EQ(c.bits, bits) << c.change << " locked " << c.locked;
    EXPECT_EQ(c.events, g_fake.events) << c.change << " locked " << c.locked;
  }
  clear_alarm_info_t();
  uint8_t bits = 0xAA;
  get_alarm_info_t(&bits);
  EXPECT_EQ(0, bits);
  // The report takes the bits in one step and gives back those it could not send.
  restore_alarm_info_t(0x02);
  // Restoring merges the bits, 0x02 | 0x01 = 0x03, so an alarm raised between a take and a restore
  // is kept.
  restore_alarm_info_t(0x01);
  EXPECT_EQ(0x03, take_alarm_info_t());
  EXPECT_EQ(0, take_alarm_info_t());
  set_ebike_move_status(0);
  EXPECT_EQ(0, get_ebike_move_status());
}

TEST_F(MotionTest, RollChangesAndAHeldTiltRaiseNothing) {
  g_fake.locked = 1;
  warm_up();
  // Lying on its side and back, over and over: only the pitch decides.
  std::vector<Sample> rolls;
  // Three readings at -20 and three at 60 fill each window, so the roll swings within it while ax,
  // and with it the pitch, stays 0.
  for (int i = 0; i < 60; ++i) rolls.push_back(at(0, (i / 3) % 2 ? 60.0f : -20.0f));
  for (const Sample &s : rolls) {
    CycleOut o = sensing::sensing_cycle(s);
    EXPECT_LE(o.pitch_change, 0.01f);
  }
  // Parked on a slope from the start: the filter starts at the measured angle.
  sensing::reset_for_tests();
  warm_up();
  // The warm-up readings were level and these begin at 10 degrees, so zero changes need a filter
  // that starts from the first reading after the warm-up. Started at 0, it would climb within the
  // first window.
  for (float ch : run(level(60, 10.0f))) EXPECT_EQ(0.0f, ch);
  EXPECT_EQ(0, get_ebike_move_status());
  uint8_t bits = 0xAA;
  get_alarm_info_t(&bits);
  EXPECT_EQ(0, bits);
  EXPECT_TRUE(g_fake.events.empty());
}

TEST_F(MotionTest, QuickTipIsMissedInSomeWindowPhases) {
  // 0 to 85 degrees in 0.3 s with the matching rate, then lying there.
  const float rate = 85.0f / 0.3f * kPi / 180;
  // Three readings 0.1 s apart, at 28.3, 56.7 and 85 degrees. The rate is 283 degrees/s, or 4.95
  // in radians per second.
  std::vector<Sample> tip = {at(85.0f / 3, 0, rate), at(170.0f / 3, 0, rate), at(85.0f, 0, rate)};
  tip = tip + level(12, 85.0f);
  int with_fall = 0;
  // The phase moves the start of the tip through the six calls of a window. In phase 4, 28.3 fills
  // w[4], 56.7 falls on the dropped sixth call and 85 opens the next window, so neither window
  // spans the tip and no fall is seen.
  for (int phase = 0; phase < 6; ++phase) {
    sensing::reset_for_tests();
    g_fake = Fake{};
    g_fake.locked = 1;
    warm_up();
    run(level(60 + phase));
    run(tip);
    ASSERT_FALSE(g_fake.events.empty()) << "every phase sees the movement, phase " << phase;
    EXPECT_EQ(2, g_fake.events.front()) << phase;
    bool fall = std::find(g_fake.events.begin(), g_fake.events.end(), 1) != g_fake.events.end();
    uint8_t bits = 0;
    get_alarm_info_t(&bits);
    EXPECT_EQ(fall, (bits & 0x01) != 0) << phase;
    with_fall += fall ? 1 : 0;
  }
  EXPECT_EQ(4, with_fall) << "the change measure sees a quick tip only in some phases";
}

TEST_F(MotionTest, ReadingsAreIgnoredWhileNotActiveAndWarmUpOnce) {
  struct Case {
    int factory, working, test;
    bool active;
  };
  // Active means not in factory mode, and either working mode 1 or test mode. Working mode 10 does
  // not count, and factory mode wins over both.
  const Case cases[] = {{0, 1, 0, true}, {0, 0, 0, false}, {0, 10, 0, false},
                        {0, 0, 1, true}, {1, 1, 0, false}, {1, 0, 1, false}};
  for (const Case &c : cases) {
    sensing::reset_for_tests();
    g_fake = Fake{};
    g_fake.factory = c.factory;
    g_fake.working = c.working;
    g_fake.test = c.test;
    g_fake.locked = 1;
    // When active, nine readings go to the warm-up and 21 to the windows, enough for three
    // changes. When inactive the warm-up count stays at 9.
    for (int i = 0; i < 30; ++i) sensing::sensing_cycle(at(i % 2 ? 80.0f : 0.0f));
    EXPECT_EQ(c.active ? 0 : 9, sensing::warmup_left()) << c.factory << c.working << c.test;
    EXPECT_EQ(c.active, get_ebike_move_status() == 1) << c.factory << c.working << c.test;
    EXPECT_EQ(c.active, !g_fake.events.empty()) << c.factory << c.working << c.test;
  }
  sensing::reset_for_tests();
  g_fake = Fake{};
  Sample failed;
  // Failed reads use up no warm-up: the warm_up() after them still sees nine WarmUp results. Nor
  // does a later failure restart it, as the good reading at the end gives Done.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Cycle::ReadFailed, sensing::sensing_cycle(failed).what);
  warm_up();
  Sample no_gyro = at(0);
  no_gyro.gyro_ok = false;
  EXPECT_EQ(Cycle::ReadFailed, sensing::sensing_cycle(no_gyro).what);
  EXPECT_EQ(Cycle::Done, sensing::sensing_cycle(at(0)).what);
}

TEST_F(MotionTest, TheStoredActivationReachesTheLoopAfterEveryChange) {
  // The real settings, each change made the way the unit makes it.
  providers::install(static_cast<providers::Settings *>(nullptr));
  sb.write("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=0\n");
  ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
  EXPECT_FALSE(sensing::sensing_active());
  ASSERT_EQ(1, set_workingMode(1));
  EXPECT_TRUE(sensing::sensing_active()) << "activated by a settings write";
  ASSERT_EQ(1, set_workingMode(0));
  EXPECT_FALSE(sensing::sensing_active());
  sb.write("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\n");
  ASSERT_EQ(1, iniFileLoad("iot/conf/iot.ini"));
  EXPECT_TRUE(sensing::sensing_active()) << "activated by a reload";
  iniFileFree();
  EXPECT_FALSE(sensing::sensing_active()) << "no settings: the default 10, not active";
}

TEST_F(MotionTest, SensingThreadStopsCooperativelyAndStartsOnce) {
  // Still and level in the sandbox; the loop's sleeps shortened.
  attr(255, "acc_value", "0 0 16384\n");
  attr(255, "gyro_value", "0 0 0\n");
  plat::set_time_scale(50);
  ASSERT_EQ(1, sensor_handle_thread_create());
  EXPECT_EQ(1, load_sensor_loop());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (sensing::warmup_left() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(0, sensing::warmup_left());
  EXPECT_EQ(1, sensing::loops_running()) << "a start while it runs does nothing";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(0, get_ebike_move_status()) << "standing still raises nothing";
  // Lifted onto its nose: the loop reads it from sysfs.
  attr(255, "acc_value", "16322 0 1428\n");
  // The reading just written is 16384 * sin 85 = 16322 on x and 16384 * cos 85 = 1428 on z: the
  // same total as at rest, pitched by 85 degrees.
  while (get_ebike_move_status() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(1, get_ebike_move_status());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(1, sensor_handle_thread_destroy());
  EXPECT_EQ(0, sensing::loops_running()) << "the stop returns once the loop has left";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  plat::set_time_scale(1);
}

TEST_F(MotionTest, MotionNotificationsHoldForSixSecondsAndStopAfterSixty) {
  const int64_t t = g_fake.now_ms;
  post_move_alarm_msg();
  g_fake.now_ms = t + 5999;
  // Held back at 5999 ms without renewing the time: the stop below goes out 60000 ms after the
  // first message, not after this one.
  post_move_alarm_msg();
  post_move_alarm_stop_msg();
  g_fake.now_ms = t + 59999;
  post_move_alarm_stop_msg();
  EXPECT_EQ((std::vector<std::string>{"lock-hook:1", "gsensor:motion"}), g_fake.notes);
  g_fake.now_ms = t + 60000;
  post_move_alarm_stop_msg();
  post_move_alarm_stop_msg();  // no longer moving
  EXPECT_EQ((std::vector<std::string>{"lock-hook:1", "gsensor:motion", "gsensor:stop", "unlock-hook:1"}),
            g_fake.notes);
  g_fake.notes.clear();
  post_move_alarm_msg();  // the stop cleared the time: at once again
  g_fake.now_ms += 6000;
  post_move_alarm_msg();
  EXPECT_EQ((std::vector<std::string>{"lock-hook:1", "gsensor:motion", "lock-hook:1", "gsensor:motion"}),
            g_fake.notes);
}

TEST_F(MotionTest, HooksOnlyOnMainBattery) {
  g_fake.main_battery = 0;
  post_move_alarm_msg();
  g_fake.now_ms += 60000;
  post_move_alarm_stop_msg();
  EXPECT_EQ((std::vector<std::string>{"gsensor:motion", "gsensor:stop"}), g_fake.notes);
  g_fake.notes.clear();
  post_move_alarm_stop_msg();  // never marked moving
  EXPECT_TRUE(g_fake.notes.empty());
}

TEST_F(MotionTest, FallNotificationOncePerThreeMinutesAndNormalAfterIt) {
  const int64_t t = g_fake.now_ms;
  post_fall_alarm_normal_msg();  // no fall marked
  post_fall_alarm_msg();
  g_fake.now_ms = t + 179999;
  post_fall_alarm_msg();
  // The first call clears the fall mark, so the second sends nothing. The time of the fall stays,
  // unlike the motion time after a stop, so the fall that follows is still held back.
  post_fall_alarm_normal_msg();
  post_fall_alarm_normal_msg();
  post_fall_alarm_msg();  // still within 180 s of the fall
  g_fake.now_ms = t + 180000;
  // The calls held back at 179999 ms did not renew the time, or this one, 1 ms later, would wait
  // too.
  post_fall_alarm_msg();
  EXPECT_EQ((std::vector<std::string>{"gsensor:fall", "gsensor:normal", "gsensor:fall"}), g_fake.notes);
}
