// WDS client, the stored 3GPP profiles and their reconciliation.
#include <cstring>

#include "ks_common_api/ks_internal.h"

namespace {

// Works on the shared WDS entry; the helpers below call wds_ready before each request and so do
// not rely on a client they saw earlier.
void wds_err_cb(qmi_client_type, qmi_client_error_type error, void *) {
  ks::drop_client(ks::state().wds);
  KS_LOGD("QMI wds client released with err code: %d\n", error);
}

// Needed before each send, because get_qmi_wds_svc_client just returns the stored client and does
// not create one.
bool wds_ready() {
  if (ks_qmi_wds_client_init() == 0) return true;
  KS_LOGE("qmi wds init failed.");
  return false;
}

// Shared by create, delete and modify, so the text alone does not tell which of them failed; each
// passes its own KS_HERE.
constexpr ks::RequestTexts kModify{"qmi_wds_mod_pro_info error: qmi_error is %d",
                                   "qmi_wds_sw_resp result=%d, qmi_wds_sw_resp error=%d\n"};
constexpr ks::RequestTexts kGet{"qmi_wds_get_pro_info error: qmi_error is %d",
                                "qmi_wds_get_resp result=%d, qmi_wds_sw_resp error=%d\n"};

// Takes the buffer sizes from the types, so req and resp must be the message structs themselves,
// and the response needs a member named resp. The caller has to run wds_ready first.
template <typename Req, typename Resp>
int send(unsigned msg, Req &req, Resp &resp, const ks::RequestTexts &texts, const ks::Where &where) {
  return ks::checked_request(get_qmi_wds_svc_client(), msg, &req, sizeof req, &resp, sizeof resp, resp.resp, texts,
                             where);
}

// The index is narrowed to one byte; the reconciliation loop passes values from 1 to
// KS_WWAN_MAX_PROFILES.
int delete_profile(int index) {
  if (!wds_ready()) return -1;
  wds_delete_profile_req_t req{};
  req.profile.profile_type = WDS_PROFILE_TYPE_3GPP;
  req.profile.profile_index = static_cast<uint8_t>(index);
  wds_delete_profile_resp_t resp{};
  return send(QMI_WDS_DELETE_PROFILE, req, resp, kModify, KS_HERE);
}

// A 3GPP profile with PDP type IPv4 and the given PDP context number.
int create_profile(int context) {
  if (!wds_ready()) return -1;
  wds_create_profile_req_t req{};
  req.profile_type = WDS_PROFILE_TYPE_3GPP;
  req.pdp_type_valid = 1;
  req.pdp_type = WDS_PDP_TYPE_IPV4;
  req.pdp_context_number_valid = 1;
  req.pdp_context_number = static_cast<uint8_t>(context);
  wds_create_profile_resp_t resp{};
  if (send(QMI_WDS_CREATE_PROFILE, req, resp, kModify, KS_HERE) != 0) return -1;
  // The request can succeed as a message while the modem still reports an extended error for the
  // profile, so this is checked as well.
  if (resp.extended_error_code_valid && resp.extended_error_code != 0) {
    KS_LOGE("qmi_wds_mod_pro_info extended_error_code: extended_error_code is %d", resp.extended_error_code);
    return -1;
  }
  return 0;
}

}  // namespace

namespace ks {

int wds_get_profile(int index, wds_get_profile_settings_resp_t *out) {
  if (!wds_ready()) return -1;
  wds_get_profile_settings_req_t req{};
  req.profile.profile_type = WDS_PROFILE_TYPE_3GPP;
  req.profile.profile_index = static_cast<uint8_t>(index);
  return send(QMI_WDS_GET_PROFILE_SETTINGS, req, *out, kGet, KS_HERE);
}

int wds_modify_profile(const wds_modify_profile_settings_req_t &req) {
  if (!wds_ready()) return -1;
  // A copy is needed because send takes a request it may modify, while the argument is const.
  wds_modify_profile_settings_req_t q = req;
  wds_modify_profile_settings_resp_t resp{};
  return send(QMI_WDS_MODIFY_PROFILE_SETTINGS, q, resp, kModify, KS_HERE);
}

}  // namespace ks

extern "C" {

IOT_API int ks_qmi_wds_client_init(void) {
  static const ks::ClientParams params{"qmi_wds_svc_obj is null.", "qmi_client_init_instance error\n", nullptr, nullptr,
                                   wds_err_cb};
  return ks::init_client(
      ks::state().wds, wds_get_service_object_internal_v01(WDS_IDL_MAJOR_VERS, WDS_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION),
      params);
}

IOT_API qmi_client_type get_qmi_wds_svc_client(void) { return ks::state().wds.client; }

// Keeps each profile whose PDP context number equals its index and replaces or creates the others.
// The first failure ends the pass with -1 and leaves earlier changes in place; a repeated call
// skips the profiles that already match.
IOT_API int ks_qmi_wds_profile_init(void) {
  for (int index = 1; index <= KS_WWAN_MAX_PROFILES; ++index) {
    wds_get_profile_settings_resp_t p{};
    // Outcome 0 keeps the profile, 2 deletes and then creates it, and -1 creates without a delete.
    // If index 3 holds context 5, the outcome is 2 and a profile with context 3 is created.
    int outcome = -1;  // error or absent
    if (ks::wds_get_profile(index, &p) == 0)
      outcome = p.pdp_context_number_valid && p.pdp_context_number == index ? 0 : 2;
    if (outcome == 0) continue;
    if (outcome == 2 && delete_profile(index) != 0) {
      KS_LOGE("delete profile:%d failed.", index);
      return -1;
    }
    if (create_profile(index) != 0) {
      KS_LOGE("create profile:%d failed.", index);
      return -1;
    }
  }
  // Raised only after the whole loop has passed; ks_dsi_srvc_hndl_init reads it to decide whether
  // to run the pass again.
  ks::state().profile_init_flag = true;
  return 0;
}

}  // extern "C"
