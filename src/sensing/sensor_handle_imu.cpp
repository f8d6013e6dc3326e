// The IMU over sysfs: detection of the two input devices, power, readers in
// physical units, ranges and rates with their scales, temperature, and the
// GPIO lines written beside the sensor at start-up.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/iot_log.h"
#include "core/kest_common.h"
#include "platform/platform.h"
#include "sensing/sensor_internal.h"

namespace sensing {
namespace {

// Turns sysfs text attributes into g, rad/s and temperature values, and writes driver settings
// back the same way. sensor_mdm_init finds which input devices are the accelerometer and the
// gyroscope and stores their numbers; the other sensor calls build their paths from those numbers,
// so it has to run first. A reading goes from attr_path through read_attr and parse_ints, then
// read_triple divides the counts by the current scale. Range getters and setters update that scale
// together with the range code. Device numbers and scales live in one shared object of atomics,
// which the sensing thread and API callers use without a lock.
constexpr char kGpioExport[] = "/sys/class/gpio/export";
constexpr char kCodecPower[] = "/sys/bus/i2c/drivers/bmi160/codec_power";
constexpr int kLnaLine = 4;
constexpr int kCanLine = 7;
constexpr size_t kSampleCap = 32;  // sample attributes
constexpr size_t kAttrCap = 64;    // everything else

// Each field is atomic on its own; nothing ties two fields together, so a reader may see a new
// device number with an older scale.
struct ImuState {
  std::atomic<int> accel_fid, gyro_fid;
  std::atomic<float> acc_scale, gyro_scale;
  std::atomic<int> level, sensor_type, lna_status, enabled;
  ImuState() { set_defaults(); }
  // The state at load; tests come back to it.
  void set_defaults() {
    accel_fid = kNoDevice;
    gyro_fid = kNoDevice;
    // The scales start nonzero because read_triple divides by them, possibly before a range has
    // been read.
    acc_scale = kAccScale0;
    // From the range-0 value: 0 until the first range read made every rate infinite.
    gyro_scale = kGyroScale0;
    level = 3;
    sensor_type = 1;
    lna_status = 0;
    enabled = 0;
  }
};

ImuState &imu() {
  static ImuState s;
  return s;
}

// Counts per g, halving with each range code: a raw 2048 is 1 g at code 3 but 0.125 g at code 0.
// get_range passes on whatever the driver reports, so an unknown code falls back to the range 0
// scale.
float acc_scale_of(int code) {
  static constexpr float kTable[] = {16384.0f, 8192.0f, 4096.0f, 2048.0f};
  return code >= 0 && code < 4 ? kTable[code] : kAccScale0;
}

// The table holds counts per degree per second, and the return converts them to counts per rad/s.
// Code 0 gives 16.384 * 360 / 6.283, about 938.8, so a raw 939 reads as roughly 1 rad/s. Unknown
// codes use the code 0 entry.
float gyro_scale_of(int code) {
  static constexpr float kPerDegree[] = {16.384f, 32.768f, 65.536f, 131.072f, 262.144f};
  float d = code >= 0 && code < 5 ? kPerDegree[code] : kPerDegree[0];
  return d * 360.0f / 6.283f;
}

bool write_text(const std::string &path, const char *text) { return set_file_buf(path.c_str(), "%s", text) == 1; }

bool write_int(const std::string &path, int v) { return set_file_buf(path.c_str(), "%d", v) == 1; }

std::string gpio_path(int line, const char *leaf) {
  char p[64];
  snprintf(p, sizeof p, "/sys/class/gpio/gpio%d/%s", line, leaf);
  return p;
}

// The gpioN directory exists only after the export, so the export is written first. Its result is
// ignored: a line that is already exported still gets its direction and value.
void export_output(int line, bool set_high) {
  write_int(kGpioExport, line);
  write_text(gpio_path(line, "direction"), "out");
  if (set_high) write_text(gpio_path(line, "value"), "1");
}

// Setter of a driver attribute: -1 outside [lo, hi] (nothing written), 0 when the write fails.
int set_checked(int dev, const char *attr, int v, int lo, int hi, const char *fn, int line) {
  if (v < lo || v > hi) {
    plat::console_printf("%d/%s failed.\n", line, fn);
    return -1;
  }
  std::string p = attr_path(dev, attr);
  if (!write_int(p, v)) {
    plat::console_printf("%d/%s set_file_buf [%d][%s] failed.\n", line, fn, v, p.c_str());
    return 0;
  }
  return 1;
}

// Getter of a driver attribute holding one decimal number.
int get_checked(int dev, const char *attr, int *out, const char *fn, int line) {
  char buf[kAttrCap + 1];
  int v = 0;
  // Text after the first number, such as the newline, is ignored. On failure the caller's out is
  // left untouched.
  if (read_attr(attr_path(dev, attr), buf, kAttrCap) <= 0 || parse_ints(buf, &v, 1) != 1) {
    plat::console_printf("%d/%s get_file_buf [%d] failed.\n", line, fn, dev);
    return 0;
  }
  if (out) *out = v;
  return 1;
}

// A range code and the scale that follows it: set on a successful write or read.
int set_range(int dev, const char *attr, int v, int hi, std::atomic<float> &scale, float (*scale_of)(int),
              const char *fn, int line) {
  // When the value is refused or the write fails, the old scale stays, so readings go on being
  // converted for the range last known to be set.
  int r = set_checked(dev, attr, v, 0, hi, fn, line);
  if (r == 1) scale = scale_of(v);
  return r;
}

int get_range(int dev, const char *attr, int *out, std::atomic<float> &scale, float (*scale_of)(int), const char *fn,
              int line) {
  int v = 0;
  int r = get_checked(dev, attr, &v, fn, line);
  if (r != 1) return r;
  // The scale is refreshed even when out is null, so a call can serve just to bring it in line
  // with the device.
  scale = scale_of(v);
  if (out) *out = v;
  return 1;
}

// The real path of a sample attribute, kept per thread and made again only
// when the root or the device changes: the sampling loop reads two of them
// ten times a second.
struct SamplePath {
  const std::string *root = nullptr;  // published roots are never freed, so the address names one
  int dev = -1;
  std::string real;
};

const std::string &sample_path(SamplePath &c, int dev, const char *attr) {
  const std::string *r = &plat::root();
  if (c.root != r || c.dev != dev) {
    c.real = plat::path(attr_path(dev, attr));
    c.root = r;
    c.dev = dev;
  }
  return c.real;
}

// One "x y z" sample in counts, divided by the scale.
int read_triple(SamplePath &where, int dev, const char *attr, float scale, float *out3, bool verbose) {
  char buf[kSampleCap + 1];
  int n = read_real_attr(sample_path(where, dev, attr).c_str(), buf, kSampleCap);
  if (n < 2) {
    if (verbose) plat::console_write("## rtn < 2 \r");
    return 0;
  }
  int v[3];
  if (parse_ints(buf, v, 3) != 3) {
    if (verbose) plat::console_write("## rtn != 3 \r");
    return 0;
  }
  if (!out3) return 0;
  for (int i = 0; i < 3; ++i) out3[i] = float(v[i]) / scale;
  return 1;
}

int read_acc(float *out3, bool verbose) {
  thread_local SamplePath where;
  return read_triple(where, accel_fid(), "acc_value", acc_scale(), out3, verbose);
}

int read_gyro(float *out3) {
  thread_local SamplePath where;
  return read_triple(where, gyro_fid(), "gyro_value", gyro_scale(), out3, false);
}

// Substring match, so a newline or other text around the chip name does not matter.
bool is_accel_name(const char *n) { return strstr(n, "icm42607_accel") || strstr(n, "mi220_accel"); }
bool is_gyro_name(const char *n) { return strstr(n, "icm42607_gyro") || strstr(n, "mi220_gyro"); }

}  // namespace

// kNoDevice gets no special case here: before detection the path simply names input255. The
// attribute is appended to the string outside the fixed buffer, so its length is not limited by
// it.
std::string attr_path(int dev, std::string_view attr) {
  char p[64];
  snprintf(p, sizeof p, "/sys/devices/virtual/input/input%d/", dev);
  return std::string(p).append(attr);
}

int read_attr(const std::string &path, char *buf, size_t cap) { return read_real_attr(plat::path(path).c_str(), buf, cap); }

int read_real_attr(const char *real, char *buf, size_t cap) {
  buf[0] = '\0';
  int fd = ::open(real, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // One read: a sysfs attribute comes whole. One byte more than accepted, so a
  // longer value is refused, never cut.
  ssize_t n;
  do n = ::read(fd, buf, cap + 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0 || size_t(n) > cap) {
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  return int(n);
}

// strtoll skips leading white space, so spaces and newlines both separate numbers. "12 abc" with
// want 3 returns 1, and "3000000000" returns -1. Numbers parsed before a failure are already in
// out.
int parse_ints(const char *text, int *out, int want) {
  const char *p = text;
  int got = 0;
  while (got < want) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    if (end == p) break;
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return -1;
    out[got++] = int(v);
    p = end;
  }
  return got;
}

int accel_fid() { return imu().accel_fid.load(); }
int gyro_fid() { return imu().gyro_fid.load(); }
float acc_scale() { return imu().acc_scale.load(); }
float gyro_scale() { return imu().gyro_scale.load(); }

// Resets only the values in memory and writes nothing to the driver. The devices are unknown again
// until sensor_mdm_init runs.
void reset_imu_for_tests() { imu().set_defaults(); }

}  // namespace sensing

using namespace sensing;

extern "C" {

// ---- start-up lines ----
IOT_API int init_lte_gpio(void) {
  write_text("/sys/bus/platform/drivers/mdm9607-asoc-tomtom/audio_pa_mode", "4");
  write_text("/sys/bus/platform/drivers/ledctrl/gps_led", "1");
  return 1;
}

IOT_API int init_lna_gpio(void) {
  export_output(kLnaLine, false);
  fw_lna_enable();
  return 1;
}

IOT_API int fw_lna_enable(void) {
  write_text(gpio_path(kLnaLine, "value"), "1");
  imu().lna_status = 1;
  return 1;
}

IOT_API int fw_lna_disable(void) {
  write_text(gpio_path(kLnaLine, "value"), "0");
  imu().lna_status = 0;
  return 0;
}

IOT_API int init_can_gpio(void) {
  export_output(kCanLine, true);
  return 1;
}

// ---- detection and power ----
IOT_API int sensor_mdm_init(void) {
  ImuState &s = imu();
  int accel = kNoDevice, gyro = kNoDevice;
  // Scans input0 to input3 without stopping at a match, so the highest matching number wins. An
  // unreadable name skips just that device.
  for (int i = 0; i < 4; ++i) {
    char name[kAttrCap + 1];
    if (read_attr(attr_path(i, "name"), name, kAttrCap) < 1) {
      plat::console_write("## get_file_buf < 1 \r");
      continue;
    }
    if (is_accel_name(name)) {
      accel = i;
      plat::console_write("##1 != NULL \r");
    } else if (is_gyro_name(name)) {
      gyro = i;
      plat::console_write("##2 != NULL \r");
    }
  }
  // Stored before the checks below, so a failed detection also replaces numbers from an earlier
  // run. fw_sensor_enable and the range getters need them in place.
  s.accel_fid = accel;
  s.gyro_fid = gyro;
  mlog(MLOG_DEBUG, "%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, accel, gyro);
  plat::console_printf("%d/%s --bmi160_accel_fid:%d;bmi160_gyro_fid:%d.\n", __LINE__, __func__, accel, gyro);
  if (accel == kNoDevice) {
    plat::console_write("## bmi160_accel_fid == 0xff \r");
    return 0;
  }
  if (gyro == kNoDevice) {
    plat::console_write("## bmi160_gyro_fid == 0xff \r");
    return 0;
  }
  s.enabled = 1;
  fw_sensor_enable();
  int range = 0;
  // Called for its side effect: it sets the accelerometer scale from the driver's current range,
  // before the sensing thread is started below. The gyroscope call does the same for its scale.
  gsensor_get_measure_range(&range);
  plat::console_printf("%d/%s  -------- nRange:%d -----\n", __LINE__, __func__, range);
  int grange = 0;
  gyroscope_get_measure_range(&grange);
  s.sensor_type = 1;
  load_sensor_loop();
  return 1;
}

IOT_API int fw_sensor_enable(void) {
  // The on, off, on sequence ends enabled whatever the state was before.
  for (const char *v : {"1", "0", "1"}) write_text(attr_path(accel_fid(), "enable"), v);
  for (const char *v : {"1", "0", "1"}) write_text(attr_path(gyro_fid(), "gyro_enable"), v);
  write_text(kCodecPower, "1");
  return 1;
}

IOT_API int fw_sensor_disable(void) {
  write_text(attr_path(accel_fid(), "enable"), "0");
  write_text(attr_path(gyro_fid(), "gyro_enable"), "0");
  write_text(kCodecPower, "0");
  return 1;
}

// ---- readings ----
IOT_API int fw_gsensor_get_info(float *out3) { return read_acc(out3, true); }

IOT_API int fw_gsensor_source_info(float *out3) { return read_acc(out3, false); }

IOT_API int fw_gyroscope_get_info(float *out3) { return read_gyro(out3); }

IOT_API int fw_gyroscope_source_info(float *out3) {
  keste_log(MLOG_TRACE, "%d/%s --- entry ---.\n", __LINE__, __func__);
  return read_gyro(out3);
}

IOT_API int get_mdm_measure_gsensor_info(gsensor_info_t *out) {
  float v[3] = {0, 0, 0};
  int r = fw_gsensor_get_info(v);
  if (r != 1) plat::console_write("## get gsensor failed \r");
  // A failed read zeroes the caller's struct, unlike get_mdm_gyroscope_info, which leaves it
  // unchanged.
  if (out) *out = r == 1 ? gsensor_info_t{v[0], v[1], v[2], 0} : gsensor_info_t{0, 0, 0, 0};
  return r == 1 ? 1 : 0;
}

IOT_API int get_mdm_gyroscope_info(gyroscope_info_t *out) {
  float v[3] = {0, 0, 0};
  int r = fw_gyroscope_get_info(v);
  if (r == 1 && out) *out = gyroscope_info_t{v[0], v[1], v[2]};
  return r;
}

IOT_API int ks_gsensor_get_temp_info(float *out) {
  char buf[kAttrCap + 1];
  if (read_attr(attr_path(accel_fid(), "temperature"), buf, kAttrCap) <= 0) return 0;
  if (buf[0] != '0' || buf[1] != 'x') return 0;
  const char *digits = buf + 2;
  // strtoull would itself accept a sign or white space after the prefix; requiring a hex digit
  // here refuses text such as "0x-1".
  if (!isxdigit(static_cast<unsigned char>(*digits))) return 0;
  char *end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(digits, &end, 16);
  if (errno == ERANGE || v > 0xFFFFFFFFull) return 0;
  float t;
  // 0x8000 is reported as 0 rather than converted. In the range below it each 512 counts add one
  // degree to 23, so 0x0400 (1024) gives 25.
  if (v == 0x8000) t = 0;
  else if (v <= 0x7FFF) t = 23.0f + float(v) / 512.0f;
  else t = float(v) / 1024.0f - 40.0f;
  if (out) *out = t;
  return 1;
}

// ---- ranges, rates and the any-motion detector ----
IOT_API int fw_gsensor_set_threshold(int v) {
  // __func__ and __LINE__ are passed from here so that the shared helper's failure message names
  // this setter.
  return set_checked(accel_fid(), "anymot_threshold", v, 1, 255, __func__, __LINE__);
}

IOT_API int fw_gsensor_set_duration(int v) {
  return set_checked(accel_fid(), "anymot_duration", v, 0, 3, __func__, __LINE__);
}

IOT_API int fw_gsensor_set_sampled_frequency(int v) {
  return set_checked(accel_fid(), "acc_odr", v, 5, 12, __func__, __LINE__);
}

IOT_API int fw_gsensor_get_sampled_frequency(int *out) {
  return get_checked(accel_fid(), "acc_odr", out, __func__, __LINE__);
}

IOT_API int fw_gsensor_set_measure_range(int v) {
  return set_range(accel_fid(), "acc_range", v, 3, imu().acc_scale, acc_scale_of, __func__, __LINE__);
}

IOT_API int gsensor_get_measure_range(int *out) {
  return get_range(accel_fid(), "acc_range", out, imu().acc_scale, acc_scale_of, __func__, __LINE__);
}

IOT_API int fw_gyroscope_set_measure_range(int v) {
  return set_range(gyro_fid(), "gyro_range", v, 4, imu().gyro_scale, gyro_scale_of, __func__, __LINE__);
}

IOT_API int gyroscope_get_measure_range(int *out) {
  return get_range(gyro_fid(), "gyro_range", out, imu().gyro_scale, gyro_scale_of, __func__, __LINE__);
}

IOT_API int fw_gyroscope_set_sampled_frequency(int v) {
  return set_checked(gyro_fid(), "gyro_odr", v, 5, 12, __func__, __LINE__);
}

IOT_API int fw_gyroscope_get_sampled_frequency(int *out) {
  return get_checked(gyro_fid(), "gyro_odr", out, __func__, __LINE__);
}

// ---- plain stores ----
IOT_API int set_mdm_measure_gsensor_para_cmd(int level) {
  // Kept in memory only; no driver attribute is written.
  imu().level = level;
  return 1;
}

IOT_API int get_mdm_measure_gsensor_para(int *out) {
  if (out) *out = imu().level.load();
  return 1;
}

IOT_API int iot_set_mcu_locked_mdm(int flag) {
  // Any nonzero flag is stored as 1.
  imu().sensor_type = flag ? 1 : 0;
  return 1;
}

IOT_API int check_mdm_gsensor_enable(void) { return 0; }

IOT_API int fw_set_enable_gyroscope_log_output_threshold(int v) {
  if (v == 0) return 0;
  keste_log(MLOG_TRACE, "%d/%s --- entry ---.\n", __LINE__, __func__);
  return 1;
}

}  // extern "C"
