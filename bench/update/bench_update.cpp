// Firmware update figures, each beside its floor in the same run:
//  - a full DC35 image (120 blocks of 2048 bytes) sent to the simulated
//    bootloader paced at 38400 baud, over the wire time of the frames
//    (2065 + 12 bytes per block, 10 bits a byte); beside it a plain client
//    writing the same frames on the same line: target <= 1.10;
//  - loading the vendor HEX file into the DC35 image (the 1 s pause left out)
//    over srec_cat's time for the same window and fill, the bytes identical:
//    target <= 0.33;
//  - download CPU time per MiB of a 16 MiB file from python's http.server
//    over curl -o's, same server: target <= 2, resident memory flat.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "iot/iotsdk.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "unit/update/update_fixture.h"
#include "update/tarlo_update.h"
#include "vehicle/vehicle_sim.h"

// Times the unit's own update code against a reference doing the same work, and reports both
// figures, their ratio and a target_met flag as counters. The results are these counters: the time
// the benchmark library prints also covers setup and the reference run. Each benchmark creates a
// TempRoot before it touches platform paths, so files land in a throwaway folder. The firmware
// image is a global shared by two of them: the flash run fills it with a pattern, while the HEX
// run compares it after loading. A missing tool or failed setup step ends a benchmark through
// SkipWithError.
extern char **environ;

namespace {

// Steady clock, so a wall-clock change during a run cannot distort a difference; the absolute
// value means nothing.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Declare it before anything that uses the folder: locals are destroyed in reverse order, so the
// folder goes last, on early returns too.
struct TempRoot {
  std::string dir;
  TempRoot() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char t[] = "/tmp/iot-bench-update-XXXXXX";
    dir = mkdtemp(t);
    plat::set_root(dir);
    plat::set_console_sink([](std::string_view) {});
  }
  ~TempRoot() {
    plat::set_console_sink(nullptr);
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing out of the
    // destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

// CPU seconds (user + system) of a child run to its end, or -1.
double child_cpu(const std::vector<std::string> &argv) {
  std::vector<char *> av;
  // The pointers borrow from argv's strings, which outlive the spawn call.
  for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, av[0], nullptr, nullptr, av.data(), environ) != 0) return -1;
  int st = 0;
  struct rusage ru{};
  // wait4 fills ru for this one child, so children that ended earlier do not add to the figure. A
  // signal or a nonzero exit code counts as failure.
  if (wait4(pid, &st, 0, &ru) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread only; the server process and other threads do not show up in it.
double thread_cpu() {
  struct timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + t.tv_nsec / 1e9;
}

// stol skips the blanks after the label and stops before the unit. Returns -1 when the line is
// absent.
long rss_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

void BM_Dc35FlashOverWire(benchmark::State &state) {
  for (auto _ : state) {
    TempRoot root;
    vehiclesim::VehicleSim::Options o;
    o.root = root.dir;
    o.pace = true;
    vehiclesim::VehicleSim sim(o);
    std::string err;
    if (!sim.start(&err)) return state.SkipWithError(err.c_str());
    set_ota_mode(1);  // the poll stands idle, as during an update
    // Static, so the address handed to dev_opencpu_register stays valid after this function
    // returns.
    static dev_opencpu_t table{};
    table.write_data_to_GD = write_data_to_GD;
    table.opencpu_GD32_recv_register = opencpu_GD32_recv_register;
    dev_opencpu_register(&table);
    dev_GD32_recv_register(dev_GD32_recv_handler);
    if (init_lock_usart() != 1) return state.SkipWithError("no vehicle port");
    // Every block carries data: nothing is skipped.
    for (int i = 0; i < DC35_IMAGE_SIZE; ++i) VHDS18_firmware_bin_image[i] = uint8_t(i * 31 + (i >> 11));
    // Short-circuit evaluation runs the steps in this order and stops at the first that fails.
    // They come before t0, so erasing is not part of unit_s.
    if (!check_display_boot_version() || !switch_display_to_bootloader() || !check_display_bootloader_state() ||
        !erase_display_sectors())
      return state.SkipWithError("bootloader not ready");
    double t0 = now_s();
    int ok = send_display_firmware();
    double unit_s = now_s() - t0;
    // The poll and the unit's port must be down before the plain client opens the same line, or
    // two readers would compete for the replies.
    com_uart_read_thread_destroy();
    lock_usart_CloseCom();
    // 120 * 2077 * 10 / 38400 is about 64.9 s.
    const double wire_s = 120.0 * (2065 + 12) * 10 / 38400;
    // The floor: a plain client on the same line, one block after the other.
    int fd = open(sim.link_path().c_str(), O_RDWR | O_NOCTTY);
    // Stays -1 if the line cannot be opened, which makes plain_over_wire negative as well.
    double plain_s = -1;
    if (fd >= 0) {
      uint8_t frame[2065], reply[64];
      uint8_t payload[7 + 2048];
      t0 = now_s();
      for (int b = 0; b < 120; ++b) {
        // Block 1 goes to 0x08004800 and block 119 to 0x0803F800, so the last one ends at
        // 0x08040000.
        uint32_t a = 0x08004000u + uint32_t(b) * 0x800;
        payload[0] = 0x08;
        // Low byte first: 0x08004800 becomes 00 48 00 08.
        for (int k = 0; k < 4; ++k) payload[1 + k] = uint8_t(a >> (8 * k));
        payload[5] = 0x00;
        payload[6] = 0x08;
        memcpy(payload + 7, VHDS18_firmware_bin_image + size_t(b) * 2048, 2048);
        int n = serial::build_frame(frame, sizeof frame, 3, 0xAA, 7, payload, sizeof payload);
        plat::write_all_fd(fd, reinterpret_cast<const char *>(frame), size_t(n), 5000);
        int got = 0;
        // The 12-byte reply may arrive in pieces. A timeout or read error only ends the wait for
        // this block; the next one is still sent, and the lost time counts in plain_s.
        while (got < 12) {
          struct pollfd p{fd, POLLIN, 0};
          if (poll(&p, 1, 5000) <= 0) break;
          ssize_t r = read(fd, reply + got, sizeof reply - size_t(got));
          if (r <= 0) break;
          got += int(r);
        }
      }
      plain_s = now_s() - t0;
      close(fd);
    }
    sim.stop();
    set_ota_mode(0);
    state.counters["ok"] = ok;
    state.counters["unit_s"] = unit_s;
    state.counters["wire_s"] = wire_s;
    state.counters["plain_s"] = plain_s;
    state.counters["unit_over_wire"] = unit_s / wire_s;
    state.counters["plain_over_wire"] = plain_s / wire_s;
    state.counters["target_met"] = ok && unit_s / wire_s <= 1.10;
  }
}
// One iteration, since the unit's transfer and the plain one each need over a minute at line rate.
BENCHMARK(BM_Dc35FlashOverWire)->Iterations(1)->Unit(benchmark::kSecond);

// An IOT_TESTDATA that is unset or empty falls back to the folder beside the source tree.
std::string testdata() {
  const char *e = getenv("IOT_TESTDATA");
  return e && *e ? e : std::string(IOT_SOURCE_DIR) + "/../shared/testdata";
}

void BM_HexLoadOverSrecCat(benchmark::State &state) {
  for (auto _ : state) {
    const std::string src = testdata() + "/ihex/gd32f10x_usbd_LCD.hex";
    if (access(src.c_str(), R_OK) != 0) return state.SkipWithError("no shared test data");
    if (!update_test::have_program("srec_cat")) return state.SkipWithError("srec_cat not installed");
    TempRoot root;
    update_test::write_file(plat::path("/iot/conf/DC35_CAN.hex"), update_test::read_file(src));
    const std::string out = root.dir + "/ref.bin";
    // The crop keeps 0x08004000 up to, not including, 0x08040000, and the offset moves it to 0.
    // The fill puts 0xFF into gaps below 245756, so the output reaches that size even where the
    // HEX file has no data.
    const std::vector<std::string> srec = {"srec_cat", src, "-Intel", "-crop", "0x08004000", "0x08040000",
                                           "-offset", "-0x08004000", "-fill", "0xFF", "0", "245756",
                                           "-o", out, "-Binary"};
    ota::set_ms_per_second_for_tests(0);
    // Start values above any real time. The best of five interleaved rounds keeps passing load on
    // the machine out of both figures.
    double best_unit = 1e9, best_srec = 1e9;
    for (int i = 0; i < 5; ++i) {
      double t0 = now_s();
      OnOpenDisplayFirmwareButtonClick();
      best_unit = std::min(best_unit, now_s() - t0);
      t0 = now_s();
      // This time includes starting the srec_cat process, while the unit's loader runs inside this
      // one.
      if (update_test::run(srec) != 0) return state.SkipWithError("srec_cat failed");
      best_srec = std::min(best_srec, now_s() - t0);
    }
    ota::set_ms_per_second_for_tests(1000);
    std::string ref = update_test::read_file(out);
    // The size check comes first, so memcmp never runs on a reference of another length.
    bool same = ref.size() == 245756 && memcmp(ref.data(), VHDS18_firmware_bin_image, ref.size()) == 0;
    state.counters["unit_ms"] = best_unit * 1000;
    state.counters["srec_cat_ms"] = best_srec * 1000;
    state.counters["ratio"] = best_unit / best_srec;
    state.counters["identical"] = same;
    state.counters["target_met"] = same && best_unit / best_srec <= 0.33;
  }
}
BENCHMARK(BM_HexLoadOverSrecCat)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DownloadCpuOverCurl(benchmark::State &state) {
  for (auto _ : state) {
    if (!update_test::have_program("curl")) return state.SkipWithError("curl not installed");
    TempRoot root;
    const std::string www = root.dir + "/www";
    mkdir(www.c_str(), 0755);
    const size_t size = 16u << 20;
    {
      // The inner braces free this 16 MiB string before the memory baseline is read.
      std::string big(size, 0);
      for (size_t i = 0; i < size; ++i) big[i] = char((i * 2654435761u) >> 13);
      update_test::write_file(www + "/big.bin", big);
    }
    // Port 0 lets the system pick a free port, which http.server prints; -u keeps that line from
    // sitting in a buffer.
    update_test::ServerProcess srv({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", www},
                                   "port ");
    if (srv.port() <= 0) return state.SkipWithError("no http.server");
    ota::Url u;
    snprintf(u.host, sizeof u.host, "127.0.0.1");
    u.port = uint16_t(srv.port());
    snprintf(u.path, sizeof u.path, "/big.bin");
    ota::download(u, "/tmp/warm.bin", int64_t(size), nullptr);  // warm the server's page cache
    // Read after one full download, so first-use allocations belong to the baseline and not to the
    // growth.
    const long rss0 = rss_kib();
    double best_unit = 1e9, best_curl = 1e9;
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      double c0 = thread_cpu();
      // After a failure the remaining downloads are skipped and best_unit drops to almost nothing;
      // ok then keeps target_met false.
      ok = ok && ota::download(u, "/tmp/big.bin", int64_t(size), nullptr);
      best_unit = std::min(best_unit, thread_cpu() - c0);
      // curl's figure covers its whole process, startup included.
      double cc = child_cpu({"curl", "-s", "-o", root.dir + "/curl.bin",
                             "http://127.0.0.1:" + std::to_string(srv.port()) + "/big.bin"});
      if (cc < 0) return state.SkipWithError("curl failed");
      best_curl = std::min(best_curl, cc);
    }
    const long rss1 = rss_kib();
    const double mib = double(size) / (1 << 20);
    state.counters["ok"] = ok;
    state.counters["unit_cpu_ms_per_MiB"] = best_unit * 1000 / mib;
    state.counters["curl_cpu_ms_per_MiB"] = best_curl * 1000 / mib;
    state.counters["ratio"] = best_unit / best_curl;
    state.counters["rss_growth_KiB"] = double(rss1 - rss0);
    // Both readings are taken between downloads, so the 1024 KiB limit catches memory that is
    // kept, not a peak during a transfer.
    state.counters["target_met"] = ok && best_unit / best_curl <= 2.0 && rss1 - rss0 < 1024;
  }
}
BENCHMARK(BM_DownloadCpuOverCurl)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
