// The phone app's version query (0xF418) round trip through the BLE link: the
// simulated BLE MCU paced at 38400 baud both ways sends the 10-byte query from
// the app and waits for the 22-byte package back, with the unit's receive,
// delivery and poll threads running. The floor, in the same run on the same
// paced pseudo-terminal: a minimal responder in the unit's place that reads the
// query and writes the package (wire time 32 bytes x 10 bits at 38400 baud,
// 8.3 ms). Counters: p50/p99 of both in microseconds over kQueries sequential
// queries, lost queries, and p50 over the floor (target at most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ble/ble_sim.h"
#include "config/iot_config.h"
#include "iot/iotsdk.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"

namespace {

constexpr int kQueries = 200;
constexpr double kWireUs = (10 + 22) * 10 * 1e6 / 38400.0;

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

// The least a responder can do: read a 10-byte query, write the package.
class MinimalResponder {
 public:
  explicit MinimalResponder(const std::string &dev) {
    fd_ = ::open(dev.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    serial::configure_tty(fd_, 38400);
    th_ = std::thread([this] { run(); });
  }
  ~MinimalResponder() {
    run_ = false;
    th_.join();
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  void run() {
    const std::vector<uint8_t> answer = blesim::BleSim::frame(4, 6, 0xF418, {1, 3, 0, 0x0D});
    std::vector<uint8_t> pkg = {'A', 'T', '>', 0, 5, uint8_t(answer.size())};
    pkg.insert(pkg.end(), answer.begin(), answer.end());
    pkg.push_back(0x0D);
    pkg.push_back(0x0A);
    std::vector<uint8_t> cur;
    while (run_) {
      struct pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[64];
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      for (ssize_t i = 0; i < n; ++i) {
        if (cur.empty() && buf[i] != 0x02) continue;
        cur.push_back(buf[i]);
        if (cur.size() == 10) {
          if (::write(fd_, pkg.data(), pkg.size()) < 0) {
          }
          cur.clear();
        }
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> run_{true};
  std::thread th_;
};

dev_opencpu_t g_table = {};

void BM_AppVersionRoundTrip(benchmark::State &state) {
  char tmpl[] = "/tmp/iot-bench-ble-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = d;
  struct Cleanup {
    std::string root;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    }
  } cleanup{root};
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  plat::set_exit_handler([](int, const char *) {});
  std::filesystem::create_directories(root + "/iot/conf");
  std::ofstream(root + "/iot/conf/iot.ini") << "[IotCfg]\nWorkingMode=1\n";
  init_iotconfig();
  blesim::BleSim::Options o;
  o.root = root;
  o.pace = true;
  blesim::BleSim ble(o);
  std::string err;
  if (!ble.start(&err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  for (auto _ : state) {
    auto measure = [&](std::vector<double> &us, int &lost) {
      for (int i = 0; i < kQueries; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto a = ble.app_request(6, 0xF418, {}, 3000);
        auto t1 = std::chrono::steady_clock::now();
        if (a.empty()) ++lost;
        else us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    std::vector<double> floor_us, unit_us;
    int floor_lost = 0, unit_lost = 0;
    {
      MinimalResponder r(ble.slave_path());
      measure(floor_us, floor_lost);
    }
    g_table.write_data_to_bluetooth = write_data_to_bluetooth;
    dev_opencpu_register(&g_table);
    if (init_mcu_usart() != 1) {
      state.SkipWithError("the BLE port did not open");
      return;
    }
    ble_recv_thread_create();
    ble_read_thread_create();  // the backup-battery poll at its 5 s pace
    opencpu_bluetooth_recv_register(dev_bluetooth_recv_handler);
    measure(unit_us, unit_lost);
    ble_read_thread_destroy();
    ble_recv_thread_destroy();
    CloseMCUCom();
    if (unit_us.empty() || floor_us.empty()) {
      state.SkipWithError("no answers");
      return;
    }
    state.counters["unit_p50_us"] = pct(unit_us, 0.5);
    state.counters["unit_p99_us"] = pct(unit_us, 0.99);
    state.counters["floor_p50_us"] = pct(floor_us, 0.5);
    state.counters["floor_p99_us"] = pct(floor_us, 0.99);
    state.counters["wire_us"] = kWireUs;
    state.counters["p50_over_floor"] = pct(unit_us, 0.5) / pct(floor_us, 0.5);
    state.counters["unit_lost"] = unit_lost;
    state.counters["floor_lost"] = floor_lost;
    state.counters["queries"] = kQueries;
  }
  ble.stop();
}
BENCHMARK(BM_AppVersionRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
