// NAS client, the serving-system indication and the NAS queries.
#include "ks_common_api/ks_internal.h"

namespace {

// Reaches the client through the shared state, not through the handle argument. It is handed to
// ks::init_client in the parameters of ks_qmi_nas_client_init.
void nas_err_cb(qmi_client_type, qmi_client_error_type error, void *) {
  ks::drop_client(ks::state().nas);
  KS_LOGD("QMI nas client released with err code: %d\n", error);
}

// Common path of the NAS queries: create the client if needed, send, then check the transport code
// and after it the modem's own result. Returns 0 if both are good, else -1; the text in what tells
// the queries apart in the log.
int nas_request(unsigned msg, void *req, unsigned req_len, void *resp, unsigned resp_len, const char *what) {
  if (ks_qmi_nas_client_init() != 0) {
    KS_LOGE("qmi nas init failed.");
    return -1;
  }
  int rc = qmi_client_send_msg_sync(get_qmi_nas_svc_client(), msg, req, req_len, resp, resp_len, ks::kQmiTimeoutMs);
  if (rc != QMI_NO_ERR) {
    KS_LOGE("%s error: qmi_error is %d\n", what, rc);
    return -1;
  }
  // The cast holds only while resp is the first member of each response type passed in.
  const auto *r = static_cast<const qmi_response_t *>(resp);  // every response begins with it
  if (r->result != QMI_RESULT_SUCCESS) {
    KS_LOGE("%s resp result=%d, error=%d\n", what, r->result, r->error);
    return -1;
  }
  return 0;
}

}  // namespace

namespace ks {

// Reduces a serving-system message to the state reported to the host. An out-of-range value
// becomes NAS_NOT_REGISTERED. The range test comes first, so the roaming value set afterwards is
// not measured against the NAS bounds.
int reg_state_of(const nas_serving_system_t &ss) {
  int st = ss.serving_system.registration_state;
  if (st < NAS_NOT_REGISTERED || st > NAS_REGISTRATION_UNKNOWN) st = NAS_NOT_REGISTERED;
  // Registered away from home is reported as roaming, as the query does.
  if (st == NAS_REGISTERED && ss.roaming_indicator_valid && ss.roaming_indicator == 1) st = E_KS_WWAN_REG_ROAMING;
  return st;
}

int nas_get_serving_system(nas_serving_system_t *out, const char *what) {
  return nas_request(QMI_NAS_GET_SERVING_SYSTEM, nullptr, 0, out, sizeof *out, what);
}

int nas_get_signal(nas_get_signal_strength_resp_t *out) {
  nas_get_signal_strength_req_t req{};
  // Optional QMI fields count only when their valid flag is set, so the mask needs both lines.
  req.request_mask_valid = 1;
  req.request_mask = NAS_SIGNAL_MASK_LTE_RSRP;
  return nas_request(QMI_NAS_GET_SIGNAL_STRENGTH, &req, sizeof req, out, sizeof *out, "qmi_nas GET_SIGNAL");
}

int nas_get_sys_info(nas_get_sys_info_resp_t *out) {
  return nas_request(QMI_NAS_GET_SYS_INFO, nullptr, 0, out, sizeof *out, "qmi_nas_get_netstatus");
}

int nas_get_cell_info(nas_get_cell_location_info_resp_t *out) {
  return nas_request(QMI_NAS_GET_CELL_LOCATION_INFO, nullptr, 0, out, sizeof *out, "qmi_nas_get_cellinfo");
}

}  // namespace ks

extern "C" {

IOT_API void unsolicited_system_change_ind(qmi_client_type user_handle, unsigned int msg_id, void *ind_buf,
                                           unsigned int ind_buf_len, void *) {
  if (msg_id != QMI_NAS_SERVING_SYSTEM_IND) return;
  nas_serving_system_ind_t ind{};
  int rc = qmi_client_message_decode(user_handle, QMI_IDL_INDICATION, msg_id, ind_buf, ind_buf_len, &ind, sizeof ind);
  if (rc != QMI_NO_ERR) {
    KS_LOGW("Decode of Indication message returned error: %d\n", rc);
    return;
  }
  int st = ks::reg_state_of(ind);
  KS_NW_RegStateHandlerFunc_t handler;
  {
    ks::State &s = ks::state();
    // Compare, store and handler copy form one step under nas_mu, so two indications with the same
    // state cannot both report it. The handler runs after the release and may therefore call
    // qmi_nas_set_regstate_hander.
    std::lock_guard<std::mutex> g(s.nas_mu);
    if (st == s.last_reg_state) return;
    // Stored even when no handler is set, so a handler added later hears of the next change, not
    // of the current state. The sequence registered, registered, roaming after some other state
    // gives two calls.
    s.last_reg_state = st;
    handler = s.reg_handler;
  }
  if (handler) handler(static_cast<E_KS_WWAN_NET_REG_STATE_T>(st));
}

// Replaces the single handler; null turns reporting off.
IOT_API void qmi_nas_set_regstate_hander(KS_NW_RegStateHandlerFunc_t handler) {
  std::lock_guard<std::mutex> g(ks::state().nas_mu);
  ks::state().reg_handler = handler;
}

IOT_API int ks_qmi_nas_client_init(void) {
  static const ks::ClientParams params{"qmi_nas_svc_obj is null.", "qmi_client_init_instance error.",
                                   "qmi_client_register_error_cb error.", unsolicited_system_change_ind, nas_err_cb};
  return ks::init_client(
      ks::state().nas, nas_get_service_object_internal_v01(NAS_IDL_MAJOR_VERS, NAS_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION),
      params);
}

IOT_API qmi_client_type get_qmi_nas_svc_client(void) { return ks::state().nas.client; }

}  // extern "C"
