// The DFU session against a bootloader whose every answer comes from the
// input: a pseudo-terminal stands in for the BLE chip's port, and a responder
// thread answers each request but data writes (a SLIP frame up to its END)
// with the input's next piece up to and including an END byte. Once the input is spent, each
// request gets an empty frame, which ends the session at once.
// Input: a byte choosing the procedure, a byte for the image's length, then
// the answers. Results stay 0, 1 or 2, and no copy leaves its buffer.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "update/dfu/dfu.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

int g_master = -1, g_slave = -1;
// Never destroyed: the responder thread still runs while the process exits.
struct Shared {
  std::mutex mu;
  std::vector<uint8_t> input;
  size_t at = 0;
};
Shared &shared() {
  static Shared *s = new Shared;
  return *s;
}

// The next answer: up to and including the next END, or an empty frame.
std::vector<uint8_t> next_answer() {
  std::lock_guard<std::mutex> lk(shared().mu);
  if (shared().at >= shared().input.size()) return {0xC0};
  size_t end = shared().at;
  while (end < shared().input.size() && shared().input[end] != 0xC0) ++end;
  if (end < shared().input.size()) ++end;
  std::vector<uint8_t> a(shared().input.begin() + long(shared().at), shared().input.begin() + long(end));
  shared().at = end;
  return a;
}

void responder() {
  uint8_t buf[512];
  bool start = true;
  uint8_t op = 0;
  for (;;) {
    ssize_t n = read(g_master, buf, sizeof buf);
    if (n <= 0) continue;
    // Requests arrive whole or in pieces: each END that closes one is
    // answered, but for data writes, which a bootloader with receipts off
    // takes in silence.
    for (ssize_t i = 0; i < n; ++i) {
      if (start) op = buf[i], start = false;
      if (buf[i] != 0xC0) continue;
      start = true;
      if (op == 0x08) continue;
      std::vector<uint8_t> a = next_answer();
      size_t off = 0;
      while (off < a.size()) {
        ssize_t w = write(g_master, a.data() + off, a.size() - off);
        if (w <= 0) break;
        off += size_t(w);
      }
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // FUZZ_DFU_LOG=1 shows the session, to see how far an input gets.
  if (getenv("FUZZ_DFU_LOG")) logger_set_info_level(3);
  else plat::set_console_sink([](std::string_view) {});
  plat::set_time_scale(5000.0);  // a missing answer costs 1 ms, not 5 s
  if (openpty(&g_master, &g_slave, nullptr, nullptr, nullptr) != 0) std::abort();
  termios t{};
  tcgetattr(g_slave, &t);
  cfmakeraw(&t);
  tcsetattr(g_slave, TCSANOW, &t);
  std::thread(responder).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2 || size > 3000) return 0;
  {
    std::lock_guard<std::mutex> lk(shared().mu);
    shared().input.assign(data + 2, data + size);
    shared().at = 0;
  }
  tcflush(g_slave, TCIFLUSH);  // nothing left over from the previous input
  dfu::reset_in_place();  // a renewed session per run would keep millions of old ones
  uart_drv_t port{"ttyFUZZ", g_slave};
  std::vector<uint8_t> image(1 + size_t(data[1]) * 4);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
  const int proc = (data[0] & 0x7F) % 6;
  int r = 0;
  if (data[0] & 0x80) r = dfu_serial_open(&port);  // ping, receipts off, MTU
  if (r == 0) {
    uint32_t max_size = 0, offset = 0, crc = 0;
    switch (proc) {
      case 0: r = dfu_serial_ping(&port, data[1]); break;
      case 1:
        r = dfu_serial_select_obj(&port, 1 + (data[1] & 1), &max_size, &offset, &crc);
        if (r == 0 && max_size == 0) fail("an object of no size selected");
        break;
      case 2: r = dfu_serial_send_init_packet(&port, image.data(), uint32_t(image.size())); break;
      case 3: r = dfu_serial_send_firmware(&port, image.data(), uint32_t(image.size())); break;
      case 4: r = dfu_serial_stream_data_crc(&port, image.data(), uint32_t(image.size()), 0, &crc); break;
      default: r = dfu_serial_execute_obj(&port); break;
    }
  }
  if (r < 0 || r > 2) fail("result outside 0, 1, 2");
  return 0;
}
