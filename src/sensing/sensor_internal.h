// Motion sensing internals: module state, the attribute readers and the single
// sensing cycle.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "sensing/sensor_handle.h"


namespace sensing {

constexpr int kNoDevice = 255;
constexpr float kAccScale0 = 16384.0f;
constexpr float kGyroScale0 = 16.384f * 360.0f / 6.283f;  // counts per rad/s at range 0

// ---- attribute access (every path goes through the platform layer) ----
std::string attr_path(int dev, std::string_view attr);
// Reads a file into buf (cap + 1 bytes, NUL-terminated); returns the byte
// count, 0 when unreadable, empty or longer than cap (refused, never cut).
int read_attr(const std::string &path, char *buf, size_t cap);
// The same on a path already mapped under the root.
int read_real_attr(const char *real, char *buf, size_t cap);
// Parses up to `want` decimal ints like "%d %d %d"; returns how many were read,
// or -1 when a number does not fit in an int.
int parse_ints(const char *text, int *out, int want);

// ---- the single sensing cycle ----
struct Sample {
  bool acc_ok = false;
  float ax = 0, ay = 0, az = 0;  // g
  bool gyro_ok = false;
  float gx = 0, gy = 0, gz = 0;  // rad/s
};

enum class Cycle { Idle, ReadFailed, WarmUp, Skipped, Done };

struct CycleOut {
  Cycle what = Cycle::Idle;
  float pitch = 0, roll = 0;               // filtered angles
  float pitch_change = 0, roll_change = 0;  // the window measures
};

// Whether the sensing may run now (not in factory mode; activated or in test mode).
bool sensing_active();
// One pass of the sensing loop on the given readings: filter, windows and the
// event checks, without its sleep.
CycleOut sensing_cycle(const Sample &s);
// Reads the sample the cycle needs now (the gyroscope only after the warm-up).
Sample read_sample();
// Number of warm-up readings still to take.
int warmup_left();
// Sensing loops running now (0 or 1).
int loops_running();

void reset_imu_for_tests();
// Internal: back to the state at load (filters, windows, flags, scales, devices).
void reset_for_tests();
int accel_fid();
int gyro_fid();
float acc_scale();
float gyro_scale();

}  // namespace sensing
