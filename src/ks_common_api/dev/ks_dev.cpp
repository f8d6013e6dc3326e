// Device API: identity from DMS (cached once read) and the module's own
// model, manufacturer and hardware texts from the AT port.
#include <cstring>

#include "ks_common_api/ks_internal.h"

namespace {

// Both loaders call this only after a cache miss, so an identity value that is already known is
// served without touching the DMS client.
bool dms_ready() {
  if (ks_qmi_dms_client_init() == 0) return true;
  KS_LOGE("[DMS]qmi_dms_init failed.");
  return false;
}

// DMS 0x25 into the cache; the cache answers alone once all three are known.
int load_serials() {
  // The caller must hold dev_mu, because the flag and the texts are plain fields shared by the
  // getters.
  ks::DevInfo &d = ks::state().st_dev_info;
  if (d.serial_numbers.serial_numbers_access_flag) return 0;
  if (!dms_ready()) return -1;
  // Zeroed first, so a field the answer leaves out reads as not valid.
  dms_get_device_serial_numbers_resp_t r{};
  int rc = qmi_client_send_msg_sync(get_qmi_dms_svc_client(), QMI_DMS_GET_DEVICE_SERIAL_NUMBERS, nullptr, 0, &r,
                                    sizeof r, ks::kDmsTimeoutMs);
  if (rc != QMI_NO_ERR) {
    KS_LOGE("[DMS]qmi get sw_version error:%d", rc);
    return -1;
  }
  // A value the modem marks as not valid is stored as an empty text, and the load still succeeds.
  ks::copy_cut(d.serial_numbers.esn, sizeof d.serial_numbers.esn, r.esn_valid ? r.esn : "");
  ks::copy_cut(d.serial_numbers.imei, sizeof d.serial_numbers.imei, r.imei_valid ? r.imei : "");
  ks::copy_cut(d.serial_numbers.meid, sizeof d.serial_numbers.meid, r.meid_valid ? r.meid : "");
  // One empty text keeps the flag off: with esn and imei known but meid empty, the next getter
  // asks the modem again and rewrites all three.
  d.serial_numbers.serial_numbers_access_flag =
      d.serial_numbers.esn[0] && d.serial_numbers.imei[0] && d.serial_numbers.meid[0];
  return 0;
}

// Works like load_serials under the same lock, but for a single text; an empty version is not
// taken as cached, so the next call repeats the request.
int load_sw_version() {
  ks::DevInfo &d = ks::state().st_dev_info;
  if (d.sw_version.version_access_flag) return 0;
  if (!dms_ready()) return -1;
  dms_get_sw_version_resp_t r{};
  int rc = qmi_client_send_msg_sync(get_qmi_dms_svc_client(), QMI_DMS_GET_SW_VERSION, nullptr, 0, &r, sizeof r,
                                    ks::kDmsTimeoutMs);
  if (rc != QMI_NO_ERR) {
    KS_LOGE("[DMS]qmi get sw_version error:%d", rc);
    return -1;
  }
  ks::copy_cut(d.sw_version.sw_version, sizeof d.sw_version.sw_version, r.sw_version_valid ? r.sw_version : "");
  d.sw_version.version_access_flag = d.sw_version.sw_version[0] != '\0';
  return 0;
}

enum class Serial { Imei, Meid, Esn };

// The lock is held through the request, so a second caller waits, then finds the cache filled. A
// value the modem did not supply gives an empty buf and still 0.
int get_serial(Serial which, char *buf, int len, const char *null_msg) {
  if (!buf) {
    KS_LOGE("%s", null_msg);
    return -1;
  }
  std::lock_guard<std::mutex> g(ks::state().dev_mu);
  if (load_serials() != 0) return -1;
  const auto &s = ks::state().st_dev_info.serial_numbers;
  ks::copy_cut(buf, len, which == Serial::Imei ? s.imei : which == Serial::Meid ? s.meid : s.esn);
  return 0;
}

// Text after prefix up to "\r\n" of an "OK" answer.
int at_text(const char *command, const char *prefix, char *buf, int len, const char *null_msg) {
  if (!buf) {
    KS_LOGE("%s", null_msg);
    return -1;
  }
  char answer[ks::kAtAnswerSize];
  int rc = ks::ks_dev_at_send(command, answer, sizeof answer);
  // A wait that expired (1) is refused like a failed exchange, even if part of the answer arrived.
  if (rc != 0 || !std::strstr(answer, "OK")) {
    KS_LOGE("at response error.");
    return -1;
  }
  const char *p = std::strstr(answer, prefix);
  if (!p) return -1;
  p += std::strlen(prefix);
  // Searched from behind the prefix, so line ends earlier in the answer do not count. After
  // "+CGMM: AB1\r\n" p stands on "A" and n becomes 3.
  const char *end = std::strstr(p, "\r\n");
  if (!end) return -1;
  if (len <= 0) return -1;
  // Only here is buf first written; every failure above leaves it as it was.
  std::memset(buf, 0, static_cast<size_t>(len));
  size_t n = static_cast<size_t>(end - p);
  // Keeps the last byte for the terminator set by memset: with len 4, a text of 6 characters is
  // cut to 3.
  if (n > static_cast<size_t>(len) - 1) n = static_cast<size_t>(len) - 1;
  std::memcpy(buf, p, n);
  return 0;
}

}  // namespace

extern "C" {

IOT_API int KS_DEV_GetImei(char *imei, int imeiLen) {
  return get_serial(Serial::Imei, imei, imeiLen, "parameter error:imei is null.");
}
IOT_API int KS_DEV_GetMeid(char *meid, int meidLen) {
  return get_serial(Serial::Meid, meid, meidLen, "parameter error:meid is null.");
}
IOT_API int KS_DEV_GetEsn(char *esn, int esnLen) {
  return get_serial(Serial::Esn, esn, esnLen, "parameter error:esn is null.");
}

IOT_API int KS_DEV_GetFirmwareVersion(char *version, int versionLen) {
  if (!version) {
    KS_LOGE("parameter error:version is null.");
    return -1;
  }
  std::lock_guard<std::mutex> g(ks::state().dev_mu);
  if (load_sw_version() != 0) return -1;
  ks::copy_cut(version, versionLen, ks::state().st_dev_info.sw_version.sw_version);
  return 0;
}

IOT_API int KS_DEV_GetDeviceModel(char *model, int modelLen) {
  return at_text("AT+CGMM", "+CGMM: ", model, modelLen, "parameter error:model is null.");
}
IOT_API int KS_DEV_GetManufacturer(char *mfr, int mfrLen) {
  return at_text("AT+CGMI", "+CGMI: ", mfr, mfrLen, "parameter error:mfr is null.");
}
IOT_API int KS_DEV_GetHardwareVersion(char *version, int versionLen) {
  return at_text("AT+SFHW", "HardwareVersion: ", version, versionLen, "parameter error:version is null.");
}

}  // extern "C"
