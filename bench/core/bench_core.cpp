/*
 * Measures the CRC-16, hex encoding and hex decoding over constant in-memory buffers, allocated
 * before the timed loop so that the conversion alone is timed.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "core/kest_common.h"

static void BM_Crc16Arc(benchmark::State &s) {
  std::vector<uint8> buf(size_t(s.range(0)), 0x5A);
  for (auto _ : s) benchmark::DoNotOptimize(crc16_ibm(buf.data(), int(buf.size())));
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
}
BENCHMARK(BM_Crc16Arc)->Arg(16)->Arg(1024);

static void BM_HexEncode(benchmark::State &s) {
  std::vector<uint8> buf(size_t(s.range(0)), 0xA5);
  std::vector<char> out(buf.size() * 2);
  for (auto _ : s) benchmark::DoNotOptimize(at_hex_to_chars(buf.data(), int(buf.size()), out.data(), int(out.size())));
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
}
BENCHMARK(BM_HexEncode)->Arg(1024);

static void BM_HexDecode(benchmark::State &s) {
  std::vector<char> txt(size_t(s.range(0)) * 2, 'b');
  std::vector<uint8> out(size_t(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(at_chars_to_hex_n(txt.data(), int(txt.size()), out.data(), int(out.size())));
  // Counts decoded bytes, not characters read: Arg(1024) reads 2048 characters and reports 1024
  // bytes per iteration, so the rate is comparable with the encoder's.
  s.SetBytesProcessed(int64_t(s.iterations()) * s.range(0));
}
BENCHMARK(BM_HexDecode)->Arg(1024);

BENCHMARK_MAIN();
