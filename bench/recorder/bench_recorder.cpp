// What the flight recorder costs the serial link: one process, the same
// traffic, the recorder on and off in alternate rounds. A peer writes frames
// of the vehicle poll's size into a pseudo-terminal as fast as the link takes
// them; the link assembles, stores and delivers each one and writes a reply
// of the same size back (so both directions are recorded). Counters: CPU
// time of the process per frame (user + system), on and off, and their ratio
// (cpu_ratio: 1.02 = 2 % more); rss_kib after the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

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
constexpr int kRounds = 6;  // alternating off, on

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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

  double on_s = 0, off_s = 0;
  long on_n = 0, off_n = 0;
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
      double c0 = cpu_s();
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
      double c1 = cpu_s();
      stop = true;
      peer.join();
      drain.join();
      (on ? on_s : off_s) += c1 - c0;
      (on ? on_n : off_n) += got;
    }
  }
  trace::close();
  state.counters["off_us_per_frame"] = off_n ? off_s * 1e6 / double(off_n) : 0;
  state.counters["on_us_per_frame"] = on_n ? on_s * 1e6 / double(on_n) : 0;
  state.counters["cpu_ratio"] = (off_n && on_n && off_s > 0) ? (on_s / double(on_n)) / (off_s / double(off_n)) : 0;
  state.counters["frames"] = double(on_n + off_n);
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["rss_kib"] = double(u.ru_maxrss);
  port.close_port();
  ::close(keep);
  ::close(master);
  plat::remove_tree(root);
}
BENCHMARK(BM_RecorderOnOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
