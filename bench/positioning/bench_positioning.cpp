// Sentences per second through the GNSS client's event callback plus one GPS
// control-loop cycle per epoch, over the shared receiver logs held in memory,
// beside the floor of the same run: a plain loop that checks each sentence's
// checksum and splits it at its commas. Target: at most 2.5 times the floor's
// time per sentence (counter "ratio").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "modem/modem_sim.h"
#include "modem/nmea_epochs.h"
#include "platform/platform.h"
#include "positioning/gps_handle.h"
#include "positioning/positioning_internal.h"
#include "positioning/rq215_gps.h"
#include "support/provider_fakes.h"
#include "qmi/loc_client.h"

// Declared here so that feed() can call the event callback directly on the benchmark's thread,
// without a delivery path in the timing.
extern "C" void rq215_loc_api_event_ind_callback(locClientHandleType, uint32_t, const locClientEventIndUnionType,
                                                 void *);

namespace {

using Clock = std::chrono::steady_clock;
using Epochs = std::vector<std::vector<std::string>>;

// An IOT_TESTDATA that is set but empty counts as unset and falls back to the compiled-in default.
std::string testdata() {
  const char *env = std::getenv("IOT_TESTDATA");
  return env && *env ? env : IOT_TESTDATA_DEFAULT;
}

// Joins the epochs of the logs into one sequence. A folder that cannot be opened gives an empty
// result, which the benchmark reports as an error.
Epochs load_logs() {
  Epochs all;
  std::string dir = testdata() + "/nmea";
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // The length test comes first: it keeps size() - 4 from wrapping on short names and skips a
      // file called just ".log".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) names.push_back(n);
    }
    closedir(d);
  }
  // readdir() promises no order; sorting makes the epoch sequence the same on each run.
  std::sort(names.begin(), names.end());
  for (const auto &n : names) {
    std::ifstream in(dir + "/" + n, std::ios::binary);
    Epochs e = modemsim::split_nmea_epochs(in);
    all.insert(all.end(), e.begin(), e.end());
  }
  return all;
}

// The floor's work on one sentence: checksum and comma positions.
int hexv(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// Returns the number of commas, or 0 when the '$', the '*', the two checksum digits or a matching
// checksum is missing. The checksum is the XOR of the bytes between '$' and '*', so "*4F" must
// match 4 * 16 + 15 = 79.
int plain(const std::string &s) {
  size_t d = s.find('$');
  if (d == std::string::npos) return 0;
  size_t star = s.find('*', d + 1);
  if (star == std::string::npos || star + 2 >= s.size()) return 0;
  unsigned x = 0;
  for (size_t i = d + 1; i < star; ++i) x ^= static_cast<unsigned char>(s[i]);
  if (unsigned(hexv(s[star + 1]) * 16 + hexv(s[star + 2])) != x) return 0;
  uint16_t commas[64];
  int n = 0;
  for (size_t i = d; i < star && n < 64; ++i)
    if (s[i] == ',') commas[n++] = uint16_t(i);
  // Only n is returned, so without this the compiler could drop the stores of the positions and
  // the floor would look too fast.
  benchmark::DoNotOptimize(commas);
  return n;
}

// Cuts a long sentence to the buffer less one byte; the zeroed event supplies the terminator. The
// event lives on this stack frame, so its pointer is good only during the callback.
void feed(const std::string &s) {
  locClientEventNmeaType ev{};
  std::memcpy(ev.nmea, s.data(), std::min(s.size(), sizeof ev.nmea - 1));
  locClientEventIndUnionType u{};
  u.pNmeaReportEvent = &ev;
  rq215_loc_api_event_ind_callback(nullptr, QMI_LOC_EVENT_NMEA_IND, u, nullptr);
}

void BM_NmeaThroughput(benchmark::State &state) {
  Epochs epochs = load_logs();
  size_t sentences = 0;
  for (const auto &e : epochs) sentences += e.size();
  if (sentences == 0) {
    state.SkipWithError("no receiver logs (IOT_TESTDATA or ../shared/testdata)");
    return;
  }
  char tmpl[] = "/tmp/iot-bench-nmea-XXXXXX";
  const char *root = mkdtemp(tmpl);
  if (!root) {
    state.SkipWithError("no temporary folder");
    return;
  }
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  auto modem = std::make_unique<modemsim::ModemSim>(modemsim::Options{root, "", "[gnss]\ninterval_ms = 600000\n"});
  if (!modem->start(nullptr)) {
    state.SkipWithError("the simulated modem did not start");
    std::filesystem::remove_all(root);
    return;
  }
  struct BikeOn : fakes::Vehicle {
    int bike_on() override { return 1; }
  };
  providers::install(&fakes::leaked<BikeOn>());
  providers::install(&fakes::leaked<fakes::Imu>());
  constexpr int kPasses = 40;
  double unit_s = 0, floor_s = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < kPasses; ++pass) {
      // Each pass from a fresh state (untimed), as a fresh receiver would start.
      rq215_loc_stop_navigation();
      positioning::reset_for_tests();
      gps_module_ctl(1);
      auto t0 = Clock::now();
      for (const auto &e : epochs) {
        for (const auto &s : e) feed(s);
        gps_handle_task();
      }
      auto t1 = Clock::now();
      int fields = 0;
      for (const auto &e : epochs)
        for (const auto &s : e) fields += plain(s);
      benchmark::DoNotOptimize(fields);
      auto t2 = Clock::now();
      unit_s += std::chrono::duration<double>(t1 - t0).count();
      floor_s += std::chrono::duration<double>(t2 - t1).count();
    }
  }
  double n = double(sentences) * kPasses * double(state.iterations());
  state.counters["sentences"] = double(sentences);
  state.counters["unit_per_s"] = n / unit_s;
  state.counters["floor_per_s"] = n / floor_s;
  state.counters["ratio"] = unit_s / floor_s;
  rq215_loc_stop_navigation();
  providers::install(static_cast<providers::Vehicle *>(nullptr));
  providers::install(static_cast<providers::Imu *>(nullptr));
  modem->stop();
  modem.reset();
  plat::set_console_sink(nullptr);
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_NmeaThroughput)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
