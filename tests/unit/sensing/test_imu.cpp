// The IMU over a simulated sysfs tree: detection, the enable sequence, the
// start-up lines, ranges and scales, setters' range checks, temperature and
// the readers' refusals.
#include <cmath>
#include <filesystem>

#include "sensing_fixture.h"

using sensingtest::SensingTest;

namespace {

constexpr const char *kInput = "/sys/devices/virtual/input/input";

std::string in(int dev, const char *attr) { return std::string(kInput) + std::to_string(dev) + "/" + attr; }

}  // namespace

TEST_F(SensingTest, DetectionFindsBothDevicesOfEitherFamily) {
  // One row is one tree. Both sensors must be found for a return of 1; a sensor that is not found
  // keeps the id 255, even when the other one was found.
  struct Case {
    std::vector<std::string> names;  // input0..3, "" = absent
    int ret, accel, gyro;
  };
  const Case cases[] = {
      {{"gpio-keys", "mi220_accel", "mi220_gyro", ""}, 1, 1, 2},
      {{"gpio-keys", "icm42607_accel", "icm42607_gyro", ""}, 1, 1, 2},
      {{"icm42607_gyro", "", "", "icm42607_accel"}, 1, 3, 0},
      {{"mi220_accel", "gpio-keys", "", ""}, 0, 0, 255},  // no gyroscope
      {{"mi220_accel", "mi220_gyro", "", "mi220_accel"}, 1, 3, 1},  // the later accelerometer
      {{"", "", "", ""}, 0, 255, 255},
  };
  for (const Case &c : cases) {
    // Without the reset, ids found for the previous row could pass for this row's result.
    sensing::reset_for_tests();
    for (int i = 0; i < 4; ++i) {
      // An empty attribute name gives the device's directory itself, so the whole device goes and
      // an empty entry in the row really means an absent device.
      std::filesystem::remove_all(sb.path(in(i, "")));
      if (!c.names[i].empty()) attr(i, "name", c.names[i] + "\n");
    }
    EXPECT_EQ(c.ret, sensor_mdm_init()) << c.names[0] << "," << c.names[1];
    EXPECT_EQ(c.accel, sensing::accel_fid());
    EXPECT_EQ(c.gyro, sensing::gyro_fid());
    EXPECT_EQ(c.ret, sensing::loops_running()) << "the sensing thread runs only after a full detection";
  }
  // The console is not cleared between rows, so these lines may come from different ones: the
  // missing gyroscope from the fourth or last row, the ids 3 and 1 from the fifth.
  EXPECT_NE(std::string::npos, sb.console().find("## bmi160_gyro_fid == 0xff \r"));
  EXPECT_NE(std::string::npos, sb.console().find("## bmi160_accel_fid == 0xff \r"));
  EXPECT_NE(std::string::npos, sb.console().find("## get_file_buf < 1 \r"));
  EXPECT_NE(std::string::npos, sb.console().find("--bmi160_accel_fid:3;bmi160_gyro_fid:1.\n"));
}

TEST_F(SensingTest, DetectionSwitchesTheSensorOnAndReadsTheRanges) {
  attr(0, "name", "gpio-keys\n");
  attr(1, "name", "mi220_accel\n");
  attr(2, "name", "mi220_gyro\n");
  attr(1, "acc_range", "2\n");
  attr(2, "gyro_range", "1\n");
  // Only what is journaled from here on is compared, which keeps the set-up above out of the list.
  size_t mark = sb.journal().size();
  ASSERT_EQ(1, sensor_mdm_init());
  // The whole sequence is pinned: each sensor is switched on, off and on again, the accelerometer
  // before the gyroscope, and codec_power comes last.
  const std::vector<std::string> want = {
      in(1, "enable") + "=1",      in(1, "enable") + "=0",      in(1, "enable") + "=1",
      in(2, "gyro_enable") + "=1", in(2, "gyro_enable") + "=0", in(2, "gyro_enable") + "=1",
      "/sys/bus/i2c/drivers/bmi160/codec_power=1"};
  EXPECT_EQ(want, writes(mark));
  // The accelerometer's scale halves with each range step: 16384 at range 0, so 16384 / 4 = 4096
  // at the range 2 planted above.
  EXPECT_FLOAT_EQ(4096.0f, sensing::acc_scale());
  // Range 1 gives about 1877.5, twice the 938.76 of range 0.
  EXPECT_NEAR(32.768 * 360 / 6.283, sensing::gyro_scale(), 1e-3);
  EXPECT_NE(std::string::npos, sb.console().find("  -------- nRange:2 -----\n"));
}

TEST_F(SensingTest, StartUpLinesAreWrittenInOrder) {
  size_t mark = sb.journal().size();
  EXPECT_EQ(1, init_lte_gpio());
  EXPECT_EQ(1, init_lna_gpio());
  EXPECT_EQ(1, init_can_gpio());
  // The order matters beyond the comparison: the kernel creates the gpio4 and gpio7 directories
  // only once the number is written to export, so direction and value must follow it.
  const std::vector<std::string> want = {
      "/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode=4",
      "/sys/bus/platform/drivers/ledctrl/gps_led=1",
      "/sys/class/gpio/export=4",
      "/sys/class/gpio/gpio4/direction=out",
      "/sys/class/gpio/gpio4/value=1",
      "/sys/class/gpio/export=7",
      "/sys/class/gpio/gpio7/direction=out",
      "/sys/class/gpio/gpio7/value=1"};
  EXPECT_EQ(want, writes(mark));
  // Here 0 is the return of a call that did its work, unlike the 1 of the init functions; the
  // value read back below shows the write.
  EXPECT_EQ(0, fw_lna_disable());
  EXPECT_EQ("0", sb.read("/sys/class/gpio/gpio4/value"));
}

TEST_F(SensingTest, AccelerometerRangeSetsTheScale) {
  attr(1, "name", "mi220_accel\n");
  attr(2, "name", "mi220_gyro\n");
  ASSERT_EQ(1, sensor_mdm_init());  // ranges unreadable: the scales stay at range 0
  EXPECT_FLOAT_EQ(16384.0f, sensing::acc_scale());
  // The setter also updates the scale without a new detection. The sample below is therefore
  // divided by 4096: 4096 gives 1, -8192 gives -2 and 2048 gives 0.5.
  EXPECT_EQ(1, fw_gsensor_set_measure_range(2));
  EXPECT_EQ("2", sb.read(in(1, "acc_range")));
  attr(1, "acc_value", "4096 -8192 2048\n");
  // Filled with 9 so that the zero temperature below must have been stored by the reader.
  gsensor_info_t g{9, 9, 9, 9};
  ASSERT_EQ(1, get_mdm_measure_gsensor_info(&g));
  EXPECT_FLOAT_EQ(1.0f, g.gsx);
  EXPECT_FLOAT_EQ(-2.0f, g.gsy);
  EXPECT_FLOAT_EQ(0.5f, g.gsz);
  EXPECT_FLOAT_EQ(0.0f, g.temp);
  int r = -1;
  EXPECT_EQ(1, gsensor_get_measure_range(&r));
  EXPECT_EQ(2, r);
  // The getter still returns 1 for such a value; only the scale falls back, from 4096 to 16384.
  attr(1, "acc_range", "7\n");  // outside the table: range 0
  EXPECT_EQ(1, gsensor_get_measure_range(&r));
  EXPECT_FLOAT_EQ(16384.0f, sensing::acc_scale());
}

TEST_F(SensingTest, GyroscopeScaleStartsAtRangeZero) {
  // Before any range read: the range-0 scale, so rates are usable (not infinite).
  EXPECT_NEAR(938.7618f, sensing::gyro_scale(), 1e-3);
  // No detection runs in this test, so the gyroscope's id is still 255 and its attributes are
  // looked up under input255. The sample 939 / 938.7618 is 1.0003, within the tolerance.
  attr(255, "gyro_value", "939 -939 0\n");
  gyroscope_info_t y{};
  ASSERT_EQ(1, get_mdm_gyroscope_info(&y));
  EXPECT_NEAR(1.0f, y.gyro_x, 1e-3);
  EXPECT_NEAR(-1.0f, y.gyro_y, 1e-3);
  EXPECT_TRUE(std::isfinite(y.gyro_z));
  attr(255, "gyro_range", "4\n");
  int r = 0;
  EXPECT_EQ(1, gyroscope_get_measure_range(&r));
  EXPECT_NEAR(262.144 * 360 / 6.283, sensing::gyro_scale(), 1e-2);
  // An unknown range is handed to the caller as read, 9, while the scale returns to that of range
  // 0.
  attr(255, "gyro_range", "9\n");
  EXPECT_EQ(1, gyroscope_get_measure_range(&r));
  EXPECT_EQ(9, r);
  EXPECT_NEAR(938.7618f, sensing::gyro_scale(), 1e-3);
}

TEST_F(SensingTest, SettersRefuseOutOfRangeValuesWithoutTouchingSysfs) {
  struct Case {
    const char *what;
    int (*set)(int);
    int v;
  };
  // Values just outside the limits; together with the accepted list they fix the ranges: threshold
  // 1 to 255 at the top end, duration up to 3, rates 5 to 12, gyroscope range up to 4. A refusal
  // is -1, which tells it from the 0 of a failed read or write.
  const Case refused[] = {
      {"threshold", fw_gsensor_set_threshold, 0},      {"threshold", fw_gsensor_set_threshold, 256},
      {"duration", fw_gsensor_set_duration, 4},        {"duration", fw_gsensor_set_duration, -1},
      {"acc rate", fw_gsensor_set_sampled_frequency, 4}, {"acc rate", fw_gsensor_set_sampled_frequency, 13},
      {"gyro rate", fw_gyroscope_set_sampled_frequency, 4}, {"gyro rate", fw_gyroscope_set_sampled_frequency, 13},
      {"acc range", fw_gsensor_set_measure_range, 4},  {"gyro range", fw_gyroscope_set_measure_range, 5},
  };
  size_t mark = sb.journal().size();
  for (const Case &c : refused) EXPECT_EQ(-1, c.set(c.v)) << c.what << " " << c.v;
  EXPECT_TRUE(writes(mark).empty());
  EXPECT_NE(std::string::npos, sb.console().find("/fw_gsensor_set_threshold failed.\n"));
  EXPECT_FLOAT_EQ(16384.0f, sensing::acc_scale());

  // In this list the first member is also the attribute's file name, used below to read back what
  // the setter wrote.
  const Case accepted[] = {
      {"anymot_threshold", fw_gsensor_set_threshold, 255}, {"anymot_duration", fw_gsensor_set_duration, 3},
      {"acc_odr", fw_gsensor_set_sampled_frequency, 12},   {"gyro_odr", fw_gyroscope_set_sampled_frequency, 5},
      {"gyro_range", fw_gyroscope_set_measure_range, 4},
  };
  for (const Case &c : accepted) {
    EXPECT_EQ(1, c.set(c.v)) << c.what;
    EXPECT_EQ(std::to_string(c.v), sb.read(in(255, c.what)));
  }
  int odr = 0;
  EXPECT_EQ(1, fw_gyroscope_get_sampled_frequency(&odr));
  EXPECT_EQ(5, odr);
}

TEST_F(SensingTest, UnwritableOrUnreadableAttributeFails) {
  // A directory in place of the file makes the open fail for root too, where permission bits would
  // not.
  block(255, "acc_range");
  block(255, "acc_odr");
  EXPECT_EQ(0, fw_gsensor_set_measure_range(1));
  EXPECT_NE(std::string::npos,
            sb.console().find("/fw_gsensor_set_measure_range set_file_buf [1][" + in(255, "acc_range") + "] failed.\n"));
  EXPECT_FLOAT_EQ(16384.0f, sensing::acc_scale()) << "a failed write leaves the scale";
  // The 42 must survive: a failed read leaves the caller's variable alone.
  int v = 42;
  EXPECT_EQ(0, fw_gsensor_get_sampled_frequency(&v));
  EXPECT_EQ(42, v);
  EXPECT_NE(std::string::npos, sb.console().find("/fw_gsensor_get_sampled_frequency get_file_buf [255] failed.\n"));
}

TEST_F(SensingTest, TemperatureFormula) {
  struct Case {
    const char *text;
    int ret;
    float want;
  };
  // From 0 to 0x7fff the result is value / 512 + 23: 0x200 is 512 and gives 24, 0x7fff gives
  // 63.998 + 23 = 86.998. 0x8000 succeeds with 0. Text without the 0x prefix, without digits after
  // it, wider than 32 bits or empty is refused.
  const Case cases[] = {
      {"0x8000\n", 1, 0.0f},   {"0x7fff\n", 1, 86.998f}, {"0x8001\n", 1, -7.999f}, {"0x0\n", 1, 23.0f},
      {"0x200\n", 1, 24.0f},   {"8000\n", 0, 0},         {"0x\n", 0, 0},           {"0x1ffffffff\n", 0, 0},
      {"", 0, 0},
  };
  for (const Case &c : cases) {
    attr(255, "temperature", c.text);
    float t = 123.0f;
    EXPECT_EQ(c.ret, ks_gsensor_get_temp_info(&t)) << c.text;
    // On refusal the expected value is the 123 set before the call, so the output must be
    // untouched.
    EXPECT_NEAR(c.ret ? c.want : 123.0f, t, 1e-3) << c.text;
  }
}

TEST_F(SensingTest, ReadersRefuseWhatDoesNotFit) {
  struct Case {
    std::string text;
    int ret;
    const char *msg;  // printed by the reporting reader
  };
  // Two refusals are told apart by message: too little or too much text fails as a read, while
  // text of acceptable length that does not yield three int values fails as a parse. The last row
  // holds both ends of int, which are still accepted.
  const Case cases[] = {
      {"5", 0, "## rtn < 2 \r"},
      {"12 34\n", 0, "## rtn != 3 \r"},
      {"garbage\n", 0, "## rtn != 3 \r"},
      {std::string(39, '1') + "\n", 0, "## rtn < 2 \r"},  // longer than the 32-byte sample
      {"3000000000 0 0\n", 0, "## rtn != 3 \r"},           // outside int
      {"0 0 -2147483649\n", 0, "## rtn != 3 \r"},
      {"16384 -16384 8192\n", 1, nullptr},
      {"2147483647 -2147483648 0\n", 1, nullptr},
  };
  for (const Case &c : cases) {
    attr(255, "acc_value", c.text);
    // Cleared for each row because the whole console is compared below, not searched.
    sb.clear_console();
    gsensor_info_t g{9, 9, 9, 9};
    EXPECT_EQ(c.ret, get_mdm_measure_gsensor_info(&g)) << c.text;
    if (c.ret == 0) {
      EXPECT_EQ(std::string(c.msg) + "## get gsensor failed \r", sb.console()) << c.text;
      // Unlike the temperature reader, this one zeroes the caller's structure on refusal,
      // replacing the 9s.
      EXPECT_TRUE(g.gsx == 0 && g.gsy == 0 && g.gsz == 0 && g.temp == 0) << c.text;
    }
    // The second reader must reach the same verdict on the same text; its output is not checked.
    float quiet[3];
    EXPECT_EQ(c.ret, fw_gsensor_source_info(quiet)) << c.text;
  }
  // The gyroscope's reader and the name attribute refuse alike.
  attr(255, "gyro_value", std::string(40, '7'));
  gyroscope_info_t y{};
  EXPECT_EQ(0, get_mdm_gyroscope_info(&y));
  // 11 + 60 + 1 = 72 bytes, and the gyroscope's name is valid, so only the long name can make the
  // detection fail.
  attr(0, "name", "mi220_accel" + std::string(60, ' ') + "\n");
  attr(1, "name", "mi220_gyro\n");
  EXPECT_EQ(0, sensor_mdm_init());
  EXPECT_EQ(255, sensing::accel_fid()) << "a name longer than 64 bytes is refused, not cut";
}

TEST_F(SensingTest, PlainStores) {
  // The level is 3 until something is stored; the setter's 7 then comes back unchanged.
  int level = 0;
  EXPECT_EQ(1, get_mdm_measure_gsensor_para(&level));
  EXPECT_EQ(3, level);
  EXPECT_EQ(1, set_mdm_measure_gsensor_para_cmd(7));
  EXPECT_EQ(1, get_mdm_measure_gsensor_para(&level));
  EXPECT_EQ(7, level);
  EXPECT_EQ(1, iot_set_mcu_locked_mdm(0));
  EXPECT_EQ(0, check_mdm_gsensor_enable());
  // The return depends on the argument: 0 is answered with 0, and 5 with 1.
  EXPECT_EQ(0, fw_set_enable_gyroscope_log_output_threshold(0));
  EXPECT_EQ(1, fw_set_enable_gyroscope_log_output_threshold(5));
}
