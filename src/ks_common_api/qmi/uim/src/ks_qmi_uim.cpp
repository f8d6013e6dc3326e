// UIM client and the card-status query.
#include "ks_common_api/ks_internal.h"

namespace {

// Takes the UIM entry of the shared state, so later requests must go through
// ks_qmi_uim_client_init again before they fetch the client.
void uim_err_cb(qmi_client_type, qmi_client_error_type error, void *) {
  ks::drop_client(ks::state().uim);
  KS_LOGD("QMI uim client released with err code: %d\n", error);
}

}  // namespace

namespace ks {

int uim_get_card_status(uim_get_card_status_resp_t *out) {
  if (ks_qmi_uim_client_init() != 0) {
    KS_LOGE("qmi uim init failed.");
    return -1;
  }
  // The first text takes one number and the second takes two, result then error; a reworded text
  // must keep these conversions.
  static constexpr RequestTexts kTexts{"qmi_card_status_resp error: qmi_error is %d\n",
                                       "qmi_card_status_resp result=%d, qmi_card_status_resp error=%d\n"};
  return checked_request(get_qmi_uim_svc_client(), QMI_UIM_GET_CARD_STATUS, nullptr, 0, out, sizeof *out, out->resp,
                         kTexts, KS_HERE);
}

}  // namespace ks

extern "C" {

IOT_API int ks_qmi_uim_client_init(void) {
  // The two null entries are where the NAS client gives its error text for the callback
  // registration and its indication callback; UIM has neither.
  static const ks::ClientParams params{"qmi_uim_svc_obj is null.", "qmi_client_init_instance error\n", nullptr, nullptr,
                                   uim_err_cb};
  return ks::init_client(
      ks::state().uim, uim_get_service_object_internal_v01(UIM_IDL_MAJOR_VERS, UIM_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION),
      params);
}

IOT_API qmi_client_type get_qmi_uim_svc_client(void) { return ks::state().uim.client; }

}  // extern "C"
