// The BLE chip's update of the vendor's nRF52840 package through the DFU host
// against the simulated bootloader paced at 38400 baud both ways, from the
// first ping to the last execute reply. The floor is the wire time of the
// bytes the simulator counted on the line both ways (10 bits a byte at 38400):
// nothing can move them faster. Counters: seconds, floor seconds, ratio
// (goal at most 1.20), bytes both ways. BM_BootSwitch reports apart the boot
// switch's fixed waits at real time (about 9 s: 1 + 1 s before, reply
// silences, the 3 s restart).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "ble/ble_sim.h"
#include "platform/platform.h"
#include "update/dfu/dfu.h"
#include "update/dfu_uart.h"

namespace {

std::string package() {
  const char *t = getenv("IOT_TESTDATA");
  std::string base = t && *t ? t : std::string(IOT_SOURCE_DIR) + "/../shared/testdata";
  std::string p = base + "/nordic_dfu/iosdfu_nrf52840_sdk_17.1_app.zip";
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? p : std::string();
}

struct Rig {
  std::string root;
  std::unique_ptr<blesim::BleSim> sim;
  explicit Rig(bool boot) {
    char tmpl[] = "/tmp/i21-bench-dfu-XXXXXX";
    root = mkdtemp(tmpl) ? tmpl : "";
    plat::set_root(root);
    plat::set_console_sink(plat::Stream::kErr, [](std::string_view) {});
    blesim::BleSim::Options o;
    o.root = root;
    o.pace = true;
    sim = std::make_unique<blesim::BleSim>(o);
    sim->start();
    if (boot) sim->set_mode(blesim::BleSim::Mode::kBootloader);
  }
  ~Rig() {
    sim.reset();
    plat::set_console_sink(plat::Stream::kErr, nullptr);
    plat::remove_tree(root);
  }
};

void BM_Nrf52840Transfer(benchmark::State &state) {
  std::string pkg = package();
  if (pkg.empty()) {
    state.SkipWithError("no nRF52840 package in the shared test data");
    return;
  }
  double secs = 0, floor = 0;
  uint64_t bytes = 0;
  for (auto _ : state) {
    Rig rig(true);
    uart_drv_t u{"ttyHSL2", -1};
    if (uart_slip_open(&u) != 0) {
      state.SkipWithError("cannot open the port");
      return;
    }
    dfu_param_t p{&u, pkg.c_str()};
    rig.sim->clear_dfu_counts();
    auto t0 = std::chrono::steady_clock::now();
    int r = dfu_send_package(&p);
    auto t1 = std::chrono::steady_clock::now();
    uart_slip_close(&u);
    if (r != 0 || rig.sim->dfu().images_run() != 1) {
      state.SkipWithError("transfer failed");
      return;
    }
    secs += std::chrono::duration<double>(t1 - t0).count();
    bytes += rig.sim->dfu_bytes_in() + rig.sim->dfu_bytes_out();
    floor += double(rig.sim->dfu_bytes_in() + rig.sim->dfu_bytes_out()) * 10.0 / 38400.0;
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  double n = double(state.iterations());
  state.counters["seconds"] = secs / n;
  state.counters["floor_s"] = floor / n;
  state.counters["ratio"] = secs / floor;
  state.counters["bytes"] = double(bytes) / n;
}
BENCHMARK(BM_Nrf52840Transfer)->Iterations(2)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BootSwitch(benchmark::State &state) {
  double secs = 0;
  for (auto _ : state) {
    Rig rig(false);
    auto t0 = std::chrono::steady_clock::now();
    int r = switch_mcu_to_boot();
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (r != 1) {
      state.SkipWithError("boot switch failed");
      return;
    }
  }
  state.counters["seconds"] = secs / double(state.iterations());
}
BENCHMARK(BM_BootSwitch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
