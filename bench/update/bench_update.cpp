// Firmware update figures, each beside its floor in the same run:
//  - a full DC35 image (120 blocks of 2048 bytes) sent to the simulated
//    bootloader paced at 38400 baud, over the wire time of the frames
//    (2065 + 12 bytes per block, 10 bits a byte); beside it a plain client
//    writing the same frames on the same line: target <= 1.10;
//  - loading the vendor HEX file into the DC35 image (the 1 s pause left out)
//    over a plain in-process loader doing the same work (read, per-record
//    checksum, window, 0xFF fill, CRC-32 of the image), alternating with it,
//    the images identical: target <= 1.2;
//  - download CPU time per MiB of a 16 MiB file from python's http.server
//    over a minimal in-process HTTP/1.0 client installing the same file from
//    the same server (written, synced, renamed over the old one, as ours),
//    alternating with it: target <= 1.1, resident memory flat.
// A separate program as the floor would count its start-up against it.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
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

// The floor loader: what any Intel HEX loader for this window must do.
struct FloorHex {
  uint32_t table[256];
  std::vector<uint8_t> image;
  std::vector<uint8_t> input;
  FloorHex() : image(DC35_IMAGE_SIZE), input(DC35_READ_LIMIT) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i << 24;
      for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
      table[i] = c;
    }
  }
  static int nib(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  bool load(const std::string &file) {
    FILE *f = fopen(file.c_str(), "rb");
    if (!f) return false;
    size_t n = fread(input.data(), 1, input.size(), f);
    fclose(f);
    memset(image.data(), 0xFF, image.size());
    const uint32_t lo = 0x08004000u, hi = 0x0803FFFFu;
    uint32_t ext = 0;
    size_t p = 0;
    while (p < n) {
      if (input[p] != ':') { ++p; continue; }
      uint8_t rec[5 + 255];
      size_t q = p + 1;
      int len = -1, got = 0;
      uint8_t sum = 0;
      while (q + 1 < n) {
        int a = nib(input[q]), b = nib(input[q + 1]);
        if (a < 0 || b < 0) break;
        rec[got] = uint8_t(a << 4 | b);
        sum = uint8_t(sum + rec[got]);
        q += 2;
        if (++got == 1) len = rec[0];
        if (got == len + 5) break;
      }
      if (len < 0 || got != len + 5 || sum != 0) return false;
      const uint8_t type = rec[3];
      const uint32_t addr = uint32_t(rec[1] << 8 | rec[2]);
      if (type == 1) break;
      if (type == 4 && len == 2) ext = uint32_t(rec[4] << 8 | rec[5]);
      if (type == 0 && len > 0) {
        uint64_t first = uint64_t(ext) << 16 | addr, last = first + uint64_t(len) - 1;
        if (first >= lo && last <= hi) memcpy(image.data() + (first - lo), rec + 4, size_t(len));
      }
      p = q;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < image.size() - 4; ++i)
      crc = (crc << 8) ^ table[((crc >> 24) ^ image[i]) & 0xFF];
    for (int i = 0; i < 4; ++i) image[image.size() - 4 + i] = uint8_t(crc >> (8 * i));
    return true;
  }
};

void BM_HexLoadOverInProcessLoader(benchmark::State &state) {
  for (auto _ : state) {
    const std::string src = testdata() + "/ihex/gd32f10x_usbd_LCD.hex";
    if (access(src.c_str(), R_OK) != 0) return state.SkipWithError("no shared test data");
    TempRoot root;
    update_test::write_file(plat::path("/iot/conf/DC35_CAN.hex"), update_test::read_file(src));
    const std::string copy = root.dir + "/floor.hex";
    update_test::write_file(copy, update_test::read_file(src));
    FloorHex floor;
    plat::set_time_scale(1e6);  // the loader's 1 s pause is no part of the work
    double best_unit = 1e9, best_floor = 1e9;
    bool ok = true;
    for (int i = 0; i < 21; ++i) {
      double t0 = now_s();
      ok = OnOpenDisplayFirmwareButtonClick() == 1 && ok;
      best_unit = std::min(best_unit, now_s() - t0);
      t0 = now_s();
      ok = floor.load(copy) && ok;
      best_floor = std::min(best_floor, now_s() - t0);
    }
    plat::set_time_scale(1.0);
    bool same = memcmp(floor.image.data(), VHDS18_firmware_bin_image, DC35_IMAGE_SIZE) == 0;
    state.counters["unit_ms"] = best_unit * 1000;
    state.counters["floor_ms"] = best_floor * 1000;
    state.counters["ratio"] = best_unit / best_floor;
    state.counters["identical"] = same;
    state.counters["target_met"] = ok && same && best_unit / best_floor <= 1.2;
  }
}
BENCHMARK(BM_HexLoadOverInProcessLoader)->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor client: connect, one GET, headers skipped, the body written as it
// comes into a temporary file that is synced and renamed over the image, as an
// installed image must survive a power cut: durability is part of the work.
bool floor_get(int port, const std::string &path, const std::string &out, size_t expect) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(s);
    return false;
  }
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (write(s, req.data(), req.size()) != ssize_t(req.size())) {
    close(s);
    return false;
  }
  const std::string part = out + ".part";
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char buf[16384];
  std::string head;
  bool in_body = false;
  size_t body = 0;
  for (;;) {
    ssize_t r = read(s, buf, sizeof buf);
    if (r <= 0) break;
    const char *p = buf;
    size_t n = size_t(r);
    if (!in_body) {
      head.append(buf, n);
      size_t e = head.find("\r\n\r\n");
      if (e == std::string::npos) continue;
      in_body = true;
      p = head.data() + e + 4;
      n = head.size() - e - 4;
    }
    if (n && write(fd, p, n) != ssize_t(n)) break;
    body += n;
  }
  bool ok = fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  close(s);
  return ok && body == expect && rename(part.c_str(), out.c_str()) == 0;
}

void BM_DownloadCpuOverInProcessClient(benchmark::State &state) {
  for (auto _ : state) {
    TempRoot root;
    const std::string www = root.dir + "/www";
    mkdir(www.c_str(), 0755);
    const size_t size = 16u << 20;
    {
      std::string big(size, 0);
      for (size_t i = 0; i < size; ++i) big[i] = char((i * 2654435761u) >> 13);
      update_test::write_file(www + "/big.bin", big);
    }
    update_test::ServerProcess srv({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", www},
                                   "port ");
    if (srv.port() <= 0) return state.SkipWithError("no http.server");
    ota::Url u;
    snprintf(u.host, sizeof u.host, "127.0.0.1");
    u.port = uint16_t(srv.port());
    snprintf(u.path, sizeof u.path, "/big.bin");
    ota::download(u, "/tmp/warm.bin", int64_t(size), nullptr);  // warm the server's page cache
    const long rss0 = rss_kib();
    double best_unit = 1e9, best_floor = 1e9;
    bool ok = true;
    for (int i = 0; i < 5; ++i) {
      double c0 = thread_cpu();
      ok = ok && ota::download(u, "/tmp/big.bin", int64_t(size), nullptr);
      best_unit = std::min(best_unit, thread_cpu() - c0);
      c0 = thread_cpu();
      ok = ok && floor_get(srv.port(), "/big.bin", root.dir + "/floor.bin", size);
      best_floor = std::min(best_floor, thread_cpu() - c0);
    }
    const long rss1 = rss_kib();
    const double mib = double(size) / (1 << 20);
    state.counters["ok"] = ok;
    state.counters["unit_cpu_ms_per_MiB"] = best_unit * 1000 / mib;
    state.counters["floor_cpu_ms_per_MiB"] = best_floor * 1000 / mib;
    state.counters["ratio"] = best_unit / best_floor;
    state.counters["rss_growth_KiB"] = double(rss1 - rss0);
    state.counters["target_met"] = ok && best_unit / best_floor <= 1.1 && rss1 - rss0 < 1024;
  }
}
BENCHMARK(BM_DownloadCpuOverInProcessClient)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
