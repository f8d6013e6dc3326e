// OTA requests from the cloud: target dispatch, the per-target download
// tasks, the response and the OTA mode flag.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "core/event_sink.h"
#include "core/providers.h"
#include "core/kest_common.h"
#include "iot/iotsdk.h"
#include "peripherals/usart_lock_handle.h"
#include "platform/platform.h"
#include "core/iot_log.h"
#include "update/ota_reason.h"
#include "update/tarlo_update.h"

namespace ota {
namespace {

std::atomic<int> g_ota_mode{0};

constexpr int kRequestHeader = 11;  // version, message id, target, body length
constexpr int kUrlMax = 255;
constexpr int kBodyMax = 1024;  // what a cloud frame carries

struct TaskSpec {
  const char *name;
  int attempts;
  int target;
};

// The download part shared by the peripheral targets: returns the result to answer.
struct Request {
  // Borrowed from the caller, so the request buffer must outlive this struct.
  const uint8_t *bytes;
  int length;
  uint16_t body_len;
  char url[kUrlMax + 1];
  bool url_fits;
};

// Logs the request, copies its body and reverses it into the URL. False: empty
// body, no response.
bool read_request(const uint8_t *request, int length, Request &r) {
  r = Request{};
  r.bytes = request;
  r.length = length;
  if (!request || length < kRequestHeader) return false;
  uint32_t version = uint32_t(request[0]) | uint32_t(request[1]) << 8 | uint32_t(request[2]) << 16 |
                     uint32_t(request[3]) << 24;
  plat::console_printf("IoTVersion =%x \r\n", unsigned(version));
  plat::console_printf("TargetAddress =%d \r\n", request[8]);
  plat::console_printf("dataValidLength =%d \r\n", request[9] | request[10] << 8);
  // The body: its 16-bit length (little-endian) at 9, the bytes from 11. A
  // length past the bytes present, or past the cloud's body buffer, is no body.
  const uint8_t *body = request + kRequestHeader;
  int n = request[9] | request[10] << 8;
  if (n > length - kRequestHeader || n > kBodyMax) {
    plat::console_printf(" ## body_len %d refused \r\n", n);
    n = 0;
  }
  r.body_len = uint16_t(n);
  if (r.body_len == 0) {
    plat::console_write(" ## body_len = 0 \r");
    return false;
  }
  // A URL over its buffer is refused, never cut.
  r.url_fits = r.body_len <= kUrlMax;
  if (r.url_fits) {
    memcpy(r.url, body, r.body_len);
    ReverseTab(reinterpret_cast<uint8 *>(r.url), r.body_len);
    r.url[r.body_len] = 0;
  } else {
    plat::console_printf("url of %d characters refused \r\n", int(r.body_len));
  }
  plat::console_printf("url_Info = %s \r\n", r.url);
  return true;
}

// Tries the download up to `attempts` times. True when one succeeded.
bool fetch(const Request &r, int attempts, const char *save_path, int64_t limit) {
  for (int i = 0; i < attempts; ++i) {
    char imei[32] = {};
    if (providers::identity().imei(imei) <= 0 || strnlen(imei, sizeof imei) <= 9) {
      set_reason("the IMEI cannot be read");
      continue;
    }
    Url u;
    if (!r.url_fits || !parse_url(r.url, u)) {
      set_reason(r.url_fits ? "URL not understood (http://HOST:PORT/PATH)" : "URL longer than %d characters", kUrlMax);
      continue;
    }
    plat::console_printf("port: %d\r\n", u.port);
    plat::console_printf("hostip: %s\r\n", u.host);
    plat::console_printf("querybuf: %s\r\n", u.path);
    uint8_t digest[16];
    (void)digest;
    if (download(u, save_path, limit, nullptr)) return true;
    plat::console_printf("## http_get failed \r");
    plat::sleep_ms(1000);
  }
  return false;
}

}  // namespace


// The 11-byte response, handed to the event sink (the cloud publishes it).
int publish_ota_result(const char *id, const uint8_t *request, int result) {
  return publish_ota_result_then(id, request, result, nullptr);
}

int publish_ota_result_then(const char *id, const uint8_t *request, int result, const std::function<void()> &then) {
  // One line per update in the hour log: what was asked, the result, and why it failed.
  std::string why = take_reason();
  if (result == 1)
    mlog(MLOG_DEBUG, "ota %d: result 1: done\r\n", int(request[8]));
  else
    mlog(MLOG_ERROR, "ota %d: result %d: %s\r\n", int(request[8]), result,
         why.empty() ? "the update step failed (console: ROOT/run/unit-console.log)" : why.c_str());
  uint8_t out[16];
  uint16_t n = 0;
  build_ota_response(request, result, out, &n);
  return events::sink().ota_result_then(id, out, n, then);
}

}  // namespace ota

using namespace ota;

// A serial transfer holds its own share of the flag: the cloud dispatcher
// clearing its share when it ends leaves a running transfer paused around.
IOT_API int get_ota_mode(void) { return g_ota_mode.load() || serial_holds_ota_mode() ? 1 : 0; }
IOT_API int set_ota_mode(int mode) {
  g_ota_mode.store(mode ? 1 : 0);
  return 1;
}

// The caller's out must hold 11 bytes. On a null argument nothing is written and 0 is returned.
IOT_API int build_ota_response(const uint8_t *request, int result, uint8_t *out, uint16_t *out_length) {
  if (!request || !out || !out_length) return 0;
  out[0] = 1;
  out[1] = 3;
  out[2] = 0;
  out[3] = 13;
  // Message id and target are echoed so the answer can be matched to its request. For target 8 and
  // result 1 the last three bytes are 8, 1, 0.
  memcpy(out + 4, request + 4, 4);
  out[8] = request[8];
  out[9] = uint8_t(result);
  out[10] = 0;
  *out_length = 11;
  return 1;
}

namespace {

int peripheral_task(const char *id, const uint8_t *request, int length, int target) {
  Request r;
  if (!read_request(request, length, r)) return 0;
  int result = 0;
  if (target == OTA_MC) {
    // The controller type byte follows the body; a request without it is refused.
    const int at = kRequestHeader + r.body_len;
    if (at >= length) {
      plat::console_printf("mcu_id missing \r\n");
      set_reason("the request has no mcu_id byte after the URL");
      return publish_ota_result(id, request, 0);
    }
    const int mcu_id = request[at];
    plat::console_printf("mcu_id[0] = %d \r\n", mcu_id);
    const bool cw40 = mcu_id == 1;
    bool got = fetch(r, 3, cw40 ? "/iot/conf/CW40.hex" : "/iot/conf/C20.hex", MC_READ_LIMIT);
    plat::console_printf("## ready_to_upgrade \r");
    if (got) {
      result = uint8_t(handle_ota_motor_task(mcu_id));
      plat::console_printf("ota_motor_end = %d \r\n", result);
    }
  } else if (target == OTA_Display) {
    bool got = fetch(r, 3, "/iot/conf/DC35_CAN.hex", DC35_READ_LIMIT);
    plat::console_printf("## ready_to_upgrade \r");
    if (got) {
      plat::console_printf("## ret \r");
      result = uint8_t(handle_ota_diaplay_task());
      plat::console_printf("ota_display_end = %d \r\n", result);
    }
  } else {
    if (fetch(r, 3, "/iot/conf/GD32.hex", GD32_READ_LIMIT)) {
      plat::console_printf("## ready_to_upgrade \r");
      result = uint8_t(handle_ota_gd_task());
      plat::console_printf("ota_gd_end = %d \r\n", result);
    }
  }
  return publish_ota_result(id, request, result);
}

}  // namespace

IOT_API int handle_MC_ota_task(const char *id, const uint8_t *request, int length) {
  return peripheral_task(id, request, length, OTA_MC);
}
IOT_API int handle_Display_ota_task(const char *id, const uint8_t *request, int length) {
  return peripheral_task(id, request, length, OTA_Display);
}
IOT_API int handle_GD32_ota_task(const char *id, const uint8_t *request, int length) {
  return peripheral_task(id, request, length, OTA_GD32);
}

namespace {

// A downloaded library is checked before it replaces the inactive file: an
// ELF shared object for this architecture and, with "OtaPublicKey" set, a
// detached Ed25519 signature at the URL plus ".sig".
bool accept_download(const Url &u, const std::string &staged, std::string *why) {
  std::string data;
  {
    int fd = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = "staged file unreadable";
      return false;
    }
    char buf[16384];
    for (ssize_t k; (k = ::read(fd, buf, sizeof buf)) > 0 && data.size() <= kLibraryMax;) data.append(buf, size_t(k));
    ::close(fd);
  }
  const auto *p = reinterpret_cast<const uint8_t *>(data.data());
  if (!check_library_image(p, data.size(), why)) return false;
  const std::string key = ota_public_key();
  if (key.empty()) return true;
  Url su = u;
  size_t pn = strnlen(su.path, sizeof su.path);
  if (pn + 4 >= sizeof su.path) {
    *why = "signature address too long";
    return false;
  }
  memcpy(su.path + pn, ".sig", 5);
  std::string sig;
  if (!fetch_small(su, sig, 4096)) {
    *why = "no signature at the address plus .sig";
    return false;
  }
  return verify_signature(p, data.size(), reinterpret_cast<const uint8_t *>(sig.data()), sig.size(), key, why);
}

// Download attempts; 1 when the library is in place and the record names it.
int fetch_library(const Request &r) {
  for (int i = 0; i < 5; ++i) {
    char imei[32] = {};
    if (providers::identity().imei(imei) <= 0 || strnlen(imei, sizeof imei) <= 9) continue;
    Url u;
    if (!r.url_fits || !parse_url(r.url, u)) continue;
    plat::console_printf("port: %d\r\n", u.port);
    plat::console_printf("hostip: %s\r\n", u.host);
    plat::console_printf("querybuf: %s\r\n", u.path);
    const char *target = choose_library_target(false);
    const std::string staged_service = std::string(target) + ".new";
    if (!download(u, staged_service.c_str(), library_download_limit(), nullptr)) {
      plat::console_printf("## http_get failed \r");
      plat::sleep_ms(1000);
      continue;
    }
    const std::string staged = plat::path(staged_service);
    std::string why;
    if (!accept_download(u, staged, &why)) {
      // The server's file itself is refused: another attempt fetches the same.
      plat::console_printf("%d/%s %s refused: %s; record kept\r\n", __LINE__, __func__, target, why.c_str());
      ::unlink(staged.c_str());
      return 0;
    }
    if (!plat::rename_durable(staged, plat::path(target))) {
      plat::console_printf("%d/%s installing %s failed (%s); record kept\r\n", __LINE__, __func__, target,
                           strerror(errno));
      ::unlink(staged.c_str());
      return 0;
    }
    return set_so_libiot(target) == 1 ? 1 : 0;
  }
  return 0;
}

}  // namespace

IOT_API int handle_openCPU_ota_task(const char *id, const uint8_t *request, int length) {
  Request r;
  if (!read_request(request, length, r)) return 0;
  if (!take_install(kInstallCloud)) {
    plat::console_printf("%d/%s a serial install is running\r\n", __LINE__, __func__);
    return publish_ota_result(id, request, 0);
  }
  clean_library_temporaries();
  const int result = fetch_library(r);
  if (result != 1) {
    release_install(kInstallCloud);
    return publish_ota_result(id, request, 0);
  }
  // The restart ends the process at once: the result reaches the broker first.
  return publish_ota_result_then(id, request, 1, [] {
                             set_systerm_backup(1);
                             plat::console_write("ready to restart \r");
                             reboot_system_now();
                             release_install(kInstallCloud);  // a test's restart returns
                           });
}

IOT_API int iot_ota_task_handle(const char *id, const uint8_t *request, int length) {
  set_ota_mode(1);
  if (request && length > 8) {
    switch (request[8]) {
      case OTA_MC:
        plat::console_printf(" ## OTA_MC \r");
        handle_MC_ota_task(id, request, length);
        break;
      case OTA_Display:
        plat::console_printf(" ## OTA_Display \r");
        handle_Display_ota_task(id, request, length);
        break;
      case OTA_OPENCPU:
        plat::console_printf(" ## OTA_OPENCPU \r");
        handle_openCPU_ota_task(id, request, length);
        break;
      case OTA_BLE:
        plat::console_printf(" ## OTA_BLE \r");
        mlog(MLOG_ERROR, "ota 7: not answered: the BLE chip takes no update from the cloud\r\n");
        break;
      case OTA_GD32:
        plat::console_printf(" ## OTA_GD32 \r");
        handle_GD32_ota_task(id, request, length);
        break;
      default:
        mlog(MLOG_ERROR, "ota %d: not answered: no such target (1, 3, 6, 8)\r\n", int(request[8]));
        break;
    }
  }
  return set_ota_mode(0);
}
