// Data-call library stand-in: service handles, call parameters, start/stop,
// the call's interface and addresses, and the connect / no-network events.
#include "qmi/dsi.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>

#include "qmi/cb_registry.h"
#include "qmi/dsi_hooks.h"
#include "qmi/modem_link.h"

namespace {

using modemwire::Msg;

// One data call. Its parameters reach the modem only with dsi_start_data_call. call, cb and user
// are set before the handle enters the registry and stay fixed, so a callback reads them without
// the registry lock; started, inflight and orphan change under it.
struct Handle {
  long long call = 0;  // the modem's id of this call object
  dsi_net_ev_cb cb = nullptr;
  void *user = nullptr;
  int profile = 0;
  std::string apn, user_name, password;
  int auth = -1;
  int tech = 0;
  int ip_family = DSI_IP_VERSION_4;
  bool started = false;  // a start was accepted and no no-network event came since
  int inflight = 0;
  bool orphan = false;
};

// Allocated once and not destroyed, because the detached dispatcher thread may still look up
// handles while the process exits.
qmisim::CbRegistry<Handle> &handles() {
  static auto *r = new qmisim::CbRegistry<Handle>;
  return *r;
}

std::atomic<bool> g_init{false};

// Runs on the "dsi" dispatcher thread. snapshot returns bare pointers after dropping the registry
// lock, so with and run look each one up again before touching it. The callback runs without that
// lock and may therefore call the functions below; inflight keeps its handle from being freed
// meanwhile.
void on_event(const Msg &m) {
  if (m.verb == "dsi.evt") {
    long long call = m.num("call", -1);
    int evt = static_cast<int>(m.num("evt", 0));
    bool has_qos = m.has("qos.status");
    dsi_evt_payload_t payload{};
    payload.qos_info.flow_id = static_cast<unsigned long>(m.num("qos.flow", 0));
    payload.qos_info.status = static_cast<int>(m.num("qos.status", 0));
    for (Handle *h : handles().snapshot([&](const Handle &x) { return x.call == call; })) {
      // Cleared before the callback runs, so that a start made inside the callback is not undone
      // and a later link loss does not report the same end twice.
      if (evt == DSI_EVT_NET_NO_NET) handles().with(h, [](Handle *p) { p->started = false; });
      handles().run(h, [&] {
        if (h->cb) h->cb(h, h->user, static_cast<dsi_net_evt_t>(evt), has_qos ? &payload : nullptr);
      });
    }
  } else if (m.verb == "link.lost") {
    // The modem went away: every call it carried is gone.
    for (Handle *h : handles().snapshot([](const Handle &x) { return x.started; })) {
      handles().with(h, [](Handle *p) { p->started = false; });
      handles().run(h, [&] {
        if (h->cb) h->cb(h, h->user, DSI_EVT_NET_NO_NET, nullptr);
      });
    }
  }
}

// A second subscription would deliver each event twice, so repeated dsi_init calls share this one.
void ensure_subscribed() {
  static std::once_flag once;
  std::call_once(once, [] { qmisim::subscribe("dsi.", "dsi", on_event); });
}

bool call_ok(Msg q, Msg &r, int timeout_ms = 5000) {
  return qmisim::call(std::move(q), r, timeout_ms) == qmisim::CallResult::Ok && r.verb == "ok";
}

// False for a null, unknown or released handle; call is then left unset and must not be read.
bool handle_call_id(dsi_hndl_t hndl, long long &call) {
  return handles().with(static_cast<Handle *>(hndl), [&](Handle *h) { call = h->call; });
}

// Connected call details; false when the call is not connected.
bool call_info(dsi_hndl_t hndl, Msg &r) {
  long long call;
  if (!handle_call_id(hndl, call)) return false;
  Msg q('Q', "dsi.info");
  q.setn("call", call);
  return call_ok(q, r) && r.str("state") == "connected";
}

// Family word at byte 0, address bytes from byte 8, for both families.
bool fill_addr(const std::string &text, dsi_addr_t &a) {
  std::memset(&a, 0, sizeof a);
  // An absent address, such as a second DNS server, is no error: the entry stays zeroed with
  // valid_addr 0.
  if (text.empty()) return true;
  auto *raw = reinterpret_cast<unsigned char *>(&a.addr);
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    a.addr.ss_family = AF_INET;
    std::memcpy(raw + DSI_ADDR_BYTES_OFFSET, buf, 4);
  } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    a.addr.ss_family = AF_INET6;
    std::memcpy(raw + DSI_ADDR_BYTES_OFFSET, buf, 16);
  } else {
    return false;
  }
  a.valid_addr = 1;
  return true;
}

bool fill_set(const Msg &r, const std::string &fam, dsi_addr_info_t &info) {
  std::memset(&info, 0, sizeof info);
  info.iface_mask = static_cast<unsigned>(r.num(fam + ".mask", 0));
  info.gtwy_mask = info.iface_mask;
  return fill_addr(r.str(fam + ".addr"), info.iface_addr_s) && fill_addr(r.str(fam + ".gw"), info.gtwy_addr_s) &&
         fill_addr(r.str(fam + ".dns1"), info.dnsp_addr_s) && fill_addr(r.str(fam + ".dns2"), info.dnss_addr_s);
}

std::mutex g_hook_mu;
std::function<void()> g_request_hook;

void run_request_hook() {
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> g(g_hook_mu);
    fn = g_request_hook;
  }
  if (fn) fn();
}

}  // namespace

void dsisim::set_request_hook(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(g_hook_mu);
  g_request_hook = std::move(fn);
}

extern "C" {

int dsi_init(int mode) {
  if (mode != DSI_MODE_GENERAL) return DSI_ERROR;
  ensure_subscribed();
  Msg r;
  if (!call_ok(Msg('Q', "dsi.init"), r)) return DSI_ERROR;
  g_init = true;
  return DSI_SUCCESS;
}

dsi_hndl_t dsi_get_data_srvc_hndl(dsi_net_ev_cb user_cb_fn, void *user_data) {
  if (!g_init || !user_cb_fn) return nullptr;
  Msg r;
  if (!call_ok(Msg('Q', "dsi.open"), r) || !r.has("call")) return nullptr;
  auto *h = new Handle;
  h->call = r.num("call", 0);
  h->cb = user_cb_fn;
  h->user = user_data;
  handles().add(h);
  return h;
}

// The call id is read first, because the lookup fails once remove has taken the handle out. From
// another thread remove waits for this handle's running callback, so the caller must not hold a
// lock that callback needs. Inside the callback it returns Orphaned, and the registry's run
// deletes the handle when the callback returns.
void dsi_rel_data_srvc_hndl(dsi_hndl_t hndl) {
  auto *h = static_cast<Handle *>(hndl);
  long long call;
  if (!handle_call_id(hndl, call)) return;
  qmisim::Removed how = handles().remove(h, qmisim::on_dispatcher("dsi"));
  if (how == qmisim::Removed::NotFound) return;
  Msg q('Q', "dsi.close");
  q.setn("call", call);
  Msg r;
  call_ok(q, r, 1000);
  if (how == qmisim::Removed::DeleteNow) delete h;
}

int dsi_set_data_call_param(dsi_hndl_t hndl, dsi_call_param_identifier_t identifier, dsi_call_param_value_t *info) {
  if (!info) return DSI_ERROR;
  bool ok = false;
  handles().with(static_cast<Handle *>(hndl), [&](Handle *h) {
    auto text = [&](std::string &dst) {
      if (!info->buf_val) return false;
      // The length comes from the terminator, not from num_val. Looking at 151 bytes is enough: a
      // text of 150 characters gives n = 150 and passes, a longer one gives 151.
      size_t n = strnlen(info->buf_val, DSI_CALL_PARAM_TEXT_MAX + 1);
      if (n > DSI_CALL_PARAM_TEXT_MAX) return false;  // refused, not cut
      dst.assign(info->buf_val, n);
      return true;
    };
    switch (identifier) {
      case DSI_CALL_INFO_UMTS_PROFILE_IDX:
        ok = info->num_val >= 0 && info->num_val <= 24;
        if (ok) h->profile = info->num_val;
        break;
      case DSI_CALL_INFO_APN_NAME:
        ok = text(h->apn);
        break;
      case DSI_CALL_INFO_USERNAME:
        ok = text(h->user_name);
        break;
      case DSI_CALL_INFO_PASSWORD:
        ok = text(h->password);
        break;
      case DSI_CALL_INFO_AUTH_PREF:
        ok = info->num_val >= 0 && info->num_val <= 3;
        if (ok) h->auth = info->num_val;
        break;
      case DSI_CALL_INFO_TECH_PREF:
        ok = info->num_val >= 0;
        if (ok) h->tech = info->num_val;
        break;
      case DSI_CALL_INFO_IP_FAMILY:
        ok = info->num_val == DSI_IP_VERSION_4 || info->num_val == DSI_IP_VERSION_6 ||
             info->num_val == DSI_IP_VERSION_4_6;
        if (ok) h->ip_family = info->num_val;
        break;
      default:
        ok = false;
    }
  });
  return ok ? DSI_SUCCESS : DSI_ERROR;
}

int dsi_start_data_call(dsi_hndl_t hndl) {
  Msg q('Q', "dsi.start");
  if (!handles().with(static_cast<Handle *>(hndl), [&](Handle *h) {
        q.setn("call", h->call).setn("profile", h->profile).set("apn", h->apn).set("user", h->user_name);
        q.set("pass", h->password).setn("auth", h->auth).setn("ip", h->ip_family).setn("tech", h->tech);
      }))
    return DSI_ERROR;
  Msg r;
  if (!call_ok(q, r)) return DSI_ERROR;
  handles().with(static_cast<Handle *>(hndl), [](Handle *h) { h->started = true; });
  run_request_hook();
  return DSI_SUCCESS;
}

int dsi_stop_data_call(dsi_hndl_t hndl) {
  long long call;
  if (!handle_call_id(hndl, call)) return DSI_ERROR;
  Msg q('Q', "dsi.stop");
  q.setn("call", call);
  Msg r;
  if (!call_ok(q, r)) return DSI_ERROR;
  run_request_hook();
  return DSI_SUCCESS;
}

int dsi_get_device_name(dsi_hndl_t hndl, char *buf, int len) {
  if (!buf || len <= 0) return DSI_ERROR;
  Msg r;
  if (!call_info(hndl, r)) return DSI_ERROR;
  std::string name = r.str("iface");
  // len must cover the terminator too: a name of 6 characters needs a len of 7.
  if (name.empty() || name.size() >= static_cast<size_t>(len)) return DSI_ERROR;
  std::memcpy(buf, name.c_str(), name.size() + 1);
  return DSI_SUCCESS;
}

// A missing family takes no slot: a call with only IPv6 has it in info_ptr[0]. The number of sets
// is not returned and the entries after them are not written, so the caller should clear the array
// beforehand.
int dsi_get_ip_addr(dsi_hndl_t hndl, dsi_addr_info_t *info_ptr, int len) {
  if (!info_ptr || len <= 0) return DSI_ERROR;
  Msg r;
  if (!call_info(hndl, r)) return DSI_ERROR;
  int n = 0;
  for (const char *fam : {"v4", "v6"}) {
    if (n >= len) break;
    if (!r.has(std::string(fam) + ".addr")) continue;
    if (!fill_set(r, fam, info_ptr[n])) return DSI_ERROR;
    ++n;
  }
  return n > 0 ? DSI_SUCCESS : DSI_ERROR;
}

dsi_data_bearer_tech_t dsi_get_current_data_bearer_tech(dsi_hndl_t hndl) {
  Msg r;
  if (!call_info(hndl, r)) return DSI_DATA_BEARER_TECH_UNKNOWN;
  long long t = r.num("bearer", 0);
  if (t < 0 || t > DSI_DATA_BEARER_TECH_MAX) return DSI_DATA_BEARER_TECH_UNKNOWN;
  return static_cast<dsi_data_bearer_tech_t>(t);
}

}  // extern "C"

namespace qmisim {
void dsi_reset_for_tests() {
  handles().clear();
  g_init = false;
}
}  // namespace qmisim
