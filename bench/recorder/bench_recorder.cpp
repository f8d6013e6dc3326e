// What the flight recorder costs the serial link: one process, the same
// traffic, the recorder on and off in alternate rounds. A peer writes frames
// of the vehicle poll's size into a pseudo-terminal as fast as the link takes
// them; the link assembles, stores and delivers each one and writes a reply
// of the same size back (so both directions are recorded). Counters: CPU
// time of the link's thread per frame (user + system; the recorder runs
// there, the peer's threads are the same work either way and only add their
// scheduling noise), on and off, and their ratio (cpu_ratio: 1.02 = 2 %
// more; the median of the ratios of each round on to the round off before
// it, so one round disturbed by the machine does not decide it; cpu_ratio_sum
// from the sums); the process CPU per frame besides (proc_ratio); resident memory at
// the end of the rounds on and off (rss_on_kib, rss_off_kib: the ring's
// mapped pages count while it is open).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

#include "peripherals/serial_link.h"
#include "peripherals/usart_frame.h"
#include "platform/platform.h"
#include "platform/trace.h"

namespace {

constexpr int kFramesPerRound = 2000;
constexpr int kRounds = 20;  // alternating off, on

double cpu_s(int who = RUSAGE_THREAD) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory now (not the peak), KiB.
long rss_kib() {
  long pages = 0, resident = 0;
  if (FILE *f = fopen("/proc/self/statm", "r")) {
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_RecorderOnOff(benchmark::State &state) {
  char tmpl[] = "/tmp/iot-bench-trace-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = d;
  plat::set_root(root);
  plat::set_console_sink([](std::string_view) {});
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  grantpt(master);
  unlockpt(master);
  char name[128];
  ptsname_r(master, name, sizeof name);
  int keep = ::open(name, O_RDWR | O_NOCTTY);
  termios t{};
  tcgetattr(keep, &t);
  cfmakeraw(&t);
  tcsetattr(keep, TCSANOW, &t);
  ::mkdir((root + "/dev").c_str(), 0755);
  if (symlink(name, (root + "/dev/ttyBENCH").c_str()) != 0) {
    state.SkipWithError("no link to the pseudo-terminal");
    return;
  }
  serial::Port port("/dev/ttyBENCH", 115200, "bench_fd", trace::Source::kVehicle);
  if (!port.open_port()) {
    state.SkipWithError("port did not open");
    return;
  }
  static serial::SlotPool<64, 256> pool;
  serial::Link link(serial::Link::Config{"bench_recv", &port, serial::LengthField::kTwoBytes, 256, &pool});
  uint8_t reply[16];
  const uint8_t payload[4] = {0x39, 0x30, 0, 0};
  int reply_len = serial::build_frame(reply, sizeof reply, 0x01, 0x06, 0x010D, payload, 4);
  serial::Link::Waits w = link.waits();
  w.byte_ms = 20;  // the end of a round shows as a short silence
  link.set_waits(w);
  link.set_delivery([&](const uint8_t *, int) { port.write_raw(reply, reply_len); });
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  uint8_t req[16];
  int req_len = serial::build_frame(req, sizeof req, 0x06, 0x01, 0x010D, payload, 4);

  double on_s = 0, off_s = 0, on_p = 0, off_p = 0;
  long on_n = 0, off_n = 0, rss_on = 0, rss_off = 0;
  std::vector<double> pair_ratios;
  double last_off = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      bool on = round % 2 == 1;
      if (on) trace::open(root + "/iot/log/iot.trace", 1024 * 1024);
      else trace::close();
      std::atomic<bool> stop{false};
      // The peer: frames in, replies drained.
      std::thread peer([&] {
        for (int i = 0; i < kFramesPerRound && !stop;) {
          ssize_t n = ::write(master, req, size_t(req_len));
          if (n == req_len) ++i;
          else if (n < 0 && errno == EAGAIN) usleep(50);  // the line is full: the link is behind
          else break;
        }
      });
      std::thread drain([&] {
        uint8_t sink[4096];
        while (!stop) {
          if (::read(master, sink, sizeof sink) <= 0) usleep(200);
        }
      });
      double c0 = cpu_s(), p0 = cpu_s(RUSAGE_SELF);
      int got = 0, idle = 0;
      while (got < kFramesPerRound && idle < 20) {
        if (link.receive_once() == 1) {
          link.deliver_once(0);
          ++got;
          idle = 0;
        } else {
          ++idle;
        }
      }
      double c1 = cpu_s(), p1 = cpu_s(RUSAGE_SELF);
      long rss = rss_kib();
      stop = true;
      peer.join();
      drain.join();
      if (got > 0) {
        double per = (c1 - c0) / got;
        if (!on) last_off = per;
        else if (last_off > 0) pair_ratios.push_back(per / last_off);
      }
      (on ? on_s : off_s) += c1 - c0;
      (on ? on_p : off_p) += p1 - p0;
      long &peak = on ? rss_on : rss_off;
      if (rss > peak) peak = rss;
      (on ? on_n : off_n) += got;
    }
  }
  trace::close();
  state.counters["off_us_per_frame"] = off_n ? off_s * 1e6 / double(off_n) : 0;
  state.counters["on_us_per_frame"] = on_n ? on_s * 1e6 / double(on_n) : 0;
  state.counters["cpu_ratio_sum"] =
      (off_n && on_n && off_s > 0) ? (on_s / double(on_n)) / (off_s / double(off_n)) : 0;
  std::sort(pair_ratios.begin(), pair_ratios.end());
  state.counters["cpu_ratio"] = pair_ratios.empty() ? 0 : pair_ratios[pair_ratios.size() / 2];
  state.counters["proc_ratio"] =
      (off_n && on_n && off_p > 0) ? (on_p / double(on_n)) / (off_p / double(off_n)) : 0;
  state.counters["frames"] = double(on_n + off_n);
  state.counters["rss_on_kib"] = double(rss_on);
  state.counters["rss_off_kib"] = double(rss_off);
  port.close_port();
  ::close(keep);
  ::close(master);
  plat::remove_tree(root);
}
// One record of the vehicle poll's size, alone: the recorder's own cost,
// without the line's noise (cpu_ratio above is this twice per frame over the
// link's work per frame).
void BM_RecordPollFrame(benchmark::State &state) {
  char tmpl[] = "/tmp/iot-bench-trace-XXXXXX";
  const char *d = mkdtemp(tmpl);
  if (!d) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string root = d;
  if (!trace::open(root + "/ring", 1024 * 1024)) {
    state.SkipWithError("ring did not open");
    return;
  }
  uint8_t frame[16];
  const uint8_t payload[4] = {0x39, 0x30, 0, 0};
  int n = serial::build_frame(frame, sizeof frame, 0x06, 0x01, 0x010D, payload, 4);
  for (auto _ : state) trace::record(trace::Source::kVehicle, trace::Dir::kIn, frame, size_t(n));
  trace::close();
  plat::remove_tree(root);
}
BENCHMARK(BM_RecordPollFrame);

BENCHMARK(BM_RecorderOnOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
