// WWAN data-call API: eight profiles, each a data-call handle bound to the
// modem's stored 3GPP profile of the same index.
#include <cstring>

#include "ks_common_api/ks_internal.h"
#include "platform/platform.h"

namespace {

// One row of the trace table: an event code and the name printed for it.
struct event_strings_s {
  int evt;
  const char *str;
};

// Names for the trace line of the event callback, searched in order.
const event_strings_s event_string_tbl[20] = {
    {DSI_EVT_INVALID, "DSI_EVT_INVALID"},
    {DSI_EVT_NET_IS_CONN, "DSI_EVT_NET_IS_CONN"},
    {DSI_EVT_NET_NO_NET, "DSI_EVT_NET_NO_NET"},
    {DSI_EVT_PHYSLINK_DOWN_STATE, "DSI_EVT_PHYSLINK_DOWN_STATE"},
    {DSI_EVT_PHYSLINK_UP_STATE, "DSI_EVT_PHYSLINK_UP_STATE"},
    {DSI_EVT_NET_RECONFIGURED, "DSI_EVT_NET_RECONFIGURED"},
    {DSI_EVT_QOS_STATUS_IND, "DSI_EVT_QOS_STATUS_IND"},
    {DSI_EVT_NET_NEWADDR, "DSI_EVT_NET_NEWADDR"},
    {DSI_EVT_NET_DELADDR, "DSI_EVT_NET_DELADDR"},
    {DSI_NET_TMGI_ACTIVATED, "DSI_NET_TMGI_ACTIVATED"},
    {DSI_NET_TMGI_DEACTIVATED, "DSI_NET_TMGI_DEACTIVATED"},
    {DSI_NET_TMGI_LIST_CHANGED, "DSI_NET_TMGI_LIST_CHANGED"},
    {DSI_NET_HANDOFF, "DSI_NET_HANDOFF"},
};
// Rows in use. The table has 20 slots and the rest are zero-filled with a null name, so the search
// must stop here; a new row needs a higher count.
constexpr int kEventRows = 13;

// Null means the code has no row, and the event callback then prints no trace line.
const char *event_name(int evt) {
  for (int i = 0; i < kEventRows; ++i)
    if (event_string_tbl[i].evt == evt) return event_string_tbl[i].str;
  return nullptr;
}

// Profile ids start at 1. This test has to come before entry, which does no check of its own.
bool id_valid(int profileId) {
  if (profileId >= 1 && profileId <= KS_WWAN_MAX_PROFILES) return true;
  KS_LOGE("profileId is invalid, must between 1-8.");
  return false;
}

// Guards calls that need the DSI library, which KS_WWAN_Initialize starts.
bool initialised() {
  if (ks::state().dsi_init_flag) return true;
  KS_LOGE("need exec KS_WWAN_Initialize previous.");
  return false;
}

// Maps id 1 to slot 0 and id 8 to slot 7.
ks::ks_dsi_call_info_t &entry(int profileId) { return ks::state().dsi_net_hndl[static_cast<size_t>(profileId - 1)]; }

// Handles are created on first use, so most calls that need one go through here instead of relying
// on an earlier call.
bool handle_ready(int profileId) {
  if (ks_dsi_srvc_hndl_init(profileId) == 0) return true;
  KS_LOGE("dsi_srvc_hndl_init failed.");
  return false;
}

// A text is passed as pointer and length, otherwise num is passed as the value: "internet" gives
// num_val 8, and a null text with num 3 gives 3. The cast is needed because the DSI field is not
// const.
bool set_param(dsi_hndl_t h, dsi_call_param_identifier_t id, const char *text, int num) {
  dsi_call_param_value_t v{};
  v.buf_val = const_cast<char *>(text);
  v.num_val = text ? static_cast<int>(std::strlen(text)) : num;
  return dsi_set_data_call_param(h, id, &v) == DSI_SUCCESS;
}

// Bounds of the stored profile: longer text is refused rather than cut.
bool fits(const char *s, size_t max) { return !s || strnlen(s, max + 1) <= max; }

// A null target or a length of 0 or less skips the field, so a caller can leave out a value by
// giving length 0.
void copy_field(char *dst, int len, const char *src) {
  if (dst && len > 0) ks::copy_cut(dst, len, src);
}

}  // namespace

extern "C" {

// Creates the DSI handle of a profile once and gives it its defaults; later calls return 0 at
// once. The first call also runs the profile reconciliation if that has not yet succeeded, and
// without it no handle is made.
IOT_API int ks_dsi_srvc_hndl_init(int profileId) {
  if (profileId < 1 || profileId > KS_WWAN_MAX_PROFILES) return -1;
  ks::ks_dsi_call_info_t &e = entry(profileId);
  if (e.handle) return 0;
  if (!ks::state().profile_init_flag && ks_qmi_wds_profile_init() != 0) return -1;
  // The address of the entry comes back as user_data in ks_dsi_net_ev_cb, so entries must not move
  // while their handle is in use.
  dsi_hndl_t h = dsi_get_data_srvc_hndl(ks_dsi_net_ev_cb, &e);
  if (!h) {
    KS_LOGE("get data srvc hndl failed.");
    return -1;
  }
  e.call_status = E_KS_WWAN_CALL_STATUS_IDLE;
  std::strcpy(e.tech, "AUTOMATIC");
  set_param(h, DSI_CALL_INFO_TECH_PREF, nullptr, 0);
  // The family is also kept as text, because KS_WWAN_GetIPAddr reads it to decide how many
  // addresses to ask for.
  std::strcpy(e.family, "IP");
  set_param(h, DSI_CALL_INFO_IP_FAMILY, nullptr, DSI_IP_VERSION_4);
  e.profile = profileId;
  set_param(h, DSI_CALL_INFO_UMTS_PROFILE_IDX, nullptr, profileId);
  // Stored last: a non-null handle is the mark by which later calls take the entry as set up.
  e.handle = h;
  return 0;
}

// Called by the DSI library for each event of a handle. It updates the entry, prints a trace line
// for named events and, on connect and no-network, passes the profile's status to the host's
// handler.
IOT_API void ks_dsi_net_ev_cb(dsi_hndl_t hndl, void *user_data, dsi_net_evt_t evt, dsi_evt_payload_t *payload_ptr) {
  int ev = static_cast<int>(evt);
  if (ev < 1 || ev > 19) return;
  auto *e = static_cast<ks::ks_dsi_call_info_t *>(user_data);
  char suffix[64] = "";
  if (ev == DSI_EVT_NET_IS_CONN || ev == DSI_EVT_NET_NO_NET) {
    if (e) {
      // The same mutex is held by the start and stop calls, so this update waits until they have
      // written their interim status. The notify wakes threads waiting for a change.
      std::lock_guard<std::mutex> g(e->mutex);
      e->call_status = ev == DSI_EVT_NET_IS_CONN ? E_KS_WWAN_CALL_STATUS_CONNECTED : E_KS_WWAN_CALL_STATUS_IDLE;
      e->cond.notify_all();
    }
  } else if (ev == DSI_EVT_QOS_STATUS_IND) {
    if (payload_ptr) {
      const dsi_qos_info_t &q = payload_ptr->qos_info;
      switch (q.status) {
        case DSI_QOS_ACTIVATED_EV:
          // The flow id is kept because the suspended event below prints the stored one, not one
          // from its payload. The gone event resets it to 0.
          if (e) e->qos_info.flow_id = q.flow_id;
          std::snprintf(suffix, sizeof suffix, " ACTIVATED - QOS Flow ID [0x%lx]", q.flow_id);
          break;
        case DSI_QOS_SUSPENDED_EV:
          std::snprintf(suffix, sizeof suffix, " SUSPENDED - QOS Flow ID [0x%lx]", e ? e->qos_info.flow_id : 0UL);
          break;
        case DSI_QOS_GONE_EV:
          if (e) e->qos_info.flow_id = 0;
          std::snprintf(suffix, sizeof suffix, " RELEASED");
          break;
        // These states add no text, but the event is still traced; a state not listed leaves the
        // callback without a trace line.
        case 4:
        case 5:
        case 6:
        case 16:
        case 17:
          break;
        default:
          KS_LOGD("Received unsupported event [%d]", ev);
          return;
      }
    }
  } else if (ev == 9 || ev == 12 || ev >= 14) {
    return;
  }
  if (const char *name = event_name(ev)) plat::console_printf("<<< callback received event [%s]%s\r\n", name, suffix);
  if (ev != DSI_EVT_NET_IS_CONN && ev != DSI_EVT_NET_NO_NET) return;
  ks::ks_call_status_cb_t cb;
  {
    // Handler and context are copied together under the lock, so they belong to each other. The
    // call follows after the release, so the handler may register another one.
    std::lock_guard<std::mutex> g(ks::state().cb_mu);
    cb = ks::state().call_status_cb;
  }
  if (!cb.callback) return;
  auto &tbl = ks::state().dsi_net_hndl;
  for (size_t i = 0; i < tbl.size(); ++i) {
    // The handle is looked up to find the profile id, slot 2 being profile 3. Slots without a
    // handle hold null, so a null hndl must not match.
    if (tbl[i].handle.load() == hndl && hndl) {
      // The status is read from the entry at this point, so the handler gets the current value,
      // which a later start or stop may have changed since the event.
      cb.callback(static_cast<int>(i) + 1, static_cast<E_KS_WWAN_CALL_STATUS_T>(tbl[i].call_status.load()),
                  cb.contextPtr);
      return;
    }
  }
  KS_LOGW("profileIdx not match.");
}

// There is one handler for all profiles; a new one replaces the old, and null turns the calls off.
IOT_API int KS_WWAN_AddConnStateEventHandler(KS_WWAN_ConnectionStateHandlerFunc_t handler, void *contextPtr) {
  std::lock_guard<std::mutex> g(ks::state().cb_mu);
  ks::state().call_status_cb.callback = handler;
  ks::state().call_status_cb.contextPtr = contextPtr;
  return 0;
}

// May succeed once; a further call returns -1 and changes nothing. It must come before the calls
// that check initialised.
IOT_API int KS_WWAN_Initialize(void) {
  ks::State &s = ks::state();
  if (s.dsi_init_flag) {
    KS_LOGE("KS_WWAN_Initialize has been initialized!");
    return -1;
  }
  // Entries are reset before the library starts, so that no event can meet old values.
  for (auto &e : s.dsi_net_hndl) {
    e.handle = nullptr;
    std::memset(e.tech, 0, sizeof e.tech);
    std::memset(e.family, 0, sizeof e.family);
    e.profile = 0;
    e.call_status = E_KS_WWAN_CALL_STATUS_IDLE;
    e.qos_info.flow_id = 0;
    e.qos_info.qos_granted_info = 0;
  }
  int rc = dsi_init(DSI_MODE_GENERAL);
  if (rc != DSI_SUCCESS) {
    KS_LOGE("dsi_init failed, result:%d.", rc);
    return -1;
  }
  // Raised only on success, so a failed start can be tried again.
  s.dsi_init_flag = true;
  return 0;
}

// Reads the profile stored in the modem, not the values set on the handle. All three buffers must
// be non-null, even those whose length of 0 skips them.
IOT_API int KS_WWAN_GetAPN(int profileId, char *apn, int apnLen, char *userName, int userLen, char *password,
                           int pwdLen) {
  if (!id_valid(profileId)) return -1;
  if (!apn) {
    KS_LOGE("parameter is invalid, apn is null.");
    return -1;
  }
  if (!userName) {
    KS_LOGE("parameter is invalid, userName is null.");
    return -1;
  }
  if (!password) {
    KS_LOGE("parameter is invalid, password is null.");
    return -1;
  }
  if (!initialised() || !handle_ready(profileId)) return -1;
  wds_get_profile_settings_resp_t p{};
  if (ks::wds_get_profile(profileId, &p) != 0) return -1;
  // A field the modem did not mark as valid is returned as an empty text.
  copy_field(apn, apnLen, p.apn_name_valid ? p.apn_name : "");
  copy_field(userName, userLen, p.username_valid ? p.username : "");
  copy_field(password, pwdLen, p.password_valid ? p.password : "");
  return 0;
}

IOT_API int KS_WWAN_SetAPN(int profileId, const char *apn, const char *userName, const char *password) {
  if (!id_valid(profileId)) return -1;
  if (!apn) {
    KS_LOGE("parameter is invalid, apn is null.");
    return -1;
  }
  // Checked before anything is changed; the strcpy calls below rely on it for their bounds.
  if (!fits(apn, WDS_APN_NAME_MAX) || !fits(userName, WDS_USER_MAX) || !fits(password, WDS_USER_MAX)) {
    KS_LOGE("parameter is invalid, apn, userName or password is too long.");
    return -1;
  }
  if (!initialised() || !handle_ready(profileId)) return -1;
  dsi_hndl_t h = entry(profileId).handle;
  // The values go to the handle first and to the stored profile afterwards. If a handle setting
  // fails, the stored profile is not touched.
  if (!set_param(h, DSI_CALL_INFO_APN_NAME, apn, 0)) {
    KS_LOGE("set apn failed.");
    return -1;
  }
  if (userName && !set_param(h, DSI_CALL_INFO_USERNAME, userName, 0)) {
    KS_LOGE("set userName failed.");
    return -1;
  }
  if (password && !set_param(h, DSI_CALL_INFO_PASSWORD, password, 0)) {
    KS_LOGE("set password failed.");
    return -1;
  }
  wds_modify_profile_settings_req_t req{};
  req.profile.profile_type = WDS_PROFILE_TYPE_3GPP;
  req.profile.profile_index = static_cast<uint8_t>(profileId);
  req.apn_name_valid = 1;
  std::strcpy(req.apn_name, apn);
  // A null userName leaves both stored fields out of the request, so a password given alone
  // reaches the handle but not the stored profile.
  if (userName) {
    req.username_valid = 1;
    std::strcpy(req.username, userName);
    if (password) {
      req.password_valid = 1;
      std::strcpy(req.password, password);
    }
  }
  return ks::wds_modify_profile(req);
}

// One version is needed in three forms: as text in the entry, as a number for the handle and as a
// PDP type for the stored profile. An unknown value is refused before any of them is written.
IOT_API int KS_WWAN_SetIPVersion(int profileId, E_KS_WWAN_IP_VERSION_T ip_version) {
  if (!id_valid(profileId) || !initialised() || !handle_ready(profileId)) return -1;
  const char *family;
  uint8_t pdp;
  switch (ip_version) {
    case E_KS_IP_VERSION_4:
      family = "IP";
      pdp = WDS_PDP_TYPE_IPV4;
      break;
    case E_KS_VERSION_6:
      family = "IPV6";
      pdp = WDS_PDP_TYPE_IPV6;
      break;
    case E_KS_IP_VERSION_4_6:
      family = "IPV4V6";
      pdp = WDS_PDP_TYPE_IPV4V6;
      break;
    default:
      KS_LOGE("ip_version:%d is invalid.", static_cast<int>(ip_version));
      return -1;
  }
  ks::ks_dsi_call_info_t &e = entry(profileId);
  std::strcpy(e.family, family);
  // The enum value is passed on unchanged, so its values must agree with the DSI version numbers.
  if (!set_param(e.handle, DSI_CALL_INFO_IP_FAMILY, nullptr, static_cast<int>(ip_version))) {
    KS_LOGE("set ip_version failed.");
    return -1;
  }
  wds_modify_profile_settings_req_t req{};
  req.profile.profile_type = WDS_PROFILE_TYPE_3GPP;
  req.profile.profile_index = static_cast<uint8_t>(profileId);
  req.pdp_type_valid = 1;
  req.pdp_type = pdp;
  return ks::wds_modify_profile(req);
}

IOT_API int KS_WWAN_SetAuthPref(int profileId, E_KS_WWAN_AUTH_PREF_T auth) {
  if (!id_valid(profileId)) return -1;
  // The unsigned cast lets one comparison cover both ends, as -1 becomes a very large number.
  if (static_cast<unsigned>(auth) > E_KS_AUTH_PREF_PAP_CHAP_BOTH_ALLOWED) {
    KS_LOGE("auth :%d is invalid.", static_cast<int>(auth));
    return -1;
  }
  if (!initialised() || !handle_ready(profileId)) return -1;
  // Applies to the handle alone; in contrast to the APN, nothing is written to the stored profile.
  if (!set_param(entry(profileId).handle, DSI_CALL_INFO_AUTH_PREF, nullptr, static_cast<int>(auth))) {
    KS_LOGE("set auth_pref failed.");
    return -1;
  }
  return 0;
}

IOT_API int KS_WWAN_StartDataCall(int profileId) {
  if (!id_valid(profileId) || !initialised() || !handle_ready(profileId)) return -1;
  ks::ks_dsi_call_info_t &e = entry(profileId);
  if (e.call_status == E_KS_WWAN_CALL_STATUS_CONNECTED) {
    KS_LOGE("profileId:%d has been connected.", profileId);
    return -1;
  }
  // CONNECTING is set before the request, so that a connect event arriving at
  // once is not overwritten; the lock is not held across the request, which
  // may wait for that very event to be handled.
  int before;
  {
    std::lock_guard<std::mutex> g(e.mutex);
    before = e.call_status.exchange(E_KS_WWAN_CALL_STATUS_CONNECTING);
  }
  int rc = dsi_start_data_call(e.handle);
  if (rc < 0) {
    KS_LOGE("dsi_start_data_call failed.result:%d", rc);
    std::lock_guard<std::mutex> g(e.mutex);
    int expected = E_KS_WWAN_CALL_STATUS_CONNECTING;
    e.call_status.compare_exchange_strong(expected, before);
    return -1;
  }
  return 0;
}

IOT_API int KS_WWAN_StopDataCall(int profileId) {
  if (!id_valid(profileId) || !initialised() || !handle_ready(profileId)) return -1;
  ks::ks_dsi_call_info_t &e = entry(profileId);
  // As in StartDataCall: the no-network event may come before the request returns.
  int before;
  {
    std::lock_guard<std::mutex> g(e.mutex);
    before = e.call_status.exchange(E_KS_WWAN_CALL_STATUS_DISCONNECTING);
  }
  if (dsi_stop_data_call(e.handle) != DSI_SUCCESS) {
    KS_LOGE("dsi_stop_data_call failed.");
    std::lock_guard<std::mutex> g(e.mutex);
    int expected = E_KS_WWAN_CALL_STATUS_DISCONNECTING;
    e.call_status.compare_exchange_strong(expected, before);
    return -1;
  }
  return 0;
}

// Reads the stored status without asking the modem, so it needs neither a handle nor an
// initialised library.
IOT_API int KS_WWAN_GetDataState(int profileId, E_KS_WWAN_CALL_STATUS_T *status) {
  if (!id_valid(profileId)) return -1;
  if (!status) {
    KS_LOGE("status is null.");
    return -1;
  }
  *status = static_cast<E_KS_WWAN_CALL_STATUS_T>(entry(profileId).call_status.load());
  return 0;
}

IOT_API int KS_WWAN_GetDeviceName(int profileId, char *buf, int len) {
  if (!id_valid(profileId)) return -1;
  if (!buf) {
    KS_LOGE("buf is null.");
    return -1;
  }
  if (!initialised()) return -1;
  ks::ks_dsi_call_info_t &e = entry(profileId);
  // Needed before the handle is used: CONNECTED is set by an event of the handle, so one exists.
  // That is why handle_ready is not called here.
  if (e.call_status != E_KS_WWAN_CALL_STATUS_CONNECTED) {
    KS_LOGE("get deviceNamefailed, APN:%d not connected.", profileId);
    return -1;
  }
  return dsi_get_device_name(e.handle, buf, len);
}

IOT_API int KS_WWAN_GetIPAddr(int profileId, KS_wwan_ip_addr_t *info_ptr) {
  if (!info_ptr) {
    KS_LOGE("info_ptr is null.");
    return -1;
  }
  // Cleared before the other checks, so a failed call with a valid pointer does not leave old
  // flags set.
  info_ptr->v4_valid = 0;
  info_ptr->v6_valid = 0;
  if (!id_valid(profileId) || !initialised()) return -1;
  ks::ks_dsi_call_info_t &e = entry(profileId);
  if (e.call_status != E_KS_WWAN_CALL_STATUS_CONNECTED) {
    KS_LOGE("get ip addr failed, profileId:%d not connected.", profileId);
    return -1;
  }
  // A dual-stack profile can have one address of each family, so two are requested; "IP" and
  // "IPV6" ask for one.
  int n = std::strcmp(e.family, "IPV4V6") == 0 ? 2 : 1;
  dsi_addr_info_t addrs[2];
  std::memset(addrs, 0, sizeof addrs);
  if (dsi_get_ip_addr(e.handle, addrs, n) != DSI_SUCCESS) {
    KS_LOGE("dsi_get_ip_addr error.");
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    KS_wwan_ip_info_t *dst = nullptr;
    // The family of each returned address selects its target, so the order of the two does not
    // matter. An entry left zeroed matches neither family and is skipped.
    if (addrs[i].iface_addr_s.addr.ss_family == AF_INET) {
      dst = &info_ptr->v4;
      info_ptr->v4_valid = 1;
    } else if (addrs[i].iface_addr_s.addr.ss_family == AF_INET6) {
      dst = &info_ptr->v6;
      info_ptr->v6_valid = 1;
    }
    if (!dst) continue;
    // The copies are bounded by the size of the target fields.
    std::memcpy(&dst->iface_addr_s, &addrs[i].iface_addr_s.addr, sizeof dst->iface_addr_s);
    std::memcpy(&dst->gtwy_addr_s, &addrs[i].gtwy_addr_s.addr, sizeof dst->gtwy_addr_s);
    std::memcpy(&dst->dnsp_addr_s, &addrs[i].dnsp_addr_s.addr, sizeof dst->dnsp_addr_s);
    std::memcpy(&dst->dnss_addr_s, &addrs[i].dnss_addr_s.addr, sizeof dst->dnss_addr_s);
  }
  return 0;
}

// Passes on the DSI value as a plain number; -1 is returned when the id, the library or the handle
// is not ready.
IOT_API int KS_WWAN_GetCurrentData_BearerTech(int profileId) {
  if (!id_valid(profileId) || !initialised() || !handle_ready(profileId)) return -1;
  return static_cast<int>(dsi_get_current_data_bearer_tech(entry(profileId).handle));
}

}  // extern "C"
