// 0xF418 round trip on the factory port: the simulated tester, paced at
// 115200 baud on a pseudo-terminal, sends the 10-byte query and waits for the
// 14-byte answer from the unit's receive thread, dispatch thread and handler.
// The floor, in the same run: a minimal responder in the unit's place on the
// same paced pseudo-terminal (it reads what arrives and writes the prebuilt
// answer), so both pay the same wire time, 24 bytes x 10 bits at 115200 = 2.1 ms.
// Counters: p50/p99 in microseconds of each over kQueries sequential queries,
// and p50_ratio (target at most 1.5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "factory/factory_sim.h"
#include "factory/iot_factory_test.h"
#include "iot/iotsdk.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include <filesystem>

namespace {

constexpr int kQueries = 300;

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

std::vector<double> measure(factorysim::FactorySim &sim, int n, int *missing) {
  std::vector<double> us;
  const auto want = factorysim::FactorySim::frame(0x09, 0x06, 0xF418, {0x01, 0x03, 0x00, 0x0D});
  for (int i = 0; i < n; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto got = sim.exchange(0xF418, {}, 1000);
    auto t1 = std::chrono::steady_clock::now();
    if (got != want) {
      ++*missing;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return us;
}

// The floor: reads whatever arrives on the slave and answers each whole
// 10-byte query with the prebuilt answer in one write.
class MinimalResponder {
 public:
  explicit MinimalResponder(const std::string &path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd_ < 0) return;
    struct termios t;
    if (tcgetattr(fd_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(fd_, TCSANOW, &t);
    }
    th_ = std::thread([this] { loop(); });
  }
  ~MinimalResponder() {
    run_ = false;
    if (th_.joinable()) th_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void loop() {
    const auto answer = factorysim::FactorySim::frame(0x09, 0x06, 0xF418, {0x01, 0x03, 0x00, 0x0D});
    size_t have = 0;
    while (run_) {
      struct pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[64];
      ssize_t n = ::read(fd_, buf, sizeof(buf));
      for (ssize_t i = 0; i < n; ++i) {
        if (have == 0 && buf[i] != 0x02) continue;
        if (++have == 10) {
          have = 0;
          if (::write(fd_, answer.data(), answer.size()) < 0) return;
        }
      }
    }
  }
  int fd_ = -1;
  std::atomic<bool> run_{true};
  std::thread th_;
};

void BM_FactoryVersionRoundTrip(benchmark::State &state) {
  char tmpl[] = "/tmp/iot-bench-factory-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) {
    state.SkipWithError("no temporary directory");
    return;
  }
  std::string root = d;
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  factorysim::FactorySim::Options o;
  o.root = root;
  o.pace = true;
  auto sim = std::make_unique<factorysim::FactorySim>(o);
  std::string err;
  if (!sim->start(&err)) {
    state.SkipWithError(err.c_str());
    std::filesystem::remove_all(root);
    return;
  }
  static dev_opencpu_t table{};
  table.write_data_to_ecu = write_data_to_ecu;
  dev_opencpu_register(&table);
  for (auto _ : state) {
    int missing = 0;
    init_factory_usart();  // port, receive and dispatch threads
    std::vector<double> unit = measure(*sim, kQueries, &missing);
    ecu_usart_CloseCom();  // the unit leaves the line to the floor's responder
    std::vector<double> floor;
    {
      MinimalResponder r(sim->link_path());
      if (r.ok()) floor = measure(*sim, kQueries, &missing);
    }
    if (unit.empty() || floor.empty()) {
      state.SkipWithError("no answers");
      break;
    }
    state.counters["unit_p50_us"] = pct(unit, 0.5);
    state.counters["unit_p99_us"] = pct(unit, 0.99);
    state.counters["floor_p50_us"] = pct(floor, 0.5);
    state.counters["floor_p99_us"] = pct(floor, 0.99);
    state.counters["p50_ratio"] = pct(unit, 0.5) / pct(floor, 0.5);
    state.counters["missing"] = missing;
  }
  sim.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_FactoryVersionRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
