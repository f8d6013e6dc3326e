// One sensing cycle (the accelerometer and gyroscope reads through the
// platform layer, the parses, both filter steps and windows) beside its floor:
// the same two sysfs files read with open/read/close and parsed with sscanf by
// a plain program, in the same run. Rounds alternate; the best round of each
// counts. Target: the cycle at most 1.25 times the floor.
//   bench_sensing [ROUNDS] [ITERATIONS_PER_ROUND]   (figures from the release preset)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "sensing/sensor_internal.h"
#include "support/provider_fakes.h"

namespace {

// Activated, unlocked, on the main battery; events go nowhere.
struct Unit : fakes::Settings, fakes::Vehicle, fakes::Modes, fakes::Sink {
  int working_mode() override { return 1; }
  int main_battery() override { return 1; }
};

int plain_read(const std::string &path, int *v) {
  char buf[33];
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = read(fd, buf, 32);
  close(fd);
  if (n < 2) return 0;
  buf[n] = 0;
  return sscanf(buf, "%d %d %d", &v[0], &v[1], &v[2]) == 3;
}

template <class F>
double best_ns(F &&f, int iters) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) f();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / iters;
}

}  // namespace

int main(int argc, char **argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 15;
  int iters = argc > 2 ? atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/iot-bench-sensing-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  Unit &unit = fakes::leaked<Unit>();
  providers::install(static_cast<providers::Settings *>(&unit));
  providers::install(static_cast<providers::Vehicle *>(&unit));
  providers::install(static_cast<providers::Modes *>(&unit));
  events::install(&unit);
  const std::string acc = plat::path(sensing::attr_path(255, "acc_value"));
  const std::string gyro = plat::path(sensing::attr_path(255, "gyro_value"));
  std::filesystem::create_directories(std::filesystem::path(acc).parent_path());
  std::ofstream(acc) << "-12 31 16377\n";
  std::ofstream(gyro) << "3 -5 1\n";

  for (int i = 0; i < 20; ++i) sensing::sensing_cycle(sensing::read_sample());  // past the warm-up
  volatile int sink = 0;
  auto cycle = [&] { sink = sink + int(sensing::sensing_cycle(sensing::read_sample()).what); };
  auto floor = [&] {
    int a[3], g[3];
    sink = sink + plain_read(acc, a) + plain_read(gyro, g) + a[0] + g[0];
  };
  double best_cycle = 1e18, best_floor = 1e18;
  for (int r = 0; r < rounds; ++r) {
    best_floor = std::min(best_floor, best_ns(floor, iters));
    best_cycle = std::min(best_cycle, best_ns(cycle, iters));
  }
  double ratio = best_cycle / best_floor;
  printf("sensing cycle %.0f ns, floor (two open/read/close + sscanf) %.0f ns, ratio %.2f (target <= 1.25)\n",
         best_cycle, best_floor, ratio);
  std::filesystem::remove_all(root);
  return ratio <= 1.25 ? 0 : 1;
}
