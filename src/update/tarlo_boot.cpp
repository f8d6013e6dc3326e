// Peripheral bootloaders over the vehicle-MCU link: the messages, one
// procedure per target driven by the target's row of parameters, and the
// task wrappers the OTA tasks call.
#include <cstdio>
#include <cstring>

#include "core/providers.h"
#include "iot/iotsdk.h"
#include "peripherals/usart_frame.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"
#include "update/ota_reason.h"
#include "update/tarlo_update.h"

namespace {

// Flashes one of four peripherals: run() takes a Target row through version check, jump to the
// bootloader, state query, sector erase, block writes, verification and application start, and
// stops at the first of these that fails. Steps that wait for a state go through exchange(), which
// repeats a frame until the reply holds the expected value. The exported step functions call the
// same code singly, so their caller has to keep that order. The task wrappers load the image
// first, because send_image() reads global arrays, then allow three runs and afterwards put back
// the mode, polling or key line they changed.
constexpr uint16_t kMsgBootVersion = 0x0003;
constexpr uint16_t kMsgBoot = 0x0007;
constexpr uint16_t kMsgDisplayMode = 0xFF12;
constexpr int kReplySize = 256;
constexpr int kMaxBlockBytes = 2048;

// Sector and block ranges include both ends, so a count is last minus first plus one. Some steps
// pick special cases by the address of the row (&t == &kGd32), so pass the constants below by
// reference; a copy would lose those cases.
struct Target {
  const char *name;
  uint8_t dst, src;
  int boot_attempts, boot_wait_s;
  int state_attempts;
  int sector_first, sector_last;
  int erase_attempts, erase_wait_s;
  uint32_t block_first, block_last, block_step;  // in the target's address unit
  bool words;                                     // C20: 16-bit words, sent low byte first
  // Counted in bytes for C20 too, whose block_step counts words: 0x400 words are the 2048 bytes of
  // one block.
  int block_bytes;
  int write_attempts, write_wait_s;
  bool app_acknowledged;  // the motor controllers confirm the start of the application
  const char *send_msg;   // "send_..._firmware \r"
  const char *state_err;
  const char *crc_msg;
  const char *app_msg;
  const char *ok_msg;
  const uint8_t *(*image)();
};

const uint8_t *dc35_image() { return VHDS18_firmware_bin_image; }
// The cast only fits the table's type. For a row with words set, send_image() reads the word array
// itself and splits each word by shifts.
const uint8_t *c20_image() { return reinterpret_cast<const uint8_t *>(controller_firmware_bin_image); }
const uint8_t *cw40_image() { return CW40_firmware_bin_image; }
const uint8_t *gd32_image() { return Qubo_GD32_firmware_bin_image; }

// Block count: (0x0803F800 - 0x08004000) / 0x800 + 1 = 120, the same as the number of sectors from
// 0 to 119.
const Target kDisplay{"DC35", NODE_DISPLAY, NODE_FLASHER, 5, 2, 10, 0, 119, 5, 2, 0x08004000u, 0x0803F800u,
                      0x800, false, 2048, 5, 5, false, "send_display_firmware", "check_correct_bootloader_state err\r",
                      "check_display_crc_cmd", "switch_display_to_app \r", "OTA Display OK \r", dc35_image};
// Addresses step by 0x400 words: (0x3F5C00 - 0x3E8000) / 0x400 + 1 = 56 blocks.
const Target kC20{"C20", NODE_MOTOR, NODE_FLASHER, 5, 2, 10, 1, 7, 3, 2, 0x3E8000u, 0x3F5C00u, 0x400, true,
                  2048, 3, 2, true, "send_controller_firmware", "check_correct_bootloader_state err\r",
                  "check_crc_cmd", "switch_to_app \r", "OTA MC OK \r", c20_image};
// Gives 110 blocks. This row has the same dst as kC20, so the address does not tell the two motor
// controllers apart; the caller's choice of row does.
const Target kCW40{"CW40", NODE_MOTOR, NODE_FLASHER, 5, 2, 5, 1, 7, 5, 2, 0x08005000u, 0x0803B800u, 0x800, false,
                   2048, 3, 5, true, "send_CW40_firmware", "check_correct_bootloader_state err\r", "check_crc_cmd",
                   "switch_to_app \r", "OTA CW40 OK \r", cw40_image};
// Gives 112 blocks of 1024 bytes, matching sectors 0 to 111.
const Target kGd32{"GD32", NODE_GD32, NODE_IOT, 5, 1, 10, 0, 111, 3, 2, 0x08004000u, 0x0801FC00u, 0x400, false,
                   1024, 3, 2, false, "send_controller_firmware", "check_bootloader_state err\r", "check_crc_cmd",
                   "switch_to_app \r", "OTA GD32 OK \r", gd32_image};

int build(uint8_t *out, int size, const Target &t, uint16_t id, const uint8_t *payload, int n) {
  return serial::build_frame(out, size, t.dst, t.src, id, payload, n);
}

// Every message the procedures send, from one place (docs/wire-formats.md).
int message(uint8_t *out, int size, const Target &t, boot::Msg m, uint32_t arg, const uint8_t *block, int n) {
  uint8_t p[7 + kMaxBlockBytes];
  switch (m) {
    case boot::Msg::kVersion: return build(out, size, t, kMsgBootVersion, nullptr, 0);
    case boot::Msg::kState: return build(out, size, t, kMsgBoot, nullptr, 0);
    case boot::Msg::kEnter: p[0] = 0x20; break;
    case boot::Msg::kErase: p[0] = 0x01; break;
    case boot::Msg::kVerify: p[0] = 0x10; break;
    case boot::Msg::kStartApp: p[0] = 0x40; break;
    case boot::Msg::kDisplayMode:
      p[0] = uint8_t(arg ? 1 : 0);
      p[1] = 0x00;
      return serial::build_frame(out, size, NODE_DISPLAY, NODE_FLASHER, kMsgDisplayMode, p, 2);
    case boot::Msg::kWrite:
      if (!block || n < 0 || n > kMaxBlockBytes) return 0;
      p[0] = 0x08;
      for (int k = 0; k < 4; ++k) p[1 + k] = uint8_t(arg >> (8 * k));
      p[5] = uint8_t(n & 0xFF);
      p[6] = uint8_t(n >> 8);
      memcpy(p + 7, block, size_t(n));
      return build(out, size, t, kMsgBoot, p, 7 + n);
  }
  p[1] = m == boot::Msg::kErase ? uint8_t(arg) : 0x00;
  return build(out, size, t, kMsgBoot, p, 2);
}

// The value is sent low byte first: payload bytes 02 00 read as 2. The 0xFFFF for a short reply
// matches none of the states 0, 1 and 2 that exchange() is asked to wait for.
uint16_t reply_u16(const uint8_t *reply, int n) {
  // A reply shorter than a 2-byte state reads as no state at all.
  return n >= FRAME_OVERHEAD + 2 ? uint16_t(reply[FRAME_HEADER] | reply[FRAME_HEADER + 1] << 8) : 0xFFFF;
}

// Selects the request call in exchange(): kSeconds hands wait_s to request_lock_com, while
// kHundredMs uses request_lock_ms_data and ignores wait_s.
enum class Wait { kSeconds, kHundredMs };

// Sends one frame up to `attempts` times until the reply's value equals
// `expected`. value_of reads the reply; print formats it.
template <typename ValueOf>
bool exchange(const uint8_t *frame, int len, int attempts, Wait how, int wait_s, const char *silent_msg,
              ValueOf value_of, const char *print, unsigned expected) {
  uint8_t reply[kReplySize];
  for (int i = 0; i < attempts; ++i) {
    // Cleared for each attempt, so bytes of an earlier answer cannot be read as part of this one.
    memset(reply, 0, sizeof reply);
    const int64_t start = plat::mono_ms();
    int n = how == Wait::kHundredMs ? request_lock_ms_data(frame, len, 0, reply)
                                    : request_lock_com(frame, len, wait_s, reply);
    // No answer uses up an attempt and goes straight to the next one, without the 100 ms spacing
    // below.
    if (n <= 0) {
      if (silent_msg) plat::console_printf("%s", silent_msg);
      continue;
    }
    unsigned v = value_of(reply, n);
    if (print) plat::console_printf(print, v);
    if (v == expected) return true;
    // A busy answer comes at once: the state queries still try 100 ms apart.
    if (how == Wait::kHundredMs) {
      // An answer with the wrong state after 30 ms leaves 70 ms to sleep; one that took 100 ms or
      // longer leaves nothing.
      int64_t left = 100 - (plat::mono_ms() - start);
      if (left > 0) plat::sleep_ms(left);
    }
  }
  return false;
}

unsigned state_of(const uint8_t *reply, int n) { return reply_u16(reply, n); }

bool boot_version(const Target &t) {
  uint8_t f[16];
  int n = message(f, sizeof f, t, boot::Msg::kVersion, 0, nullptr, 0);
  // The whole four bytes are printed; the first one is the version.
  uint8_t reply[kReplySize];
  for (int i = 0; i < t.boot_attempts; ++i) {
    memset(reply, 0, sizeof reply);
    int r = request_lock_com(f, n, t.boot_wait_s, reply);
    if (r <= 0) {
      plat::console_printf("not response \r");
      continue;
    }
    if (r < FRAME_OVERHEAD + 1) continue;
    uint32_t v = 0;
    for (int k = 0; k < 4 && FRAME_HEADER + k < r - 3; ++k) v |= uint32_t(reply[FRAME_HEADER + k]) << (8 * k);
    plat::console_printf("bootloader_version =%x \r\n", unsigned(v));
    if (reply[FRAME_HEADER] == 2) return true;
  }
  return false;
}

bool simple_state(const Target &t, boot::Msg m, uint32_t arg, int attempts, Wait how, int wait_s,
                  const char *silent, const char *print, unsigned expected) {
  uint8_t f[16];
  int n = message(f, sizeof f, t, m, arg, nullptr, 0);
  return exchange(f, n, attempts, how, wait_s, silent, state_of, print, expected);
}

void send_only(const Target &t, boot::Msg m) {
  uint8_t f[16];
  int n = message(f, sizeof f, t, m, 0, nullptr, 0);
  dev_send_to_GD32(reinterpret_cast<const char *>(f), n);
}

bool enter_bootloader(const Target &t) {
  send_only(t, boot::Msg::kEnter);
  plat::sleep_ms(100);
  return true;
}

bool bootloader_state(const Target &t) {
  return simple_state(t, boot::Msg::kState, 0, t.state_attempts, Wait::kHundredMs, 0,
                      &t == &kGd32 ? nullptr : "not response \r", "bootloader_state =%d \r\n", 0);
}

bool erase(const Target &t) {
  for (int s = t.sector_first; s <= t.sector_last; ++s) {
    if (&t == &kGd32) plat::console_printf("erase_gd32_sector %d  \r\n", s);
    if (!simple_state(t, boot::Msg::kErase, uint32_t(s), t.erase_attempts, Wait::kSeconds, t.erase_wait_s,
                      "not response  \r", "bootloader_state =%d \r\n", 2))
      return false;
  }
  return true;
}

bool send_image(const Target &t) {
  const uint8_t *image = t.image();
  const int blocks = int((t.block_last - t.block_first) / t.block_step) + 1;
  static uint8_t frame[kMaxBlockBytes + 17];
  uint8_t data[kMaxBlockBytes];
  bool last_ok = false;
  int sent = 0, skipped = 0, shown = 0;
  const int64_t start = plat::mono_ms();
  for (int b = 0; b < blocks; ++b) {
    if (&t == &kGd32) plat::console_printf("block_word %d \r\n", b);
    const uint32_t addr = t.block_first + uint32_t(b) * t.block_step;
    if (t.words) {
      const uint16_t *w = controller_firmware_bin_image + size_t(b) * (t.block_bytes / 2);
      for (int i = 0; i < t.block_bytes / 2; ++i) {
        data[2 * i] = uint8_t(w[i] & 0xFF);
        data[2 * i + 1] = uint8_t(w[i] >> 8);
      }
    } else {
      memcpy(data, image + size_t(b) * size_t(t.block_bytes), size_t(t.block_bytes));
    }
    bool blank = true;
    for (int i = 0; i < t.block_bytes && blank; ++i) blank = data[i] == 0xFF;
    if (blank) {
      ++skipped;
      last_ok = false;
    } else {
      int n = message(frame, sizeof frame, t, boot::Msg::kWrite, addr, data, t.block_bytes);
      if (!exchange(frame, n, t.write_attempts, Wait::kSeconds, t.write_wait_s, "not response  \r", state_of,
                    &t == &kGd32 ? "firmware_state =%d \r\n" : "bootloader_state =%d \r\n", 2))
        return false;
      ++sent;
      last_ok = true;
    }
    if (&t != &kGd32) plat::console_printf("ready send next frame \r");
    for (int tenth = (b + 1) * 10 / blocks; shown < tenth;)
      plat::console_printf("%s blocks %d%% (sent %d, skipped %d)\r\n", t.name, ++shown * 10, sent, skipped);
  }
  plat::console_printf("%s blocks time %lld ms\r\n", t.name, (long long)(plat::mono_ms() - start));
  return last_ok;
}

bool verify(const Target &t) {
  return simple_state(t, boot::Msg::kVerify, 0, 3, Wait::kSeconds, 2, nullptr, "bootloader_state =%d \r\n", 2);
}

bool start_app(const Target &t) {
  if (!t.app_acknowledged) {
    send_only(t, boot::Msg::kStartApp);
    return true;
  }
  return simple_state(t, boot::Msg::kStartApp, 0, 5, Wait::kSeconds, 1, "response error \r",
                      "ApplicationState =%d \r\n", 1);
}

bool display_mode(int slave) {
  uint8_t f[16];
  int n = message(f, sizeof f, kDisplay, boot::Msg::kDisplayMode, uint32_t(slave), nullptr, 0);
  uint8_t reply[kReplySize];
  for (int i = 0; i < 3; ++i) {
    memset(reply, 0, sizeof reply);
    int r = request_lock_com(f, n, 1, reply);
    if (r <= 0) continue;
    unsigned v = reply_u16(reply, r);
    plat::console_printf("display_state =%d \r\n", v);
    if (slave ? v != 0 : v == 0) return true;
  }
  return false;
}

int run(const Target &t) {
  const bool display = &t == &kDisplay, motor = t.dst == NODE_MOTOR;
  plat::console_printf("check_boot_version \r");
  if (!boot_version(t)) {
    plat::console_printf("check_boot_version err\r");
    ota::set_reason("%s: its bootloader did not answer the version query (is this the vehicle's model?)", t.name);
    return 0;
  }
  if (motor && !display_mode(1)) plat::console_printf("display enter slave mode err\r");
  if (display) plat::console_printf("switch_display_to_bootloader \r");
  enter_bootloader(t);
  if (!bootloader_state(t)) {
    plat::console_printf("%s", t.state_err);
    ota::set_reason("%s: did not enter its bootloader", t.name);
    return 0;
  }
  plat::console_printf("erase_controller_sectors \r");
  if (!erase(t)) {
    plat::console_printf("erase_controller_sectors err\r");
    ota::set_reason("%s: erase refused", t.name);
    return 0;
  }
  plat::console_printf("%s \r", t.send_msg);
  if (!send_image(t)) {
    plat::console_printf("%s err\r", t.send_msg);
    ota::set_reason("%s: a block of the image was not accepted", t.name);
    return 0;
  }
  plat::console_printf("%s \r", t.crc_msg);
  if (!verify(t)) {
    plat::console_printf("%s err\r", t.crc_msg);
    ota::set_reason("%s: checksum of the flashed image refused", t.name);
    return 0;
  }
  plat::console_printf("%s", t.app_msg);
  if (!start_app(t)) {
    plat::console_printf("switch_to_app err\r");
    ota::set_reason("%s: did not start the new application", t.name);
    return 0;
  }
  plat::console_printf("%s", t.ok_msg);
  return 1;
}

// Up to three runs, a second apart after each failure.
int run_three(int (*procedure)(void)) {
  int r = 0;
  for (int i = 0; i < 3; ++i) {
    r = procedure();
    if (r == 1) break;
    plat::sleep_ms(1000);
  }
  return r;
}

}  // namespace

int boot::build_message(const char *target, Msg m, uint32_t arg, const uint8_t *block, int n, uint8_t *out, int size) {
  for (const Target *t : {&kDisplay, &kC20, &kCW40, &kGd32})
    if (target && strcmp(target, t->name) == 0) return message(out, size, *t, m, arg, block, n);
  return 0;
}

IOT_API int enable_display_slave_mode(void) { return display_mode(1) ? 1 : 0; }
IOT_API int enable_display_master_mode(void) { return display_mode(0) ? 1 : 0; }

// Generates the seven single steps for one row, each turning bool into 1 or 0. None checks that an
// earlier step ran.
#define IOT_STEPS(T, ver, boot, state, er, snd, crc, app)                  \
  IOT_API int ver(void) { return boot_version(T) ? 1 : 0; }                \
  IOT_API int boot(void) { return enter_bootloader(T) ? 1 : 0; }           \
  IOT_API int state(void) { return bootloader_state(T) ? 1 : 0; }          \
  IOT_API int er(void) { return erase(T) ? 1 : 0; }                        \
  IOT_API int snd(void) { return send_image(T) ? 1 : 0; }                  \
  IOT_API int crc(void) { return verify(T) ? 1 : 0; }                      \
  IOT_API int app(void) { return start_app(T) ? 1 : 0; }
IOT_STEPS(kDisplay, check_display_boot_version, switch_display_to_bootloader, check_display_bootloader_state,
          erase_display_sectors, send_display_firmware, check_display_crc_cmd, switch_display_to_app)
IOT_STEPS(kC20, check_motor_boot_version, switch_motor_to_bootloader, check_motor_bootloader_state,
          erase_controller_sectors, send_controller_firmware, check_motor_crc_cmd, switch_motor_to_app)
IOT_STEPS(kCW40, check_CW40_boot_version, switch_CW40_to_bootloader, check_CW40_bootloader_state,
          erase_CW40_sectors, send_CW40_firmware, check_CW40_crc_cmd, switch_CW40_to_app)
#undef IOT_STEPS
IOT_API int check_gd_boot_version(void) { return boot_version(kGd32) ? 1 : 0; }
// The GD32 steps are written out because jump and application start have no export for this
// target; only UpdateGd32Firmware() performs them.
IOT_API int check_bootloader_state(void) { return bootloader_state(kGd32) ? 1 : 0; }
IOT_API int erase_gd32_sectors(void) { return erase(kGd32) ? 1 : 0; }
IOT_API int send_gd32_firmware(void) { return send_image(kGd32) ? 1 : 0; }
IOT_API int check_gd32_firmware_crc_cmd(void) { return verify(kGd32) ? 1 : 0; }

// These take no argument so that run_three() can call them by pointer. They load no image: the
// matching OnOpen function must have succeeded before.
IOT_API int UpdateDisplayFirmware(void) { return run(kDisplay); }
IOT_API int Update_TL_Motor_Firmware(void) { return run(kC20); }
IOT_API int Update_DM_CW40_Firmware(void) { return run(kCW40); }
IOT_API int UpdateGd32Firmware(void) { return run(kGd32); }

// An image that did not load completely is never flashed: the wrappers answer
// 0 before any frame is sent or the key line moves.
IOT_API int handle_ota_diaplay_task(void) {
  set_ota_mode(1);
  int r = OnOpenDisplayFirmwareButtonClick() ? run_three(UpdateDisplayFirmware) : 0;
  // Reached after a refused image too, so the mode is cleared on every path.
  set_ota_mode(0);
  return r;
}

IOT_API int handle_ota_motor_task(int type) {
  set_ota_mode(1);
  const bool cw40 = type == 1;
  if (!(cw40 ? OnOpenCW40FirmwareButtonClick() : OnOpenControllerFirmwareButtonClick())) {
    plat::console_printf("## prase_hex_firmware failed \r");
    ota::set_reason("the HEX image did not load for the %s controller", cw40 ? "CW40" : "C20");
    set_ota_mode(0);
    return 0;
  }
  plat::console_printf("## prase_hex_firmware_OK \r");
  // Holding the key line keeps the motor controllers powered, but its press
  // toggles the vehicle: the state it had is put back afterwards.
  const int power_before = providers::vehicle().power();
  providers::vehicle_link().set_key_line(0);
  int r = run_three(cw40 ? Update_DM_CW40_Firmware : Update_TL_Motor_Firmware);
  enable_display_master_mode();
  set_ota_mode(0);
  providers::vehicle_link().set_key_line(1);
  if (power_before >= 0 && providers::vehicle_link().set_power(power_before) != 1)
    plat::console_printf("## bike power not restored to %d \r", power_before);
  return r;
}

IOT_API int handle_ota_gd_task(void) {
  providers::vehicle_link().pause_polls();
  int r = OnOpenGd32FirmwareButtonClick() ? run_three(UpdateGd32Firmware) : 0;
  providers::vehicle_link().resume_polls();
  return r;
}
