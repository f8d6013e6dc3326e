// Cost of one log entry (file and suppressed) and of a hex dump into the hour file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/iot_log.h"
#include "core/iot_log_internal.h"
#include "platform/platform.h"

namespace {
// A private sandbox root for the whole run; removed at exit.
struct BenchRoot {
  std::string dir;
  BenchRoot() {
    char tmpl[] = "/tmp/iot-bench-log-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp/iot-bench-log";
    plat::set_root(dir);
    plat::set_console_sink([](std::string_view) {});
  }
  ~BenchRoot() { plat::remove_tree(dir); }
};
BenchRoot &bench_root() {
  static BenchRoot r;
  return r;
}
}  // namespace

static void BM_MlogToHourFile(benchmark::State &s) {
  bench_root();
  mLogInit(2, 2);
  for (auto _ : s) benchmark::DoNotOptimize(mlog(2, "%d/%s supervision round %d\n", __LINE__, __func__, 42));
  core::log_reset_for_tests();
}
BENCHMARK(BM_MlogToHourFile);

static void BM_MlogSuppressed(benchmark::State &s) {
  bench_root();
  mLogInit(1, 2);
  for (auto _ : s) benchmark::DoNotOptimize(mlog(2, "%d/%s supervision round %d\n", __LINE__, __func__, 42));
  core::log_reset_for_tests();
}
BENCHMARK(BM_MlogSuppressed);

static void BM_MlogHexToHourFile(benchmark::State &s) {
  bench_root();
  mLogInit(2, 2);
  std::vector<uint8> frame(size_t(s.range(0)), 0x5A);
  for (auto _ : s) benchmark::DoNotOptimize(mlogHex(2, frame.data(), int(frame.size())));
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
  core::log_reset_for_tests();
}
BENCHMARK(BM_MlogHexToHourFile)->Arg(64)->Arg(1024);

BENCHMARK_MAIN();
