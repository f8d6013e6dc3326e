// Module state of the platform API layer and the helpers its files share.
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/instance.h"
#include "ks_common_api/ks_internal.h"
#include "platform/platform.h"

namespace ks {

constexpr int64_t kRetrySleepMs = 1000;  // before a second client attempt

namespace {
// Never destroyed: callbacks may run during exit. A test's reset publishes a
// whole new instance; the old one stays as it is for any thread (an
// indication, a waiter on a call's state) still inside it, instead of being
// torn down and rebuilt under it.
core::Instance<State> &instance() {
  static auto *i = new core::Instance<State>;
  return *i;
}
}  // namespace

State &state() { return instance().get(); }

void reset_for_tests() { instance().renew(); }

// Both waits follow the platform's time scale (plat::sleep_ms, core::scaled_ms).
void retry_sleep() { plat::sleep_ms(kRetrySleepMs); }

int checked_request(qmi_client_type client, unsigned msg, void *req, unsigned req_len, void *resp, unsigned resp_len,
                    const qmi_response_t &result, const RequestTexts &texts, const Where &where) {
  int rc = qmi_client_send_msg_sync(client, msg, req, req_len, resp, resp_len, kQmiTimeoutMs);
  if (rc != QMI_NO_ERR) {
    ks_ol_log(KS_OL_LOG_ERROR, where.file, where.func, where.line, texts.send_failed, rc);
    return -1;
  }
  if (result.result != QMI_RESULT_SUCCESS) {
    ks_ol_log(KS_OL_LOG_ERROR, where.file, where.func, where.line, texts.refused, result.result, result.error);
    return -1;
  }
  return 0;
}

void copy_cut(char *dst, int len, const char *src) {
  if (!dst || len <= 0) return;
  std::memset(dst, 0, static_cast<size_t>(len));
  if (!src) return;
  size_t n = strnlen(src, static_cast<size_t>(len) - 1);
  std::memcpy(dst, src, n);
}

int init_client(QmiService &s, qmi_idl_service_object_type obj, const ClientParams &params) {
  if (s.init_flag) return 0;
  std::lock_guard<std::mutex> g(s.init_mu);
  if (s.init_flag) return 0;
  if (!obj) KS_LOGW("%s", params.obj_null_msg);
  qmi_client_os_params os{};
  qmi_client_type notifier = nullptr;
  if (qmi_client_notifier_init(obj, &os, &notifier) != QMI_NO_ERR) {
    KS_LOGE("qmi_client_notifier_init error.");
    return -1;
  }
  qmi_client_type client = nullptr;
  int rc = qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, params.ind_cb, nullptr, &os, 4, &client);
  if (rc != QMI_NO_ERR) {
    retry_sleep();
    rc = qmi_client_init_instance(obj, QMI_CLIENT_INSTANCE_ANY, params.ind_cb, nullptr, &os, 4, &client);
  }
  qmi_client_release(notifier);  // only needed while waiting for the service
  if (rc != QMI_NO_ERR) {
    retry_sleep();
    KS_LOGE("%s", params.init_err_msg);
    return -1;
  }
  if (qmi_client_register_error_cb(client, params.err_cb, nullptr) != QMI_NO_ERR) {
    if (params.err_cb_msg) KS_LOGE("%s", params.err_cb_msg);
    qmi_client_release(client);
    s.client = nullptr;
    return -1;
  }
  s.client = client;
  s.init_flag = true;
  return 0;
}

void drop_client(QmiService &s) {
  qmi_client_type c = s.client.exchange(nullptr);
  if (c) qmi_client_release(c);
}

}  // namespace ks
