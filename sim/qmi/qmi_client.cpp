// QMI client framework stand-in: service objects, clients, synchronous
// requests, indications and service-down events from the simulated modem.
#include "qmi/qmi_client.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "qmi/modem_link.h"
#include "qmi/qmi_codec.h"
#include "qmi/qmi_msgs.h"

struct qmi_idl_service_object {
  const char *name;
  int32_t major;
  int32_t minor;
};

// Registry::mu guards inflight, orphan and the setting of callbacks; svc, notifier and remote are
// fixed before the client enters Registry::live. A notifier has no counterpart in the modem, so
// its remote stays 0.
struct qmi_client_struct {
  const qmi_idl_service_object *svc = nullptr;
  bool notifier = false;
  long long remote = 0;  // the modem's id of this client
  qmi_client_ind_cb ind_cb = nullptr;
  void *ind_data = nullptr;
  qmi_client_error_cb err_cb = nullptr;
  void *err_data = nullptr;
  qmi_client_notify_cb notify_cb = nullptr;
  void *notify_data = nullptr;
  int inflight = 0;     // callbacks running now
  bool orphan = false;  // released from inside its own callback: freed when that ends
};

namespace {

using modemwire::Msg;

const qmi_idl_service_object kDms{"dms", DMS_IDL_MAJOR_VERS, DMS_IDL_MINOR_VERS};
const qmi_idl_service_object kNas{"nas", NAS_IDL_MAJOR_VERS, NAS_IDL_MINOR_VERS};
const qmi_idl_service_object kUim{"uim", UIM_IDL_MAJOR_VERS, UIM_IDL_MINOR_VERS};
const qmi_idl_service_object kWds{"wds", WDS_IDL_MAJOR_VERS, WDS_IDL_MINOR_VERS};

// The major and library versions must match exactly, the minor may be older: for DMS at 1.57 a
// client asking for 1.50 gets the object, one asking for 1.58 gets nullptr.
qmi_idl_service_object_type service_object(const qmi_idl_service_object &o, int32_t maj, int32_t min, int32_t lib) {
  if (maj != o.major || min > o.minor || lib != QMI_IDL_LIB_VERSION) return nullptr;
  return &o;
}

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<qmi_client_type> live;
  // Call with mu held. It compares the pointer without following it, so a handle already freed can
  // be passed in.
  bool live_locked(qmi_client_type h) const { return h && std::find(live.begin(), live.end(), h) != live.end(); }
};

Registry &reg() {
  static Registry *r = new Registry;
  return *r;
}

// Runs fn for a client that is still alive, counting it as in flight so that
// a release from another thread waits for it.
template <typename F>
void run_cb(qmi_client_type h, F fn) {
  Registry &r = reg();
  {
    std::lock_guard<std::mutex> g(r.mu);
    if (!r.live_locked(h)) return;
    // Counted under the same lock as the live check: a release either comes first, and the
    // callback is skipped, or finds the count raised.
    ++h->inflight;
  }
  // Runs without the lock, because the callback may send requests or release its own client, and
  // both take mu.
  fn();
  std::lock_guard<std::mutex> g(r.mu);
  // An orphan has left live already and its release did not wait, so this thread has the last use
  // of it and nobody needs waking.
  if (--h->inflight == 0 && h->orphan) {
    delete h;
    return;
  }
  r.cv.notify_all();
}

// Copies the handles so that callbacks can run without mu and may change live; an empty svc
// selects all services. A client can be released after the copy, which is why run_cb looks it up
// again.
std::vector<qmi_client_type> snapshot(const std::string &svc) {
  std::lock_guard<std::mutex> g(reg().mu);
  std::vector<qmi_client_type> out;
  for (qmi_client_type c : reg().live)
    if (svc.empty() || svc == c->svc->name) out.push_back(c);
  return out;
}

void service_gone(const std::string &svc) {
  for (qmi_client_type c : snapshot(svc)) {
    if (c->notifier) {
      run_cb(c, [c] {
        if (c->notify_cb) c->notify_cb(c, c->svc, QMI_CLIENT_SERVICE_COUNT_DEC, c->notify_data);
      });
    } else {
      run_cb(c, [c] {
        if (c->err_cb) c->err_cb(c, QMI_SERVICE_ERR, c->err_data);
      });
    }
  }
}

void on_event(const Msg &m) {
  if (m.verb == "qmi.ind") {
    std::string svc = m.str("svc");
    long long client = m.num("client", -1);
    unsigned msg_id = static_cast<unsigned>(m.num("msg", 0));
    // The API hands indications over as raw bytes, so the message is turned back into its text
    // line, which the callback can give to qmi_client_message_decode(). The buffer lives only
    // until this branch ends; a callback that needs it later must copy it.
    std::string buf = modemwire::encode(m);
    for (qmi_client_type c : snapshot(svc)) {
      if (c->notifier || c->remote != client || !c->ind_cb) continue;
      run_cb(c, [&] { c->ind_cb(c, msg_id, buf.data(), static_cast<unsigned>(buf.size()), c->ind_data); });
    }
  } else if (m.verb == "qmi.down") {
    service_gone(m.str("svc"));
  } else if (m.verb == "qmi.up") {
    for (qmi_client_type c : snapshot(m.str("svc"))) {
      if (!c->notifier) continue;
      run_cb(c, [c] {
        if (c->notify_cb) c->notify_cb(c, c->svc, QMI_CLIENT_SERVICE_COUNT_INC, c->notify_data);
      });
    }
  } else if (m.verb == "link.lost") {
    service_gone("");  // the modem restarted: every client is gone
  }
}

void ensure_subscribed() {
  static std::once_flag once;
  // One subscription serves all clients, as on_event picks the receivers. The flag is not cleared
  // by qmi_reset_for_tests(), so the subscription has to outlast a reset.
  std::call_once(once, [] { qmisim::subscribe("qmi.", "qmi", on_event); });
}

qmi_client_error_type map_call(qmisim::CallResult r) {
  switch (r) {
    case qmisim::CallResult::Ok:
      return QMI_NO_ERR;
    case qmisim::CallResult::Timeout:
      return QMI_TIMEOUT_ERR;
    default:
      return QMI_SERVICE_ERR;
  }
}

}  // namespace

extern "C" {

qmi_idl_service_object_type dms_get_service_object_internal_v01(int32_t maj, int32_t min, int32_t lib) {
  return service_object(kDms, maj, min, lib);
}
qmi_idl_service_object_type nas_get_service_object_internal_v01(int32_t maj, int32_t min, int32_t lib) {
  return service_object(kNas, maj, min, lib);
}
qmi_idl_service_object_type uim_get_service_object_internal_v01(int32_t maj, int32_t min, int32_t lib) {
  return service_object(kUim, maj, min, lib);
}
qmi_idl_service_object_type wds_get_service_object_internal_v01(int32_t maj, int32_t min, int32_t lib) {
  return service_object(kWds, maj, min, lib);
}

qmi_client_error_type qmi_client_notifier_init(qmi_idl_service_object_type service_obj, qmi_client_os_params *,
                                               qmi_client_type *user_handle) {
  if (!service_obj || !user_handle) return QMI_CLIENT_PARAM_ERR;
  ensure_subscribed();
  auto *c = new qmi_client_struct;
  c->svc = service_obj;
  // No request is sent: a notifier exists only on this side, and hears nothing until
  // qmi_client_register_notify_cb() sets its callback.
  c->notifier = true;
  std::lock_guard<std::mutex> g(reg().mu);
  reg().live.push_back(c);
  *user_handle = c;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_init_instance(qmi_idl_service_object_type service_obj, int, qmi_client_ind_cb ind_cb,
                                               void *ind_cb_data, qmi_client_os_params *, unsigned int timeout,
                                               qmi_client_type *user_handle) {
  if (!service_obj || !user_handle) return QMI_CLIENT_PARAM_ERR;
  ensure_subscribed();
  Msg q('Q', "qmi.open");
  q.set("svc", service_obj->name);
  Msg r;
  // Seconds are limited to 1 through 30 before the multiplication: 0 waits 1000 ms, 5 waits 5000
  // ms and 100 waits 30000 ms.
  int wait_ms = static_cast<int>(std::min(timeout ? timeout : 1u, 30u)) * 1000;
  qmi_client_error_type e = map_call(qmisim::call(q, r, wait_ms));
  if (e != QMI_NO_ERR) return e;
  if (r.verb != "ok" || !r.has("client")) return QMI_SERVICE_ERR;
  auto *c = new qmi_client_struct;
  c->svc = service_obj;
  c->remote = r.num("client", 0);
  c->ind_cb = ind_cb;
  c->ind_data = ind_cb_data;
  // Added last, once all fields are set. The caller's handle is written under the same lock, which
  // run_cb needs, so it is filled in before a first callback starts.
  std::lock_guard<std::mutex> g(reg().mu);
  reg().live.push_back(c);
  *user_handle = c;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_register_error_cb(qmi_client_type user_handle, qmi_client_error_cb err_cb,
                                                   void *err_cb_data) {
  std::lock_guard<std::mutex> g(reg().mu);
  if (!reg().live_locked(user_handle)) return QMI_CLIENT_INVALID_CLNT;
  user_handle->err_cb = err_cb;
  user_handle->err_data = err_cb_data;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_register_notify_cb(qmi_client_type user_handle, qmi_client_notify_cb notify_cb,
                                                    void *notify_cb_data) {
  const qmi_idl_service_object *svc;
  {
    std::lock_guard<std::mutex> g(reg().mu);
    if (!reg().live_locked(user_handle)) return QMI_CLIENT_INVALID_CLNT;
    user_handle->notify_cb = notify_cb;
    user_handle->notify_data = notify_cb_data;
    svc = user_handle->svc;
  }
  // A service that is up already is reported at once, from the library's thread.
  Msg q('Q', "qmi.svc");
  q.set("svc", svc->name);
  Msg r;
  // A failed or late answer is not an error for the caller: the callback stays registered and a
  // later qmi.up event reports the service.
  if (qmisim::call(q, r, 2000) == qmisim::CallResult::Ok && r.verb == "ok" && r.num("up", 0) == 1) {
    qmi_client_type c = user_handle;
    qmisim::post("qmi", [c] {
      run_cb(c, [c] {
        if (c->notify_cb) c->notify_cb(c, c->svc, QMI_CLIENT_SERVICE_COUNT_INC, c->notify_data);
      });
    });
  }
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_send_msg_sync(qmi_client_type user_handle, unsigned int msg_id, void *req_c_struct,
                                               unsigned int req_c_struct_len, void *resp_c_struct,
                                               unsigned int resp_c_struct_len, unsigned int timeout_msecs) {
  std::string svc;
  long long remote;
  {
    std::lock_guard<std::mutex> g(reg().mu);
    if (!reg().live_locked(user_handle) || user_handle->notifier) return QMI_CLIENT_INVALID_CLNT;
    svc = user_handle->svc->name;
    // From here on only these copies are used, so mu stays free during the wait and dispatcher
    // callbacks go on.
    remote = user_handle->remote;
  }
  const qmisim::Codec *codec = qmisim::find_codec(svc.c_str(), msg_id);
  if (!codec) return QMI_CLIENT_PARAM_ERR;
  if (codec->req_size && (!req_c_struct || req_c_struct_len != codec->req_size)) return QMI_CLIENT_PARAM_ERR;
  if (!resp_c_struct || resp_c_struct_len != codec->resp_size) return QMI_CLIENT_PARAM_ERR;
  Msg q('Q', "qmi.req");
  q.set("svc", svc).setn("client", remote).setn("msg", msg_id);
  if (codec->enc_req && !codec->enc_req(req_c_struct, q)) return QMI_CLIENT_PARAM_ERR;
  Msg r;
  qmi_client_error_type e = map_call(qmisim::call(q, r, timeout_msecs ? static_cast<int>(timeout_msecs) : 5000));
  if (e != QMI_NO_ERR) return e;
  if (r.verb != "ok") return QMI_SERVICE_ERR;
  // Errors returned above leave the caller's structure as it was.
  std::memset(resp_c_struct, 0, resp_c_struct_len);
  if (!codec->dec_resp(r, resp_c_struct)) {
    // A failed request may carry the result alone; every response begins with it.
    std::memset(resp_c_struct, 0, resp_c_struct_len);
    long long res = r.num("result", -1), err = r.num("error", -1);
    // With result QMI_RESULT_FAILURE and error=16 the caller gets QMI_NO_ERR and must read the
    // result field; error=70000 does not fit the 16-bit field and ends as QMI_INTERNAL_ERR with a
    // zeroed structure.
    if (res != QMI_RESULT_FAILURE || err < 0 || err > 0xffff) return QMI_INTERNAL_ERR;
    auto *head = static_cast<qmi_response_t *>(resp_c_struct);
    head->result = QMI_RESULT_FAILURE;
    head->error = static_cast<uint16_t>(err);
  }
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_message_decode(qmi_client_type user_handle, qmi_idl_type_of_message_type req_resp_ind,
                                                unsigned int message_id, const void *p_src, unsigned int src_length,
                                                void *p_dst, unsigned int dst_length) {
  std::string svc;
  {
    std::lock_guard<std::mutex> g(reg().mu);
    if (!reg().live_locked(user_handle)) return QMI_CLIENT_INVALID_CLNT;
    svc = user_handle->svc->name;
  }
  if (req_resp_ind != QMI_IDL_INDICATION || !p_src || !p_dst) return QMI_CLIENT_PARAM_ERR;
  // on_event passes the line with its '\n', which decode() would refuse as part of the last word.
  std::string_view line(static_cast<const char *>(p_src), src_length);
  while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Msg m;
  if (!modemwire::decode(line, m)) return QMI_INTERNAL_ERR;
  if (!qmisim::decode_indication(svc.c_str(), message_id, m, p_dst, dst_length)) return QMI_INTERNAL_ERR;
  return QMI_NO_ERR;
}

qmi_client_error_type qmi_client_release(qmi_client_type user_handle) {
  Registry &r = reg();
  bool notifier;
  long long remote;
  bool delete_now;
  {
    std::unique_lock<std::mutex> l(r.mu);
    auto it = std::find(r.live.begin(), r.live.end(), user_handle);
    if (!user_handle || it == r.live.end()) return QMI_CLIENT_INVALID_CLNT;
    // Leaves live first, so that run_cb starts no further callback for it.
    r.live.erase(it);
    // Waiting on the dispatcher thread would deadlock, since the callback to wait for is further
    // up this same stack. With inflight at 0 there, the running callback is not this client's, and
    // the client is freed below.
    if (qmisim::on_dispatcher("qmi")) {
      // Released from inside one of its callbacks: run_cb frees it when that ends.
      if (user_handle->inflight > 0) user_handle->orphan = true;
    } else {
      r.cv.wait(l, [&] { return user_handle->inflight == 0; });
    }
    delete_now = !user_handle->orphan;
    notifier = user_handle->notifier;
    remote = user_handle->remote;
  }
  if (!notifier) {
    Msg q('Q', "qmi.close");
    q.setn("client", remote);
    Msg resp;
    // The answer is ignored: the client is gone on this side whatever the modem says. The call can
    // hold the caller for up to a second.
    qmisim::call(q, resp, 1000);
  }
  if (delete_now) delete user_handle;
  return QMI_NO_ERR;
}

}  // extern "C"

namespace qmisim {
// Sends no qmi.close, because the connection is already dropped when this runs.
void qmi_reset_for_tests() {
  std::lock_guard<std::mutex> g(reg().mu);
  for (qmi_client_type c : reg().live) delete c;  // the dispatchers are idle now
  reg().live.clear();
}
}  // namespace qmisim
