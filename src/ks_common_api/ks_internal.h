// Module state of the platform API layer and its internal helpers.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "ks_common_api/ks_qmi.h"

#define KS_LOG(level, ...) ks_ol_log(level, __FILE__, __func__, __LINE__, __VA_ARGS__)
#define KS_LOGE(...) KS_LOG(KS_OL_LOG_ERROR, __VA_ARGS__)
#define KS_LOGW(...) KS_LOG(KS_OL_LOG_WARNING, __VA_ARGS__)
#define KS_LOGN(...) KS_LOG(KS_OL_LOG_NOTICE, __VA_ARGS__)
#define KS_LOGD(...) KS_LOG(KS_OL_LOG_DEBUG, __VA_ARGS__)

namespace ks {

constexpr unsigned kDmsTimeoutMs = 10000;
constexpr unsigned kQmiTimeoutMs = 6000;

struct QmiService {
  std::atomic<qmi_client_type> client{nullptr};  // 0 once the service went away
  std::atomic<bool> init_flag{false};
  std::mutex init_mu;  // first use from two threads makes one client
  qmi_client_type notifier = nullptr;
};

// One profile of the WWAN table (entry index = profile id - 1).
struct ks_dsi_call_info_t {
  std::atomic<dsi_hndl_t> handle{nullptr};
  char tech[16] = {};
  char family[16] = {};
  int profile = 0;
  std::atomic<int> call_status{E_KS_WWAN_CALL_STATUS_IDLE};
  std::mutex mutex;  // changes of call_status
  std::condition_variable cond;
  struct {
    unsigned long flow_id = 0;
    int qos_granted_info = 0;
  } qos_info;
};

struct ks_call_status_cb_t {
  KS_WWAN_ConnectionStateHandlerFunc_t callback = nullptr;
  void *contextPtr = nullptr;
};

struct DevInfo {
  struct {
    bool version_access_flag = false;
    char sw_version[34] = {};
  } sw_version;
  struct {
    bool serial_numbers_access_flag = false;
    char esn[34] = {};
    char imei[34] = {};
    char meid[34] = {};
  } serial_numbers;
};

struct State {
  std::mutex log_mu;
  st_ks_lib_log log{KS_OL_LOG_NONE, nullptr};

  QmiService dms, nas, uim, wds;

  std::mutex nas_mu;
  KS_NW_RegStateHandlerFunc_t reg_handler = nullptr;
  int last_reg_state = -1;

  std::array<ks_dsi_call_info_t, KS_WWAN_MAX_PROFILES> dsi_net_hndl;
  std::atomic<bool> dsi_init_flag{false};
  bool profile_init_flag = false;
  std::mutex cb_mu;
  ks_call_status_cb_t call_status_cb;

  std::mutex dev_mu;
  DevInfo st_dev_info;

};

State &state();
// Tests only: a fresh state as at start-up (clients are dropped, not
// released); threads still using the previous one keep it, unchanged.
void reset_for_tests();
void retry_sleep();

// Client creation of NAS, UIM and WDS (one shape; the messages differ).
struct ClientParams {
  const char *obj_null_msg;
  const char *init_err_msg;
  const char *err_cb_msg;  // nullptr: the failure is not logged
  qmi_client_ind_cb ind_cb;
  qmi_client_error_cb err_cb;
};
int init_client(QmiService &s, qmi_idl_service_object_type obj, const ClientParams &params);
// Service gone: release the client and clear the handle; the flag stays set.
void drop_client(QmiService &s);

// One request on a client, its transport result and its response's result
// checked: a failure of either is logged (at the caller's place) with the
// caller's texts, send_failed taking the transport error ("%d"), refused the
// result and error codes ("%d" twice). 0 success, -1 failure.
struct RequestTexts {
  const char *send_failed;
  const char *refused;
};
struct Where {
  const char *file, *func;
  int line;
};
#define KS_HERE (::ks::Where{__FILE__, __func__, __LINE__})
int checked_request(qmi_client_type client, unsigned msg, void *req, unsigned req_len, void *resp, unsigned resp_len,
                    const qmi_response_t &result, const RequestTexts &texts, const Where &where);

// Copies src into dst, cut to len - 1 characters and always terminated; the
// rest of dst is cleared. Nothing is written when len <= 0.
void copy_cut(char *dst, int len, const char *src);

// ---- AT exchanges of this layer (no port lock): open the modem's AT port,
// write the command and "\r\n", collect every chunk into answer (always
// terminated) until the end text. 0 end text found, 1 wait expired, -1 the
// exchange could not run (or the command or the answer did not fit).
enum class AtEnd { Device, Sim, Network };
constexpr size_t kAtAnswerSize = 512;
constexpr size_t kAtCommandSize = 256;
int at_exchange(const char *command, char *answer, size_t answer_size, AtEnd end);
int ks_dev_at_send(const char *command, char *answer, size_t answer_size);
int ks_sim_at_send(const char *command, char *answer, size_t answer_size);
int ks_nw_at_send(const char *command, char *answer, size_t answer_size);

// ---- QMI requests shared by the operation files. Each makes sure its client
// exists first. 0 success, -1 failure (logged).
int nas_get_serving_system(nas_serving_system_t *out, const char *what);
int nas_get_signal(nas_get_signal_strength_resp_t *out);
int nas_get_sys_info(nas_get_sys_info_resp_t *out);
int nas_get_cell_info(nas_get_cell_location_info_resp_t *out);
int uim_get_card_status(uim_get_card_status_resp_t *out);
int wds_get_profile(int index, wds_get_profile_settings_resp_t *out);
int wds_modify_profile(const wds_modify_profile_settings_req_t &req);

// The registration state an indication or query reports: the NAS value
// (0-4, others 0), ROAMING when registered with the roaming flag set.
int reg_state_of(const nas_serving_system_t &ss);

}  // namespace ks
