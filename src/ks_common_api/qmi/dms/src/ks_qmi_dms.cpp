// DMS client: created once at first use, watched by a notifier.
#include "ks_common_api/ks_internal.h"

namespace {

// Runs when QMI reports an error on the client. It hands the same state entry that
// ks_qmi_dms_client_init fills to ks::drop_client.
void dms_err_cb(qmi_client_type, qmi_client_error_type error, void *) {
  KS_LOGN("DMS sys down event recvd. srv_id:%d", error);
  ks::drop_client(ks::state().dms);
  KS_LOGN("QMI dms client released with err code: %d", error);
}

}  // namespace

extern "C" {

// Traces the notifier's up and down events; no client is created or dropped here.
IOT_API void dms_sys_up_handler(qmi_client_type, qmi_idl_service_object_type, qmi_client_notify_event_type service_event,
                                void *) {
  switch (service_event) {
    case QMI_CLIENT_SERVICE_COUNT_INC:
      KS_LOGN("QMI dms service is back up.");
      KS_LOGN("regForPrimaryPort signalled.");
      break;
    case QMI_CLIENT_SERVICE_COUNT_DEC:
      KS_LOGN("QMI dms service is down.");
      break;
    default:
      KS_LOGN("Recvd unsupported event from QCCI notifier.");
  }
}

IOT_API int ks_qmi_dms_client_init(void) {
  ks::QmiService &s = ks::state().dms;
  if (s.init_flag) return 0;
  std::lock_guard<std::mutex> g(s.init_mu);
  // Another thread may have finished the set-up while this one waited for init_mu. Without this
  // second test a second client would be created and replace the first.
  if (s.init_flag) return 0;
  qmi_idl_service_object_type obj =
      dms_get_service_object_internal_v01(DMS_IDL_MAJOR_VERS, DMS_IDL_MINOR_VERS, QMI_IDL_LIB_VERSION);
  if (!obj) KS_LOGW("qmi_dms_svc_obj is null.");
  qmi_client_os_params os{};
  qmi_client_type client = nullptr;
  int rc = QMI_INTERNAL_ERR;
  // Three tries with a pause between them; a third failure goes straight to the error return.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    rc = qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, nullptr, nullptr, &os, 4, &client);
    if (rc == QMI_NO_ERR) break;
    if (attempt < 3) {
      ks::retry_sleep();
      KS_LOGW("[DMS]-Init_instance Again : %d", attempt);
    }
  }
  if (rc != QMI_NO_ERR) {
    KS_LOGE("Init_instance failed. client_err:%d", rc);
    return -1;
  }
  if (qmi_client_register_error_cb(client, dms_err_cb, nullptr) != QMI_NO_ERR) {
    // The client is not in the shared state yet, so it has to be released here or its handle would
    // be lost.
    qmi_client_release(client);
    return -1;
  }
  qmi_client_type notifier = nullptr;
  // The notifier is optional: if it cannot be created, the init still succeeds.
  if (qmi_client_notifier_init(obj, &os, &notifier) == QMI_NO_ERR) {
    qmi_client_register_notify_cb(notifier, dms_sys_up_handler, nullptr);
    s.notifier = notifier;
  }
  // The client is stored before the flag is raised, because the first test reads the flag without
  // the lock.
  s.client = client;
  s.init_flag = true;
  return 0;
}

IOT_API qmi_client_type get_qmi_dms_svc_client(void) { return ks::state().dms.client; }

}  // extern "C"
