// Identity and radio getters for reports and command handlers, the SIM
// presence check and the radio technology query.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "cellular/at_port.h"
#include "cellular/lte_handle.h"
#include "cellular/lte_handle_internal.h"
#include "config/iot_config.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "iot/ks_device.h"
#include "iot/ks_network.h"
#include "iot/ks_sim.h"
#include "platform/platform.h"

namespace cellular {
namespace {

// Reads the modem's identity, signal, cell and radio technology from KS library calls, AT replies
// and the stored modem info. The IMEI, IMSI, ICCID and serial getters read into a local buffer and
// check the length before writing, so a failed read leaves dst untouched. The signal index is the
// shared value: load_csq refreshes it and get_lte_csq hands it out. A separate thread checks the
// SIM, cycles the radio if no ICCID can be read and reboots if that does not help.
constexpr int kSerialMax = 32;

struct InfoState {
  std::atomic<uint8_t> lte_csq{0};
};

core::Instance<InfoState> &is_instance() {
  static auto *i = new core::Instance<InfoState>;  // never destroyed, as every module's state
  return *i;
}
InfoState &is() { return is_instance().get(); }

// Copies src (terminated within its buffer) into dst with its terminator.
int copy_out(char *dst, const char *src, size_t len) {
  // dst needs len + 1 bytes. The callers cap len at 19 for IMEI and IMSI, 29 for the ICCID and 32
  // for the serial number.
  memcpy(dst, src, len);
  dst[len] = '\0';
  return int(len);
}

// Decimal number of a text of at most max characters; 0 when it is not one.
int number_of(const char *text, size_t max) {
  char buf[16] = {};
  // strnlen allows for a field that fills its array without a terminator; the zeroed buf then ends
  // the copy.
  size_t n = strnlen(text, max);
  if (n == 0 || n >= sizeof buf) return 0;
  memcpy(buf, text, n);
  // Leading zeros are lost: the MNC texts "01" and "001" both give 1.
  return atoi(buf);
}

bool any_of(const char *text, std::initializer_list<const char *> words) {
  for (const char *w : words)
    if (strstr(text, w)) return true;
  return false;
}

}  // namespace

void info_reset_state() { is_instance().renew(); }

}  // namespace cellular

using namespace cellular;

IOT_API uint8 *get_lte_csq(uint8 *out) {
  if (out) *out = is().lte_csq.load();
  return out;
}

IOT_API int get_lte_cellinfo(int *mcc, int *mnc, int *cell_id, int *lac_id, int *rssi) {
  ks_cellinfo_s_type ci;
  memset(&ci, 0, sizeof ci);
  if (KS_NW_GetCurrCellInfo(&ci) != 0) return 0;
  if (mcc) *mcc = number_of(ci.mcc, sizeof ci.mcc);
  if (mnc) *mnc = number_of(ci.mnc, sizeof ci.mnc);
  if (cell_id) *cell_id = ci.cell_id;
  if (lac_id) *lac_id = ci.lac_id;
  if (rssi) *rssi = ci.csq_rssi;
  return 1;
}

IOT_API int get_lte_mccmnc(int *mcc, int *mnc) {
  char mcc_s[8] = {}, mnc_s[8] = {};
  if (KS_NW_GetNetworkNameMccMnc(nullptr, 0, mcc_s, sizeof mcc_s, mnc_s, sizeof mnc_s) != 0) return 0;
  if (mcc) *mcc = number_of(mcc_s, sizeof mcc_s - 1);
  if (mnc) *mnc = number_of(mnc_s, sizeof mnc_s - 1);
  return 1;
}

IOT_API int get_imei(char *dst) {
  if (!dst) return 0;
  char buf[20] = {};
  if (KS_DEV_GetImei(buf, sizeof buf - 1) != 0) return 0;
  size_t n = strnlen(buf, sizeof buf - 1);
  if (n <= 10) return 0;
  return copy_out(dst, buf, n);
}

IOT_API int get_imsi(char *dst) {
  if (!dst) return 0;
  // Three tries with 1 s between them, so a missing SIM can hold the caller, including a redial,
  // for 2 s or more.
  for (int i = 0; i < 3; i++) {
    if (i) pause_ms(1000);
    char buf[20] = {};
    if (KS_SIM_GetIMSI(buf, sizeof buf - 1) != 0) continue;
    size_t n = strnlen(buf, sizeof buf - 1);
    if (n > 10) return copy_out(dst, buf, n);
  }
  return 0;
}

IOT_API int get_iccid(char *dst) {
  if (!dst) return 0;
  char buf[32] = {};
  if (KS_SIM_GetICCID(buf, sizeof buf - 1) != 0) return 0;
  size_t n = strnlen(buf, sizeof buf - 1);
  if (n < 11 || n > 29) return 0;
  return copy_out(dst, buf, n);
}

IOT_API int get_sn(char *dst) {
  if (!dst) return 0;
  for (int i = 0; i < 3; i++) {
    if (i) pause_ms(100);
    char buf[256] = {};
    if (exec_at("AT+LCTSN=0,5\r\n", buf, sizeof buf) <= 0) continue;
    const char *tok = strstr(buf, "+LCTSN:");
    if (!tok || strnlen(tok, 9) < 9) continue;
    // Skips the 7 characters of the tag and two more: from +LCTSN: "AB12" the text up to the next
    // quote is AB12. The length test above keeps start within the reply.
    const char *start = tok + 9;
    const char *end = strchr(start, '"');
    if (!end) continue;
    size_t n = size_t(end - start);
    if (n == 0 || n > kSerialMax) continue;  // a longer text is not a serial number
    return copy_out(dst, start, n);
  }
  return 0;
}

IOT_API int get_csq(int *out, int *ber) {
  char buf[128] = {};
  if (exec_at("AT+CSQ\r\n", buf, sizeof buf) <= 0) return 0;
  const char *tok = strstr(buf, "+CSQ:");
  int rssi = 0, b = 0;
  // The blank in the format matches any white space or none, so "+CSQ:18,99" reads like "+CSQ:
  // 18,99".
  if (!tok || sscanf(tok, "+CSQ: %d,%d", &rssi, &b) != 2) return 0;
  // The index is 0-31 or 99 (unknown); anything else is not a signal quality.
  if ((rssi < 0 || rssi > 31) && rssi != 99) return 0;
  // Written only after both checks. load_csq relies on this: after a failed read v still holds the
  // last value.
  if (out) *out = rssi;
  if (ber) *ber = b;
  return 0;
}

IOT_API int load_csq(void) {
  int v = is().lte_csq.load();
  for (int i = 0; i < 3; i++) {
    int ber = 0;
    get_csq(&v, &ber);
    is().lte_csq = uint8_t(v);
    // 0 and 99 lead to another read, three in all; after the third the value stands.
    if (v >= 1 && v <= 31) break;
  }
  return v;
}

IOT_API int get_modem_info(char *out) {
  if (!out) return 0;
  char mi[config::kModemInfoSize] = {};
  config::modem_info_copy(mi);
  // The first 32 bytes are copied as text without a terminator, and the rest keeps its fixed place
  // at byte 32. Bytes of out between the text and byte 32 are not written, so the caller must
  // clear out beforehand.
  size_t n = strnlen(mi, kSerialMax);
  memcpy(out, mi, n);
  memcpy(out + kSerialMax, mi + kSerialMax, config::kModemInfoSize - kSerialMax);
  return 0;
}

IOT_API int get_skx090_version(void) {
  char mi[config::kModemInfoSize] = {};
  config::modem_info_copy(mi);
  // Makes sure that the fifth character, which decides the result, lies within the text.
  if (strnlen(mi, kSerialMax) < 5) return 0;
  return mi[4] == 'E' ? 1 : mi[4] == 'A' ? 2 : 0;
}

IOT_API int post_lte_version_info(void) { return 1; }

IOT_API int check_modem(void) {
  char buf[128] = {};
  if (exec_at("AT+CPIN?\r\n", buf, sizeof buf) <= 0) {
    plat::console_printf("%s exec at failed.\n", __func__);
    return 0;
  }
  if (strstr(buf, "READY")) return 1;
  plat::console_printf("%s check cpin failed.\n", __func__);
  return 0;
}

IOT_API int get_standard(void) {
  char buf[256] = {};
  if (exec_at("AT+PSRAT\r\n", buf, sizeof buf) <= 0) return 0;
  if (strstr(buf, "ERROR") || strstr(buf, "PSRAT:NONE") || !strstr(buf, "PSRAT")) return 0;
  // The order matters because these are substring searches: TDSCDMA and WCDMA both contain CDMA,
  // which the last list would report as 1.
  if (any_of(buf, {"LTE", "TD LTE", "+PSRAT:TDD LTE", "TDSCDMA", "FDD LTE"})) return 3;
  if (any_of(buf, {"HSPA+", "HSUPA", "HSDPA", "WCDMA"})) return 2;
  if (any_of(buf, {"EVDO", "CDMA", "CDMA&EVDO", "EHRPD", "GPRS", "GSM", "EDGE"})) return 1;
  return 0;
}

IOT_API int get_lte_iccid(void) {
  char iccid[32] = {};
  int n = get_iccid(iccid);
  // Pads 19 digits to 20, which pack two to a byte into ten bytes. The terminator is overwritten,
  // but the zeroed buffer still ends the text.
  if (n == 19) iccid[n++] = '0';
  if (n != 20) return 0;
  uint8 packed[10] = {};
  if (at_chars_to_hex_n(iccid, 20, packed, sizeof packed) != int(sizeof packed)) return 0;
  dhex("--->>> ccid_buf <<<---", packed, sizeof packed);
  return 1;
}

IOT_API void *check_sim_handle(void *) {
  char iccid[32] = {};
  plat::console_printf("%s entry.\n", __func__);
  // A readable ICCID ends the thread without touching the radio.
  if (get_iccid(iccid) > 0) {
    plat::console_printf("%s get_iccid.1 success .\n", __func__);
    return nullptr;
  }
  plat::console_printf("%s start airplane on.\n", __func__);
  network_set_airplane_on();
  pause_ms(2000);
  plat::console_printf("%s start airplane off.\n", __func__);
  network_set_airplane_off();
  pause_ms(2000);
  if (get_iccid(iccid) > 0) {
    plat::console_printf("%s get_iccid.2 success .\n", __func__);
    return nullptr;
  }
  plat::console_printf("%s get iccid failed. reboot now.\n", __func__);
  reboot_system_now();
  return nullptr;
}

// 1 says only that the thread was started; the outcome of the check is not passed back.
IOT_API int wakeup_check_sim_online(void) { return Thread_start(check_sim_handle, nullptr) ? 1 : 0; }
