// The small state files outside the settings file (authentication data, the
// library record, the USB mode, the calibration flag, the tag files, the
// identity list) and the IMEI kept in memory.
//
// Every file is replaced whole through the platform's atomic write, so a power
// loss never leaves a half-written record for the launcher or the next start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "cellular/lte_handle.h"
#include "iot/iot_svr.h"
#include "platform/platform.h"

// The BLE link's MAC query: 1 with the BLE MCU's address, else 0.
extern "C" int get_bt_mac_info(uint8 mac[6]);

namespace config {
namespace {

constexpr const char *kAuthPath = "/iot/conf/auth.bin";
constexpr const char *kUsbModePath = "/etc/mode.cfg";
constexpr const char *kFtmPath = "/media/ram/iotdebug.ini";
constexpr const char *kSnListPath = "/iot/conf/sn_list.txt";
constexpr const char *kLibMain = "/iot/lib/libIotSvr.so";
constexpr const char *kLibAlt = "/iot/lib/libIotSvrEx.so";

struct Identity {
  std::atomic<int64_t> imei{0};
  std::mutex mu;
  char modem_info[kModemInfoSize] = {};
};

core::Instance<Identity> &ident_instance() {
  static auto *i = new core::Instance<Identity>;  // never destroyed, as every module's state
  return *i;
}
Identity &ident() { return ident_instance().get(); }

// Up to max bytes from the start of a file; -1 when it cannot be opened.
int read_head(const char *service_path, void *buf, int max) {
  int fd = ::open(plat::path(service_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, static_cast<char *>(buf) + got, size_t(max - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += int(n);
  }
  ::close(fd);
  return got;
}

// The decimal number at the start of a small file; 0 when missing or empty.
int read_number(const char *service_path, int max) {
  char buf[33] = {};
  if (max > 32) max = 32;
  int n = read_head(service_path, buf, max);
  if (n <= 0) return 0;
  return to_int(std::string_view(buf, strnlen(buf, size_t(n))));
}

int write_small(const char *service_path, std::string_view text, unsigned mode) {
  return plat::atomic_write_file(service_path, text, mode) ? 1 : 0;
}

int set_tag(const char *service_path, const void *p) { return write_small(service_path, p ? "1" : "0", 0644); }

bool is_library_path(std::string_view p) { return p == kLibMain || p == kLibAlt; }

// The library record: only the two library files are accepted, anything else
// reads as no record, as a short one does.
int read_libiot(const char *service_path, char *out) {
  if (!out || !service_path) return 0;
  char buf[64];
  int n = read_head(service_path, buf, sizeof buf);
  if (n < 6) return 0;
  size_t len = 0;
  while (len < size_t(n) && len < 63 && buf[len] != '\n' && buf[len] != '\r' && buf[len] != '\0') ++len;
  std::string_view text(buf, len);
  if (!is_library_path(text)) return 0;
  memcpy(out, text.data(), len);
  out[len] = 0;
  return 1;
}

void narrow_mode(const char *service_path) {
  std::string real = plat::path(service_path);
  struct stat sb;
  if (::stat(real.c_str(), &sb) == 0 && (sb.st_mode & 0777) != 0600) ::chmod(real.c_str(), 0600);
}

// A text of more than 5 characters within its buffer, else empty.
std::string_view field(const char *buf, size_t size, size_t max) {
  size_t n = strnlen(buf, size);
  return (n > 5 && n <= max) ? std::string_view(buf, n) : std::string_view();
}

}  // namespace

void modem_info_copy(char *out) {
  if (!out) return;
  Identity &id = ident();
  std::lock_guard<std::mutex> g(id.mu);
  memcpy(out, id.modem_info, kModemInfoSize);
}

void files_reset_for_tests() { ident_instance().renew(); }

}  // namespace config

using namespace config;

extern "C" {

const char *const libiot_ini_path = "/iot/conf/libiot.ini";  // exported by its declaration

// ---- authentication data ----

IOT_API int save_auth_data(const void *data, int len) {
  if (!data || len < 0) return 0;
  if (!plat::atomic_write_file(kAuthPath, std::string_view(static_cast<const char *>(data), size_t(len)), 0600))
    return 0;
  return len;
}

IOT_API int load_auth_data(void *buf, int len) {
  if (!buf || len <= 0) return 0;
  int n = read_head(kAuthPath, buf, len);
  return n < 0 ? 0 : n;
}

IOT_API int load_auth_data_from_file(void) {
  unsigned char buf[128];
  int n = load_auth_data(buf, sizeof buf);
  explicit_bzero(buf, sizeof buf);
  if (n > 0) {
    narrow_mode(kAuthPath);
    mlog(MLOG_TRACE, "%d/%s  restore auth from file\r\n", __LINE__, __func__);
  }
  return n;
}

// ---- library record ----

IOT_API int set_so_libiot(const char *path) {
  if (!path || !is_library_path(path)) {
    mlog(MLOG_ERROR, "%d/%s not a library file, record kept.\n", __LINE__, __func__);
    return 0;
  }
  if (!write_small(libiot_ini_path, path, 0644)) {
    plat::console_write(" fp == NULL \r");
    return 0;
  }
  return 1;
}

IOT_API int get_so_libiot(char *out) { return read_libiot("/iot/conf/libiot.ini", out); }
IOT_API int get_so_filename(char *out) { return read_libiot(libiot_ini_path, out); }

// ---- USB mode, calibration flag, tag files ----

IOT_API int set_usb_debugauth(int flag) { return write_small(kUsbModePath, flag == 1 ? "9" : "12", 0644); }
IOT_API int get_usb_debug(void) { return read_number(kUsbModePath, 32); }
IOT_API int get_lte_ftm_mode(void) { return read_number(kFtmPath, 16); }
IOT_API int get_modem_ftm_mode(void) { return read_number(kFtmPath, 16); }

IOT_API int set_foc_status(const void *p) { return set_tag("/iot/conf/foc.tag", p); }
IOT_API int set_led_status(const void *p) { return set_tag("/iot/conf/led.tag", p); }
IOT_API int set_bottom_led_status(const void *p) { return set_tag("/iot/conf/btnled.tag", p); }
IOT_API int get_foc_status(void) { return read_number("/iot/conf/foc.tag", 8); }
IOT_API int get_led_status(void) { return read_number("/iot/conf/led.tag", 8); }
IOT_API int get_bottom_led_status(void) { return read_number("/iot/conf/btnled.tag", 8); }

// ---- identity ----

IOT_API int load_imei(void) {
  for (int i = 0; i < 3; ++i) {
    char imei[20] = {};
    get_imei(imei);
    imei[sizeof imei - 1] = 0;
    if (strlen(imei) > 5) {
      char cmd[32];
      snprintf(cmd, sizeof cmd, "set_imei_%s", imei);
      execute_command(cmd);
      return 1;
    }
  }
  return 0;
}

IOT_API int set_imei(const char *digits) {
  if (!digits) return 0;
  long long v = strtoll(digits, nullptr, 10);
  ident().imei = v;
  plat::console_printf("imei --------- [%.32s] ------[%lld]-\r\n", digits, v);
  return 1;
}

IOT_API int64 getimei(void) { return ident().imei.load(); }

IOT_API int load_sn_info(void) {
  char iccid[32] = {};
  char sn[64] = {};
  char imei[20] = {};
  uint8 mac[6] = {};
  get_iccid(iccid);
  get_sn(sn);
  get_imei(imei);
  bool has_mac = get_bt_mac_info(mac) == 1;

  std::string text;
  text.append(field(iccid, sizeof iccid - 1, 31)).append(";");
  std::string_view serial = field(sn, sizeof sn - 1, 32);
  if (!serial.empty()) {
    Identity &id = ident();
    std::lock_guard<std::mutex> g(id.mu);
    memset(id.modem_info, 0, sizeof id.modem_info);
    memcpy(id.modem_info, serial.data(), serial.size());
  }
  text.append(serial).append(";");
  text.append(field(imei, sizeof imei - 1, 19)).append(";");
  if (has_mac) {
    char m[18];
    snprintf(m, sizeof m, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    text.append(m);
  }
  text.append(";");
  return write_small(kSnListPath, text, 0644);
}

}  // extern "C"
