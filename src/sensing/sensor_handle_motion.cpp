// Tilt estimation and motion alarms: a Kalman filter per axis over the
// accelerometer angles and gyroscope rates, a change measure of the pitch over
// 0.4 s, the movement and fall alarms, the sensing thread and the SDK's motion
// notifications.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/event_sink.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "core/worker.h"
#include "iot/iot_svr.h"
#include "platform/platform.h"
#include "sensing/sensor_internal.h"

namespace sensing {
namespace {

constexpr float kDt = 0.1f;
constexpr float kRadToDeg = 180.0f / 3.1415927f;
constexpr int kWarmup = 9;
constexpr float kMoveChange = 3.0f;
constexpr float kFallChange = 45.0f;
constexpr int64_t kMotionHoldMs = 6000;
constexpr int64_t kStopAfterMs = 60000;
constexpr int64_t kFallHoldMs = 180000;

constexpr Kalman_t kFresh{0.05f, 0.0003f, 0.01f, 0.0f, 0.0f, {{0.0f, 0.0f}, {0.0f, 0.0f}}};

// The last five filtered angles of one axis.
struct Window {
  float v[5] = {0, 0, 0, 0, 0};
  int n = 0;
  float offer(float angle) {
    if (n < 5) {
      v[n++] = angle;
      return 0.0f;
    }
    n = 0;  // this call's angle is dropped
    return std::fabs(v[4] - v[0]);
  }
};

struct MotionState {
  // Filter state: the sensing thread, or a test calling the cycle.
  std::mutex mu;
  Kalman_t ky = kFresh;  // pitch
  Kalman_t kx = kFresh;  // roll
  float pitch_raw = 0, roll_raw = 0;
  Window pitch_w, roll_w;
  int warm = 0;
  bool seeded = false;

  // Single bytes other threads read and clear without a lock.
  std::atomic<uint8_t> move{0};
  std::atomic<uint8_t> alarm{0};

  // The thread, stopped cooperatively within a bound.
  core::Worker worker{"sensing"};

  // SDK motion notifications.
  std::mutex n_mu;
  bool moving = false;
  bool has_motion_time = false;
  int64_t motion_ms = 0;
  bool fall = false;
  bool has_fall_time = false;
  int64_t fall_ms = 0;
};

MotionState &ms() {
  // Never destroyed: the sensing thread may still be inside a cycle when the
  // process exits, and must not find its state gone.
  static MotionState *s = new MotionState;
  return *s;
}



// Sleeps wait_ms (scaled) unless the sensing thread is stopped; false then.
bool nap(int64_t wait_ms) { return core::stoppable_sleep_ms(wait_ms); }

bool stop_requested() {
  const core::Stop *st = core::this_stop();
  return st && st->requested();
}

}  // namespace


bool sensing_active() {
  if (providers::modes().factory() != 0) return false;
  return providers::settings().working_mode() == 1 || providers::settings().test_mode() != 0;
}

int loops_running() { return ms().worker.running() ? 1 : 0; }

int warmup_left() {
  MotionState &s = ms();
  std::lock_guard<std::mutex> g(s.mu);
  return kWarmup - s.warm;
}

Sample read_sample() {
  Sample s;
  float v[3];
  s.acc_ok = fw_gsensor_source_info(v) == 1;
  if (!s.acc_ok) return s;
  s.ax = v[0];
  s.ay = v[1];
  s.az = v[2];
  if (warmup_left() > 0) return s;
  s.gyro_ok = fw_gyroscope_get_info(v) == 1;
  if (s.gyro_ok) {
    s.gx = v[0];
    s.gy = v[1];
    s.gz = v[2];
  }
  return s;
}

CycleOut sensing_cycle(const Sample &in) {
  CycleOut out;
  if (!sensing_active()) return out;
  out.what = Cycle::ReadFailed;
  if (!in.acc_ok) return out;
  MotionState &s = ms();
  {
    std::lock_guard<std::mutex> g(s.mu);
    if (s.warm < kWarmup) {
      ++s.warm;
      out.what = Cycle::WarmUp;
      return out;
    }
    s.pitch_raw = std::atan(in.ax / in.az) * kRadToDeg;
    s.roll_raw = -std::atan(in.ay / in.az) * kRadToDeg;
    if (!in.gyro_ok) return out;
    // x = z = 0 gives 0/0: a sample that is not finite would poison the filter for good.
    if (!std::isfinite(s.pitch_raw) || !std::isfinite(s.roll_raw) || !std::isfinite(in.gx) ||
        !std::isfinite(in.gy)) {
      out.what = Cycle::Skipped;
      return out;
    }
    // From the first measured angles: from 0, a bike parked on a slope would
    // show a large first change and raise an alarm at every start.
    if (!s.seeded) {
      s.ky.angle = s.pitch_raw;
      s.kx.angle = s.roll_raw;
      s.seeded = true;
    }
    out.pitch = Kalman_getAngle(&s.ky, s.pitch_raw, in.gx, kDt);
    out.roll = Kalman_getAngle(&s.kx, s.roll_raw, in.gy, kDt);
    out.pitch_change = s.pitch_w.offer(out.pitch);
    out.roll_change = s.roll_w.offer(out.roll);
  }
  out.what = Cycle::Done;
  if (out.pitch_change > kMoveChange) {
    s.move.store(1);
    if (providers::vehicle().motor_locked() == 1) {
      s.alarm.fetch_or(0x02);
      events::sink().event(events::kMovedLocked);
    }
    plat::console_printf("  angle_offset > 3,  = %.2f %.2f \r\n", double(out.pitch_change), double(out.roll_change));
  }
  if (out.pitch_change > kFallChange) {
    s.alarm.fetch_or(0x01);
    plat::console_printf("  angle_offset > 60,   = %.2f %.2f \r\n", double(out.pitch_change), double(out.roll_change));
    events::sink().event(events::kFall);
  }
  return out;
}

void reset_for_tests() {
  sensor_handle_thread_destroy();
  MotionState &s = ms();
  {
    std::lock_guard<std::mutex> g(s.mu);
    s.ky = kFresh;
    s.kx = kFresh;
    s.pitch_raw = s.roll_raw = 0;
    s.pitch_w = Window{};
    s.roll_w = Window{};
    s.warm = 0;
    s.seeded = false;
  }
  s.move = 0;
  s.alarm = 0;
  {
    std::lock_guard<std::mutex> g(s.n_mu);
    s.moving = s.has_motion_time = s.fall = s.has_fall_time = false;
    s.motion_ms = s.fall_ms = 0;
  }
  reset_imu_for_tests();
}

}  // namespace sensing

using namespace sensing;

extern "C" {

IOT_API float Kalman_getAngle(Kalman_t *k, float newAngle, float newRate, float dt) {
  float rate = newRate - k->bias;
  k->angle += dt * rate;

  k->P[0][0] += dt * (dt * k->P[1][1] - k->P[0][1] - k->P[1][0] + k->Q_angle);
  k->P[0][1] -= dt * k->P[1][1];
  k->P[1][0] -= dt * k->P[1][1];
  k->P[1][1] += k->Q_bias * dt;

  float S = k->P[0][0] + k->R_measure;
  float K0 = k->P[0][0] / S;
  float K1 = k->P[1][0] / S;

  float y = newAngle - k->angle;
  k->angle += K0 * y;
  k->bias += K1 * y;

  float P00 = k->P[0][0];
  float P01 = k->P[0][1];
  k->P[0][0] -= K0 * P00;
  k->P[0][1] -= K0 * P01;
  k->P[1][0] -= K1 * P00;
  k->P[1][1] -= K1 * P01;
  return k->angle;
}

IOT_API float get_pitch_offset(float angle) {
  MotionState &s = ms();
  std::lock_guard<std::mutex> g(s.mu);
  return s.pitch_w.offer(angle);
}

IOT_API float get_roll_offset(float angle) {
  MotionState &s = ms();
  std::lock_guard<std::mutex> g(s.mu);
  return s.roll_w.offer(angle);
}

IOT_API void *sensor_handle_loop(void *) {
  if (!nap(10000)) return nullptr;
  while (!stop_requested()) {
    if (!sensing_active()) {
      nap(1000);
      continue;
    }
    if (!nap(100)) break;
    sensing_cycle(read_sample());
  }
  return nullptr;
}

IOT_API int sensor_handle_thread_create(void) {
  MotionState &s = ms();
  if (s.worker.running()) return 1;  // one sensing thread
  // A plain thread (core::Worker), not Thread_start: the MQTT client library
  // exports a Thread_start of its own, which a binary linking both may bind to.
  if (!s.worker.start([](const core::Stop &) { sensor_handle_loop(nullptr); })) {
    if (s.worker.running()) return 1;
    mlog(MLOG_ERROR, "%d/%s thread start failed.\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

IOT_API int load_sensor_loop(void) { return sensor_handle_thread_create(); }

IOT_API int sensor_handle_thread_destroy(void) {
  // Returns once the loop has left (nothing of it runs after a stop), or 0
  // when it is still inside a cycle after the bound.
  if (!ms().worker.stop()) {
    mlog(MLOG_ERROR, "%d/%s sensing thread did not stop.\n", __LINE__, __func__);
    return 0;
  }
  return 1;
}

IOT_API int get_ebike_move_status(void) { return ms().move.load(); }
IOT_API void set_ebike_move_status(int v) { ms().move.store(uint8_t(v)); }

IOT_API void get_alarm_info_t(uint8 *out) {
  if (out) *out = ms().alarm.load();
}

IOT_API void clear_alarm_info_t(void) { ms().alarm.store(0); }

// One exchange: a bit the sensing thread sets between a read and a clear
// would otherwise be lost.
IOT_API uint8 take_alarm_info_t(void) { return ms().alarm.exchange(0); }

// Gives back bits a report took but could not send.
IOT_API void restore_alarm_info_t(uint8 bits) { ms().alarm.fetch_or(bits); }

// ---- SDK motion notifications ----
IOT_API void post_move_alarm_msg(void) {
  MotionState &s = ms();
  {
    std::lock_guard<std::mutex> g(s.n_mu);
    s.moving = true;
    int64_t now = providers::clock().mono_ms();
    if (s.has_motion_time && now - s.motion_ms < kMotionHoldMs) return;
    s.has_motion_time = true;
    s.motion_ms = now;
  }
  if (providers::vehicle().main_battery() == 1 && iotsvr_moving_lock_hook) iotsvr_moving_lock_hook(1);
  cb_event_msg("gsensor", "motion");
}

IOT_API void post_move_alarm_stop_msg(void) {
  MotionState &s = ms();
  {
    std::lock_guard<std::mutex> g(s.n_mu);
    if (!s.moving) return;
    if (s.has_motion_time && providers::clock().mono_ms() - s.motion_ms < kStopAfterMs) return;
    s.moving = false;
    s.has_motion_time = false;
    s.motion_ms = 0;
  }
  cb_event_msg("gsensor", "stop");
  if (providers::vehicle().main_battery() == 1 && iotsvr_moving_unlock_hook) iotsvr_moving_unlock_hook(1);
}

IOT_API void post_fall_alarm_msg(void) {
  MotionState &s = ms();
  {
    std::lock_guard<std::mutex> g(s.n_mu);
    int64_t now = providers::clock().mono_ms();
    if (s.has_fall_time && now - s.fall_ms < kFallHoldMs) return;
    s.fall = true;
    s.has_fall_time = true;
    s.fall_ms = now;
  }
  cb_event_msg("gsensor", "fall");
}

IOT_API void post_fall_alarm_normal_msg(void) {
  MotionState &s = ms();
  {
    std::lock_guard<std::mutex> g(s.n_mu);
    if (!s.fall) return;
    s.fall = false;
  }
  cb_event_msg("gsensor", "normal");
}

}  // extern "C"
