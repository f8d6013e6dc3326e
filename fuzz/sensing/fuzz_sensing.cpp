// Arbitrary attribute contents through the IMU readers, the range getters and
// the sensing cycle. The input is split at 0x00 bytes into the contents of
// acc_value, gyro_value, temperature, acc_range, gyro_range and name; the rest
// is a stream of acc_value/gyro_value pairs for further cycles.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "sensing/sensor_internal.h"
#include "support/provider_fakes.h"
#include "../fuzz_sandbox.h"

namespace {

std::string g_root;
int g_events = 0;

// Activated, locked, on the main battery; events counted.
struct Unit : fakes::Settings, fakes::Vehicle, fakes::Modes, fakes::Sink {
  int working_mode() override { return 1; }
  int motor_locked() override { return 1; }
  int main_battery() override { return 1; }
  int event(int) override { return ++g_events; }
};

void put(const char *attr, std::string_view text) {
  std::ofstream(plat::path(sensing::attr_path(255, attr)), std::ios::binary | std::ios::trunc)
      .write(text.data(), std::streamsize(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // In memory: six attribute files are written per run.
  g_root = fuzzsupport::make_sandbox("iot-fuzz-sensing");
  plat::set_console_sink([](std::string_view) {});
  std::filesystem::create_directories(plat::path(sensing::attr_path(255, "")));
  Unit &unit = fakes::leaked<Unit>();
  providers::install(static_cast<providers::Settings *>(&unit));
  providers::install(static_cast<providers::Vehicle *>(&unit));
  providers::install(static_cast<providers::Modes *>(&unit));
  events::install(&unit);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string_view> parts;
  std::string_view in(reinterpret_cast<const char *>(data), size);
  for (size_t b = 0; b <= in.size();) {
    size_t e = in.find('\0', b);
    if (e == std::string_view::npos) e = in.size();
    parts.push_back(in.substr(b, e - b));
    b = e + 1;
  }
  static const char *kAttrs[] = {"acc_value", "gyro_value", "temperature", "acc_range", "gyro_range", "name"};
  for (size_t i = 0; i < 6; ++i) put(kAttrs[i], i < parts.size() ? parts[i] : std::string_view());

  sensing::reset_for_tests();
  float v[3];
  (void)fw_gsensor_get_info(v);
  gyroscope_info_t y;
  (void)get_mdm_gyroscope_info(&y);
  float t;
  (void)ks_gsensor_get_temp_info(&t);
  int r;
  (void)gsensor_get_measure_range(&r);
  (void)gyroscope_get_measure_range(&r);
  if (!(sensing::acc_scale() > 0) || !(sensing::gyro_scale() > 0)) abort();

  // Past the warm-up, then the remaining parts as samples.
  for (int i = 0; i < 9; ++i) sensing::sensing_cycle(sensing::read_sample());
  for (size_t i = 6; i + 1 < parts.size() + 1; i += 2) {
    put("acc_value", parts[i]);
    put("gyro_value", i + 1 < parts.size() ? parts[i + 1] : std::string_view("0 0 0\n"));
    sensing::CycleOut o = sensing::sensing_cycle(sensing::read_sample());
    if (o.what == sensing::Cycle::Done &&
        (!std::isfinite(o.pitch) || !std::isfinite(o.roll) || !std::isfinite(o.pitch_change)))
      abort();  // a sample that reached the filter must leave it usable
  }
  return 0;
}
