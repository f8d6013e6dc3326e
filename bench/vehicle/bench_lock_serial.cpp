// Lock commands on the serial link alone, as the command handler sends them:
// get_ctrl_lock_info against the simulated vehicle paced at 38400 baud on a
// pseudo-terminal, with the unit's poll running (a query every 300 ms) and
// the vehicle announcing its power state every second, unasked. Every
// exchange competes with both on the line and in the delivery thread.
// Counters: p50/p99/max in microseconds over kCommands sequential commands,
// over_100ms (the count above 100 ms), waits_out (request waits that ran
// out, each a lost reply answered by the next try 2 s later), confirmed
// (commands whose reply confirmed the lock state), floor_us (the wire time
// of the 12-byte request and the 12-byte reply).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iot/iotsdk.h"
#include "peripherals/tarlo_ecu.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "support/broker.h"
#include "vehicle/vehicle_sim.h"

namespace {

constexpr int kCommands = 1000;
constexpr double kWireUs = (12 + 12) * 10 * 1e6 / 38400.0;

dev_opencpu_t g_table = {};
std::atomic<int> g_waits_out{0};

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_LockSerial(benchmark::State &state) {
  char tmpl[] = "/tmp/iot-bench-serial-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = d;
  plat::set_root(root);
  plat::set_console_sink([](std::string_view t) {
    if (t.find("wait cond faild") != std::string_view::npos) g_waits_out.fetch_add(1);
  });
  plat::set_exit_handler([](int, const char *) {});
  vehiclesim::VehicleSim::Options o;
  o.root = root;
  o.pace = true;
  auto sim = std::make_unique<vehiclesim::VehicleSim>(o);
  std::string error;
  if (!sim->start(&error)) {
    sim.reset();
    testsupport::remove_tree(root);
    state.SkipWithError(error.c_str());
    return;
  }
  g_table.write_data_to_GD = write_data_to_GD;
  g_table.opencpu_GD32_recv_register = opencpu_GD32_recv_register;
  dev_opencpu_register(&g_table);
  dev_GD32_recv_register(dev_GD32_recv_handler);
  init_lock_usart();              // port, receive and delivery threads, the poll
  com_uart_read_thread_create();  // the poll again when an earlier run stopped it
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  for (auto _ : state) {
    g_waits_out = 0;
    sim->clear_stats();
    std::vector<double> us;
    int confirmed = 0;
    for (int i = 0; i < kCommands; i++) {
      const uint8 cmd[2] = {uint8(i & 1 ? 0 : 1), 0};
      uint16 ok = 0;
      auto t0 = std::chrono::steady_clock::now();
      get_ctrl_lock_info(cmd, &ok);
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      confirmed += ok == 1 && sim->scenario().locked == (cmd[0] == 1) ? 1 : 0;
    }
    state.counters["p50_us"] = pct(us, 0.5);
    state.counters["p99_us"] = pct(us, 0.99);
    state.counters["max_us"] = *std::max_element(us.begin(), us.end());
    state.counters["over_100ms"] = double(std::count_if(us.begin(), us.end(), [](double u) { return u > 100000; }));
    state.counters["waits_out"] = g_waits_out.load();
    state.counters["confirmed"] = confirmed;
    state.counters["commands"] = kCommands;
    state.counters["announcements"] = sim->stats().announcements;
    state.counters["floor_us"] = kWireUs;
  }

  com_uart_read_thread_destroy();
  lock_usart_CloseCom();
  sim.reset();
  plat::set_console_sink(nullptr);
  testsupport::remove_tree(root);
}
BENCHMARK(BM_LockSerial)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
