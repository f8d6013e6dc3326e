// Network API: registration state, operator, serving and neighbour cells.
#include <cstdio>
#include <cstring>

#include "ks_common_api/ks_internal.h"

namespace {

// Technology names by cell-service code, searched from row 0.
const char service_name[16][16] = {"NONE", "GSM",    "GPRS",    "EDGE",    "WCDMA", "HSDPA",     "HSUPA", "HSPA+",
                                   "TDSCDMA", "FDD LTE", "TDD LTE", "FDD LTE", "CDMA", "CDMA&EVDO", "EVDO", "EHRPD"};

// Radio system found in service. Only Lte changes a result later, by selecting RSRP as the signal
// value.
enum class SysMode { None, Wcdma, Gsm, Tdscdma, Lte, Cdma, Hdr };

// The codes are row numbers of service_name as returned by cell_service, so the table and these
// cases must change together. Code 0 falls to the default, no service.
E_KS_NW_RADIO_ACCESS_TYPE_T rat_of(int service) {
  switch (service) {
    case 1:   // GSM
    case 12:  // CDMA
      return E_KS_NW_RAT_GSM;
    case 2:  // GPRS
    case 3:  // EDGE
      return E_KS_NW_RAT_GSMW_EGPRS;
    case 4:   // WCDMA
    case 8:   // TDSCDMA
    case 13:  // CDMA&EVDO
    case 14:  // EVDO
    case 15:  // EHRPD
      return E_KS_NW_RAT_UTRAN;
    case 5:
      return E_KS_NW_RAT_UTRANW_HSDPA;
    case 6:
      return E_KS_NW_RAT_UTRANW_HSUPA;
    case 7:
      return E_KS_NW_RAT_UTRANW_HSDPA_AND_HSUPA;
    case 9:
    case 10:
    case 11:
      return E_KS_NW_RAT_E_UTRAN;
    default:
      return E_KS_NW_RAT_NO_SVC;
  }
}

// Cell service from "AT+PSRAT": -1 only when the exchange could not run.
int cell_service() {
  char answer[ks::kAtAnswerSize];
  // An expired wait returns 1 and passes this test, so whatever text has arrived is still
  // searched.
  if (ks::ks_nw_at_send("AT+PSRAT", answer, sizeof answer) < 0) return -1;
  if (std::strstr(answer, "ERROR")) return 0;
  // The first row contained in the answer wins, so row order matters: "WCDMA" also contains
  // "CDMA", but row 4 is tried before row 12.
  for (int i = 0; i < 16; ++i)
    if (std::strstr(answer, service_name[i])) return i;
  return 0;
}

// PLMN digits of TS 24.008: MCC from the first three nibbles; the MNC is its
// two digits of the third byte, with the third digit (the high nibble of the
// second byte) last when the network has one.
void plmn_digits(const uint8_t p[3], char mcc[4], char mnc[4]) {
  // Nibbles above 9 become letters, so 10 gives 'A'.
  auto d = [](int nib) { return static_cast<char>(nib < 10 ? '0' + nib : 'A' + nib - 10); };
  mcc[0] = d(p[0] & 0x0F);
  mcc[1] = d(p[0] >> 4);
  mcc[2] = d(p[1] & 0x0F);
  mcc[3] = '\0';
  int i = 0;
  // The filler 0xF is skipped. Bytes 62 F2 10 give MCC "262" and MNC "01"; bytes 13 00 62 give
  // "310" and "260".
  for (int nib : {p[2] & 0x0F, p[2] >> 4, p[1] >> 4})
    if (nib != 0x0F) mnc[i++] = d(nib);
  mnc[i] = '\0';
}

// Tenths of dBm to whole dBm, halves away from zero.
int round_tenths(int v) { return v < 0 ? -((-v + 5) / 10) : (v + 5) / 10; }

}  // namespace

extern "C" {

// Combines three NAS queries with one AT exchange. The four outputs are written only after all of
// them have succeeded, so a failure leaves the caller's values alone.
IOT_API int KS_NW_GetRegState(E_KS_NW_RADIO_ACCESS_TYPE_T *rat, E_KS_WWAN_NET_REG_STATE_T *state, int *rssi, int *ber) {
  if (!rat || !state || !rssi || !ber) {
    KS_LOGE("param error.");
    return -1;
  }
  nas_get_sys_info_resp_t si{};
  if (ks::nas_get_sys_info(&si) != 0) {
    KS_LOGE("get sys_mode error.");
    return -1;
  }
  SysMode mode = SysMode::None;
  bool roaming = false;
  // The order is a precedence: the first system with full service sets both mode and roaming, and
  // later ones are not looked at.
  const std::pair<SysMode, const nas_tech_srv_info_t *> order[] = {
      {SysMode::Wcdma, &si.wcdma}, {SysMode::Gsm, &si.gsm}, {SysMode::Tdscdma, &si.tdscdma},
      {SysMode::Lte, &si.lte},     {SysMode::Cdma, &si.cdma}, {SysMode::Hdr, &si.hdr}};
  for (const auto &t : order) {
    if (t.second->srv_status_valid && t.second->srv_status == NAS_SYS_SRV_STATUS_SRV) {
      mode = t.first;
      roaming = t.second->is_roaming_valid && t.second->is_roaming == 1;
      break;
    }
  }
  // The reported rat comes from this AT answer, not from mode, which serves only the signal choice
  // below.
  int service = cell_service();
  if (service < 0) {
    KS_LOGE("get cell_service error.");
    return -1;
  }
  nas_serving_system_t ss{};
  if (ks::nas_get_serving_system(&ss, "qmi_nas SERVING_SYSTEM") != 0) {
    KS_LOGE("get reg_state error.");
    return -1;
  }
  int reg = ss.serving_system.registration_state;
  // Values beyond the known range are reported as not registered.
  if (reg > NAS_REGISTRATION_UNKNOWN) reg = NAS_NOT_REGISTERED;
  // For LTE the rssi output carries RSRP when the modem supplies it, otherwise the general signal
  // strength; a missing error rate is given as 0.
  nas_get_signal_strength_resp_t sig{};
  if (ks::nas_get_signal(&sig) != 0) {
    KS_LOGE("get signal_strength error.");
    return -1;
  }
  *rssi = mode == SysMode::Lte && sig.rsrp_valid ? sig.rsrp.rsrp : sig.signal_strength.sig_strength;
  *ber = sig.error_rate_valid ? sig.error_rate : 0;
  // Replaces the state from the serving-system query, since the state codes have no separate
  // roaming flag.
  if (roaming) reg = E_KS_WWAN_REG_ROAMING;
  *state = static_cast<E_KS_WWAN_NET_REG_STATE_T>(reg);
  *rat = rat_of(service);
  return 0;
}

// Each output is optional, but at least one must be given; one with a length of 0 or less is
// skipped without an error.
IOT_API int KS_NW_GetNetworkNameMccMnc(char *nameStr, int nameLen, char *mccStr, int mccLen, char *mncStr, int mncLen) {
  if (!nameStr && !mccStr && !mncStr) {
    KS_LOGE("param error.");
    return -1;
  }
  nas_serving_system_t ss{};
  if (ks::nas_get_serving_system(&ss, "qmi_nas_get_operator_name") != 0) return -1;
  if (!ss.current_plmn_valid) {
    KS_LOGE("no registered network.");
    return -1;
  }
  const nas_plmn_t &p = ss.current_plmn;
  // Decides the padding of the MNC: network code 4 is written "004" with the three-digit flag and
  // "04" without it.
  bool three = ss.mnc_includes_pcs_digit_valid && ss.mnc_includes_pcs_digit;
  if (mccStr && mccLen > 0) std::snprintf(mccStr, static_cast<size_t>(mccLen), "%d", p.mobile_country_code);
  if (mncStr && mncLen > 0)
    std::snprintf(mncStr, static_cast<size_t>(mncLen), three ? "%03d" : "%02d", p.mobile_network_code);
  if (nameStr && nameLen > 0) std::snprintf(nameStr, static_cast<size_t>(nameLen), "%s", p.network_description);
  return 0;
}

IOT_API int KS_NW_AddRegStateEventHandler(KS_NW_RegStateHandlerFunc_t handlerPtr) {
  nas_serving_system_t ss{};
  // The answer itself is not used. The query makes sure the NAS client exists, and when it fails
  // the handler set before stays in place.
  if (ks::nas_get_serving_system(&ss, "qmi_nas SERVING_SYSTEM") != 0) return -1;
  qmi_nas_set_regstate_hander(handlerPtr);
  return 0;
}

IOT_API int KS_NW_GetCurrCellInfo(ks_cellinfo_s_type *cell_info) {
  if (!cell_info) {
    KS_LOGE("param error, cell_info is null.");
    return -1;
  }
  nas_get_cell_location_info_resp_t ci{};
  if (ks::nas_get_cell_info(&ci) != 0) return -1;
  // Without LTE cell data the call succeeds but writes nothing, so the caller has to clear the
  // record beforehand to tell the two cases apart.
  if (!ci.lte_intra_valid) return 0;
  nas_get_signal_strength_resp_t sig{};
  if (ks::nas_get_signal(&sig) != 0) return -1;
  plmn_digits(ci.lte_intra.plmn, cell_info->mcc, cell_info->mnc);
  cell_info->lac_id = ci.lte_intra.tac;
  cell_info->cell_id = static_cast<int>(ci.lte_intra.serving_cell_id);
  cell_info->csq_rssi = sig.rsrp_valid ? sig.rsrp.rsrp : sig.signal_strength.sig_strength;
  return 0;
}

// The array belongs to the caller and must hold len records; the pointer itself is not changed.
// Returns the number filled, 0 without LTE data or with len 0 or less.
IOT_API int KS_NW_GetNgbrCellInfo(ks_cellinfo_s_type **cell_info, int len) {
  if (!cell_info || !*cell_info) {
    KS_LOGE("param error, cell_info is null.");
    return -1;
  }
  nas_get_cell_location_info_resp_t ci{};
  if (ks::nas_get_cell_info(&ci) != 0) return -1;
  if (!ci.lte_intra_valid) return 0;
  ks_cellinfo_s_type *out = *cell_info;
  int n = 0;
  for (uint32_t i = 0; i < ci.lte_intra.cells_len && n < len; ++i, ++n) {
    // Neighbours are identified by their physical cell id, and the remaining fields of the record
    // are left untouched.
    out[n].cell_id = ci.lte_intra.cells[i].pci;
    // The list gives tenths of dBm: -1005 becomes -101 and -1004 becomes -100.
    out[n].csq_rssi = round_tenths(ci.lte_intra.cells[i].rsrp);
  }
  return n;
}

}  // extern "C"
