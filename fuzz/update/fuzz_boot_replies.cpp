// The peripheral bootloader procedures against a bootloader whose every answer
// comes from the input: a pseudo-terminal stands in for the vehicle link, a
// responder thread reads each request frame the unit writes and hands the
// input's next piece back through the link's own router, as the receive side
// would. Input: a byte choosing the procedure, then pieces of [control, length,
// bytes]: control bit 0 sends the bytes raw, otherwise they are the payload of
// a well-formed answer (nodes swapped, the request's message id); bit 1 keeps
// silent. Once the input is spent every request gets an empty answer, which
// no step takes, so each procedure ends after its attempts.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "iot/iotsdk.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "peripherals/usart_port.h"
#include "platform/platform.h"
#include "update/tarlo_update.h"
#include "../fuzz_sandbox.h"

namespace {
[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

int g_master = -1;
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

// The answer to one request, from the input.
std::vector<uint8_t> answer_to(const std::vector<uint8_t> &req, bool &silent) {
  std::lock_guard<std::mutex> lk(shared().mu);
  silent = false;
  const uint16_t id = uint16_t(req[3] | req[4] << 8);
  std::vector<uint8_t> payload;
  bool raw = false;
  if (shared().at + 2 <= shared().input.size()) {
    const uint8_t ctl = shared().input[shared().at];
    size_t n = shared().input[shared().at + 1];
    shared().at += 2;
    if (n > shared().input.size() - shared().at) n = shared().input.size() - shared().at;
    payload.assign(shared().input.begin() + long(shared().at), shared().input.begin() + long(shared().at + n));
    shared().at += n;
    raw = ctl & 1;
    silent = ctl & 2;
  } else {
    shared().at = shared().input.size();
  }
  if (raw) return payload;
  std::vector<uint8_t> f(payload.size() + FRAME_OVERHEAD);
  int n = serial::build_frame(f.data(), int(f.size()), req[2], req[1], id, payload.data(), int(payload.size()));
  f.resize(size_t(n > 0 ? n : 0));
  return f;
}

void responder() {
  std::vector<uint8_t> cur;
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = read(g_master, buf, sizeof buf);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      if (cur.empty() && buf[i] != FRAME_START) continue;
      cur.push_back(buf[i]);
      if (cur.size() >= 7 && cur.size() == size_t(cur[5] | cur[6] << 8) + FRAME_OVERHEAD) {
        bool silent = false;
        std::vector<uint8_t> a = answer_to(cur, silent);
        if (!silent && !a.empty()) dev_GD32_recv_handler(reinterpret_cast<const char *>(a.data()), int(a.size()));
        cur.clear();
      }
    }
  }
}

int no_send(const char *, int len) { return len; }  // a message with no answer (enter, start)

// Images with a few blocks of data and their check value at the end, as the
// loaders leave them: the blank blocks between are skipped.
void fill_images() {
  memset(VHDS18_firmware_bin_image, 0xFF, DC35_IMAGE_SIZE);
  memset(CW40_firmware_bin_image, 0xFF, CW40_IMAGE_SIZE);
  memset(Qubo_GD32_firmware_bin_image, 0xFF, GD32_IMAGE_SIZE);
  for (size_t i = 0; i < C20_IMAGE_WORDS; ++i) controller_firmware_bin_image[i] = 0xFFFF;
  for (size_t i = 0; i < 3000; ++i) {
    VHDS18_firmware_bin_image[i] = CW40_firmware_bin_image[i] = Qubo_GD32_firmware_bin_image[i] = uint8_t(i * 7);
    controller_firmware_bin_image[i] = uint16_t(i * 13);
  }
  for (int i = 1; i <= 4; ++i)
    VHDS18_firmware_bin_image[DC35_IMAGE_SIZE - i] = CW40_firmware_bin_image[CW40_USED_SIZE - i] =
        Qubo_GD32_firmware_bin_image[GD32_IMAGE_SIZE - i] = uint8_t(0x5A + i);
  controller_firmware_bin_image[C20_USED_WORDS - 1] = controller_firmware_bin_image[C20_USED_WORDS - 2] = 0x1234;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &root = fuzzsupport::make_sandbox("iot-fuzz-boot");
  // FUZZ_BOOT_LOG=1 shows the procedure, to see how far an input gets.
  if (!getenv("FUZZ_BOOT_LOG")) plat::set_console_sink([](std::string_view) {});
  plat::set_time_scale(5000.0);  // a silent "2 s" or "5 s" costs 1 ms
  static dev_opencpu_t table{};
  table.write_data_to_GD = no_send;
  dev_opencpu_register(&table);
  mkdir((root + "/dev").c_str(), 0755);
  g_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) std::abort();
  char name[128];
  if (ptsname_r(g_master, name, sizeof name) != 0) std::abort();
  int slave = open(name, O_RDWR | O_NOCTTY);  // held open: the line stays up between inputs
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  tcsetattr(slave, TCSANOW, &tio);
  if (symlink(name, (root + "/dev/ttyHSL1").c_str()) != 0 || !serial::vehicle_port().open_port()) std::abort();
  fill_images();
  std::thread(responder).detach();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  {
    std::lock_guard<std::mutex> lk(shared().mu);
    shared().input.assign(data + 1, data + size);
    shared().at = 0;
  }
  int (*const steps[])(void) = {
      check_display_boot_version, check_display_bootloader_state, erase_display_sectors, send_display_firmware,
      check_display_crc_cmd,      check_motor_boot_version,       check_motor_bootloader_state,
      send_controller_firmware,   check_motor_crc_cmd,            switch_motor_to_app,
      check_CW40_boot_version,    send_CW40_firmware,             switch_CW40_to_app,
      check_gd_boot_version,      check_bootloader_state,         send_gd32_firmware,
      check_gd32_firmware_crc_cmd, enable_display_slave_mode,     enable_display_master_mode,
      UpdateGd32Firmware};
  const int r = steps[data[0] % std::size(steps)]();
  if (r != 0 && r != 1) fail("a step answered neither 0 nor 1");
  return 0;
}
