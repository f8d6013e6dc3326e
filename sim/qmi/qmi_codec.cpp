/*
 * Translates request structures into key=value messages and reply messages back into structures.
 * find_codec picks a row of kCodecs by service and message id, and the row's function pointers
 * take void pointers that they cast to the types whose sizes the row gives. Encoders are built
 * from the put_ helpers and decoders from the get_ and opt_ helpers. A false from a helper makes
 * the whole conversion return false with its output partly filled, so that output must be
 * discarded. Serving-system indications enter through decode_indication and share dec_serving with
 * the query.
 */
#include "qmi/qmi_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include "qmi/qmi_msgs.h"

namespace qmisim {
namespace {

using modemwire::Msg;

// ---- helpers: struct -> wire ----

// Text of a fixed field; false when the field holds no terminator.
bool field_text(const char *f, size_t cap, std::string &out) {
  // strnlen stops at cap, so an unterminated field is not read past its end. For a 151-byte APN
  // field, 150 characters plus terminator give n = 150 and pass, while 151 non-zero bytes give n =
  // 151 and are refused.
  size_t n = strnlen(f, cap);
  if (n == cap) return false;
  out.assign(f, n);
  return true;
}

// The key is set only after the field has proved to be terminated. Keys the calling encoder set
// earlier remain in m when this returns false.
bool put_text(Msg &m, const char *key, const char *f, size_t cap) {
  std::string s;
  if (!field_text(f, cap, s)) return false;
  m.set(key, s);
  return true;
}

// PIN values travel with an explicit length.
bool put_pin(Msg &m, const char *key, uint32_t len, const char *v, size_t cap) {
  // A length equal to cap is allowed, because no terminator is needed: eight digits may fill an
  // 8-byte field. Anything longer would make the string constructor read past the field.
  if (len > cap) return false;
  m.set(key, std::string(v, len));
  return true;
}

// ---- helpers: wire -> struct ----

template <typename T>
bool get_num(const Msg &m, const char *key, T &out, long long lo, long long hi) {
  // The range is tested in long long before the cast, so narrowing cannot change the value: "300"
  // against 0 to 255 is refused instead of becoming 44. Callers must pass bounds that T can hold.
  // On false, out is left untouched.
  const std::string *v = m.find(key);
  long long n = 0;
  if (!v || !modemwire::parse_int(*v, n) || n < lo || n > hi) return false;
  out = static_cast<T>(n);
  return true;
}

// Optional number: absent leaves valid 0; present but malformed refuses the message.
template <typename T>
bool opt_num(const Msg &m, const char *key, uint8_t &valid, T &out, long long lo, long long hi) {
  // Cleared first and raised only after out holds a checked number, so a malformed value also
  // leaves 0. An absent key does not touch out.
  valid = 0;
  if (!m.has(key)) return true;
  if (!get_num(m, key, out, lo, hi)) return false;
  valid = 1;
  return true;
}

// Text of exactly cap bytes is refused, since one byte is kept for the terminator: a 34-byte field
// takes 33 characters. An embedded zero byte is refused too, because a reader of the C string
// would see the text end there.
bool get_text(const Msg &m, const char *key, char *dst, size_t cap) {
  const std::string *v = m.find(key);
  if (!v || v->size() >= cap || v->find('\0') != std::string::npos) return false;
  std::memcpy(dst, v->data(), v->size());
  dst[v->size()] = '\0';
  return true;
}

// Follows the same contract as opt_num. When the key is absent dst is not written, not even with a
// terminator, so readers must look at valid before using the text.
bool opt_text(const Msg &m, const char *key, uint8_t &valid, char *dst, size_t cap) {
  valid = 0;
  if (!m.has(key)) return true;
  if (!get_text(m, key, dst, cap)) return false;
  valid = 1;
  return true;
}

// Both keys are mandatory. A reply with result 1 and error 12 still returns true: the return value
// says whether the message could be decoded, and the modem's verdict is read from r.
bool get_resp(const Msg &m, qmi_response_t &r) {
  return get_num(m, "result", r.result, 0, 1) && get_num(m, "error", r.error, 0, 0xffff);
}

// The result is a temporary. Its c_str() lives until the end of the full expression, so it can go
// straight into a helper call but must not be stored in a pointer.
std::string k(const std::string &a, const char *b) { return a + b; }

// ---- DMS ----

bool dec_dms_serial(const Msg &m, void *p) {
  auto *r = static_cast<dms_get_device_serial_numbers_resp_t *>(p);
  // The chain stops at the first malformed field, and fields after it are not written. A missing
  // serial number is no error and only leaves its flag at 0.
  return get_resp(m, r->resp) && opt_text(m, "esn", r->esn_valid, r->esn, sizeof r->esn) &&
         opt_text(m, "imei", r->imei_valid, r->imei, sizeof r->imei) &&
         opt_text(m, "meid", r->meid_valid, r->meid, sizeof r->meid);
}

bool dec_dms_sw(const Msg &m, void *p) {
  auto *r = static_cast<dms_get_sw_version_resp_t *>(p);
  return get_resp(m, r->resp) && opt_text(m, "sw_version", r->sw_version_valid, r->sw_version, sizeof r->sw_version);
}

// ---- NAS ----

bool dec_tech(const Msg &m, const char *t, nas_tech_srv_info_t &o) {
  // Gives keys such as "lte.srv" and "lte.roam". Both are optional, so a technology the message
  // does not mention decodes with its two flags at 0.
  std::string base = std::string(t) + ".";
  return opt_num(m, k(base, "srv").c_str(), o.srv_status_valid, o.srv_status, 0, 255) &&
         opt_num(m, k(base, "roam").c_str(), o.is_roaming_valid, o.is_roaming, 0, 1);
}

// The prefixes passed to dec_tech are part of the wire format. One malformed value in one
// technology refuses the whole reply.
bool dec_nas_sys_info(const Msg &m, void *p) {
  auto *r = static_cast<nas_get_sys_info_resp_t *>(p);
  return get_resp(m, r->resp) && dec_tech(m, "cdma", r->cdma) && dec_tech(m, "hdr", r->hdr) &&
         dec_tech(m, "gsm", r->gsm) && dec_tech(m, "wcdma", r->wcdma) && dec_tech(m, "lte", r->lte) &&
         dec_tech(m, "tdscdma", r->tdscdma);
}

// An indication has no result and error, so decode_indication passes false and r->resp is then
// left as it was.
bool dec_serving(const Msg &m, nas_serving_system_t *r, bool with_result) {
  if (with_result && !get_resp(m, r->resp)) return false;
  if (!get_num(m, "reg", r->serving_system.registration_state, 0, 255)) return false;
  // These three fields have no valid flag; 0 is passed as the fallback, which for radio_if equals
  // NAS_RADIO_IF_NO_SVC.
  r->serving_system.cs_attach_state = static_cast<uint8_t>(m.num("cs", 0) & 0xff);
  r->serving_system.ps_attach_state = static_cast<uint8_t>(m.num("ps", 0) & 0xff);
  r->serving_system.radio_if = static_cast<uint8_t>(m.num("radio_if", 0) & 0xff);
  if (!opt_num(m, "roam", r->roaming_indicator_valid, r->roaming_indicator, 0, 1)) return false;
  // The mcc key decides whether a network is described. Once it is present, mnc and name are
  // required as well, and the flag is raised only after all three have been stored.
  r->current_plmn_valid = 0;
  if (m.has("mcc")) {
    if (!get_num(m, "mcc", r->current_plmn.mobile_country_code, 0, 999) ||
        !get_num(m, "mnc", r->current_plmn.mobile_network_code, 0, 999) ||
        !get_text(m, "name", r->current_plmn.network_description, sizeof r->current_plmn.network_description))
      return false;
    r->current_plmn_valid = 1;
  }
  // The numeric code loses its leading zeros, so this flag is needed to print it: mnc 1 reads as
  // 01 when the flag is 0 and as 001 when it is 1.
  return opt_num(m, "mnc3", r->mnc_includes_pcs_digit_valid, r->mnc_includes_pcs_digit, 0, 1);
}

bool dec_nas_serving(const Msg &m, void *p) { return dec_serving(m, static_cast<nas_serving_system_t *>(p), true); }

bool enc_nas_signal(const void *p, Msg &m) {
  auto *q = static_cast<const nas_get_signal_strength_req_t *>(p);
  // Without the flag no mask key is sent at all, which differs from sending a mask of 0.
  if (q->request_mask_valid) m.setn("mask", q->request_mask);
  return true;
}

bool dec_nas_signal(const Msg &m, void *p) {
  auto *r = static_cast<nas_get_signal_strength_resp_t *>(p);
  // The radio_if fields have no valid flag of their own, but opt_num needs somewhere to write one.
  // If the key is absent, radio_if keeps what the caller's structure held.
  uint8_t unused = 0;
  // The bounds are those of int8_t: -75 is stored, -130 refuses the reply.
  return get_resp(m, r->resp) && get_num(m, "sig", r->signal_strength.sig_strength, -128, 127) &&
         opt_num(m, "sig_if", unused, r->signal_strength.radio_if, 0, 255) &&
         opt_num(m, "ber", r->error_rate_valid, r->error_rate, 0, 0xffff) &&
         opt_num(m, "rsrp", r->rsrp_valid, r->rsrp.rsrp, -32768, 32767) &&
         opt_num(m, "rsrp_if", unused, r->rsrp.radio_if, 0, 255);
}

// Only raises lte_intra_valid and never clears it, so the caller has to pass a zeroed structure.
bool dec_nas_cell(const Msg &m, void *p) {
  auto *r = static_cast<nas_get_cell_location_info_resp_t *>(p);
  if (!get_resp(m, r->resp)) return false;
  // A reply without LTE data is complete as it stands; lte_intra and its flag are not touched.
  if (m.num("lte", 0) != 1) return true;
  auto &b = r->lte_intra;
  std::vector<uint8_t> plmn;
  // The copy below has a fixed size of 3, so the hex text must decode to exactly three bytes.
  if (!modemwire::from_hex(m.str("lte.plmn"), plmn) || plmn.size() != 3) return false;
  std::memcpy(b.plmn, plmn.data(), 3);
  // The bound on lte.n is what keeps the loop below inside b.cells, as no later check is made.
  // With a limit of 16, a count of 17 refuses the reply.
  if (!get_num(m, "lte.tac", b.tac, 0, 0xffff) || !get_num(m, "lte.cell_id", b.serving_cell_id, 0, 0xffffffffLL) ||
      !get_num(m, "lte.n", b.cells_len, 0, NAS_MAX_LTE_NGBR_CELLS))
    return false;
  b.ue_in_idle = static_cast<uint8_t>(m.num("lte.idle", 0) & 1);
  b.serving_pci = static_cast<uint16_t>(m.num("lte.pci", 0) & 0xffff);
  b.earfcn = static_cast<uint16_t>(m.num("lte.earfcn", 0) & 0xffff);
  for (uint32_t i = 0; i < b.cells_len; ++i) {
    // Entries are numbered from 0 without gaps, as in "lte.0.pci" and "lte.1.pci". An entry within
    // the count that lacks pci or rsrp refuses the reply.
    std::string base = "lte." + std::to_string(i) + ".";
    nas_lte_ngbr_cell_t &c = b.cells[i];
    if (!get_num(m, k(base, "pci").c_str(), c.pci, 0, 0xffff) ||
        !get_num(m, k(base, "rsrp").c_str(), c.rsrp, -32768, 32767))
      return false;
    // These three may be missing, with 0 as the fallback, and have no flags to show it.
    c.rsrq = static_cast<int16_t>(m.num(k(base, "rsrq"), 0));
    c.rssi = static_cast<int16_t>(m.num(k(base, "rssi"), 0));
    c.srxlev = static_cast<int16_t>(m.num(k(base, "srxlev"), 0));
  }
  r->lte_intra_valid = 1;
  return true;
}

// ---- UIM ----

bool put_session(Msg &m, const uim_session_information_t &s) {
  // Must come before to_hex, which is told to read aid_len bytes from a 32-byte array.
  if (s.aid_len > UIM_MAX_AID) return false;
  m.setn("session", s.session_type);
  if (s.aid_len) m.set("aid", modemwire::to_hex(s.aid, s.aid_len));
  return true;
}

// base already ends in a dot: "card.0.app.1.pin1." gives "card.0.app.1.pin1.retries". All three
// numbers are required.
bool dec_pin_info(const Msg &m, const std::string &base, uim_pin_info_t &o) {
  return get_num(m, k(base, "state").c_str(), o.pin_state, 0, 255) &&
         get_num(m, k(base, "retries").c_str(), o.pin_retries, 0, 255) &&
         get_num(m, k(base, "puk").c_str(), o.puk_retries, 0, 255);
}

// Card status and busy status are independent sections, and either may be absent. Their flags are
// only ever raised here, so the structure must arrive zeroed.
bool dec_uim_card_status(const Msg &m, void *p) {
  auto *r = static_cast<uim_get_card_status_resp_t *>(p);
  if (!get_resp(m, r->resp)) return false;
  if (m.has("cards")) {
    // Bounds the loop over card_info. A count of 0 is accepted and still raises card_status_valid,
    // unlike a reply without the key.
    if (!get_num(m, "cards", r->card_status.card_info_len, 0, UIM_MAX_CARDS)) return false;
    for (uint32_t i = 0; i < r->card_status.card_info_len; ++i) {
      uim_card_info_t &c = r->card_status.card_info[i];
      std::string base = "card." + std::to_string(i) + ".";
      if (!get_num(m, k(base, "state").c_str(), c.card_state, 0, 255) ||
          !get_num(m, k(base, "apps").c_str(), c.app_info_len, 0, UIM_MAX_APPS))
        return false;
      c.error_code = static_cast<uint8_t>(m.num(k(base, "error"), 0) & 0xff);
      for (uint32_t j = 0; j < c.app_info_len; ++j) {
        uim_app_info_t &a = c.app_info[j];
        std::string ab = base + "app." + std::to_string(j) + ".";
        if (!get_num(m, k(ab, "type").c_str(), a.app_type, 0, 255) ||
            !get_num(m, k(ab, "state").c_str(), a.app_state, 0, 255) || !dec_pin_info(m, ab + "pin1.", a.pin1))
          return false;
        // Only pin2 is optional. Its state key announces it, and then retries and puk must follow.
        if (m.has(k(ab, "pin2.state")) && !dec_pin_info(m, ab + "pin2.", a.pin2)) return false;
      }
    }
    r->card_status_valid = 1;
  }
  if (m.has("busy.n")) {
    // The busy list has its own count, not tied to card_info_len; two entries are read from busy.0
    // and busy.1.
    if (!get_num(m, "busy.n", r->sim_busy_status_len, 0, UIM_MAX_CARDS)) return false;
    for (uint32_t i = 0; i < r->sim_busy_status_len; ++i)
      if (!get_num(m, ("busy." + std::to_string(i)).c_str(), r->sim_busy_status[i], 0, 1)) return false;
    r->sim_busy_status_valid = 1;
  }
  return true;
}

bool enc_uim_read(const void *p, Msg &m) {
  auto *q = static_cast<const uim_read_transparent_req_t *>(p);
  // Checked before to_hex reads path_len bytes from the 10-byte array.
  if (q->file_id.path_len > UIM_MAX_PATH) return false;
  if (!put_session(m, q->session_information)) return false;
  m.setn("file", q->file_id.file_id);
  m.set("path", modemwire::to_hex(q->file_id.path, q->file_id.path_len));
  m.setn("offset", q->read_transparent.offset);
  m.setn("length", q->read_transparent.length);
  return true;
}

bool dec_uim_read(const Msg &m, void *p) {
  auto *r = static_cast<uim_read_transparent_resp_t *>(p);
  if (!get_resp(m, r->resp)) return false;
  if (m.has("sw1")) {
    // sw1 announces the pair, so a message with sw1 but no usable sw2 is refused.
    if (!get_num(m, "sw1", r->card_result.sw1, 0, 255) || !get_num(m, "sw2", r->card_result.sw2, 0, 255)) return false;
    r->card_result_valid = 1;
  }
  if (m.has("content")) {
    std::vector<uint8_t> bytes;
    // The limit applies to the decoded bytes: 512 hex digits make 256 bytes and still fit.
    if (!modemwire::from_hex(m.str("content"), bytes) || bytes.size() > UIM_MAX_CONTENT) return false;
    r->read_result.content_len = static_cast<uint32_t>(bytes.size());
    // data() of an empty vector may be null, and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) std::memcpy(r->read_result.content, bytes.data(), bytes.size());
    r->read_result_valid = 1;
  }
  return true;
}

bool enc_uim_set_prot(const void *p, Msg &m) {
  auto *q = static_cast<const uim_set_pin_protection_req_t *>(p);
  const auto &s = q->set_pin_protection;
  if (!put_session(m, q->session_information)) return false;
  m.setn("pin_id", s.pin_id).setn("op", s.pin_operation);
  // The length is checked last, so after a refusal m already holds the session, pin_id and op
  // keys.
  return put_pin(m, "pin", s.pin_value_len, s.pin_value, sizeof s.pin_value);
}

bool enc_uim_verify(const void *p, Msg &m) {
  auto *q = static_cast<const uim_verify_pin_req_t *>(p);
  const auto &s = q->verify_pin;
  if (!put_session(m, q->session_information)) return false;
  m.setn("pin_id", s.pin_id);
  return put_pin(m, "pin", s.pin_value_len, s.pin_value, sizeof s.pin_value);
}

bool enc_uim_unblock(const void *p, Msg &m) {
  auto *q = static_cast<const uim_unblock_pin_req_t *>(p);
  const auto &s = q->unblock_pin;
  if (!put_session(m, q->session_information)) return false;
  m.setn("pin_id", s.pin_id);
  // Both values are needed. If the first is too long, the second is not looked at.
  return put_pin(m, "puk", s.puk_value_len, s.puk_value, sizeof s.puk_value) &&
         put_pin(m, "new_pin", s.new_pin_value_len, s.new_pin_value, sizeof s.new_pin_value);
}

bool enc_uim_change(const void *p, Msg &m) {
  auto *q = static_cast<const uim_change_pin_req_t *>(p);
  const auto &s = q->change_pin;
  if (!put_session(m, q->session_information)) return false;
  m.setn("pin_id", s.pin_id);
  return put_pin(m, "old_pin", s.old_pin_value_len, s.old_pin_value, sizeof s.old_pin_value) &&
         put_pin(m, "new_pin", s.new_pin_value_len, s.new_pin_value, sizeof s.new_pin_value);
}

// Serves all four PIN requests. The counters are decoded whatever the result says, so a refused
// PIN can still report the tries left. verify_left announces them and unblock_left must then be
// present.
bool dec_uim_pin(const Msg &m, void *p) {
  auto *r = static_cast<uim_pin_resp_t *>(p);
  if (!get_resp(m, r->resp)) return false;
  if (m.has("verify_left")) {
    if (!get_num(m, "verify_left", r->retries_left.verify_left, 0, 255) ||
        !get_num(m, "unblock_left", r->retries_left.unblock_left, 0, 255))
      return false;
    r->retries_left_valid = 1;
  }
  return true;
}

// ---- WDS ----

void put_profile(Msg &m, const wds_profile_identifier_t &id) {
  m.setn("type", id.profile_type).setn("index", id.profile_index);
}

// Shared by the replies of all four WDS requests, so a change of key or range here affects each of
// them.
bool dec_ext(const Msg &m, uint8_t &valid, uint16_t &code) { return opt_num(m, "ext", valid, code, 0, 0xffff); }

bool enc_wds_get(const void *p, Msg &m) {
  put_profile(m, static_cast<const wds_get_profile_settings_req_t *>(p)->profile);
  return true;
}

bool dec_wds_get(const Msg &m, void *p) {
  auto *r = static_cast<wds_get_profile_settings_resp_t *>(p);
  return get_resp(m, r->resp) && opt_text(m, "name", r->profile_name_valid, r->profile_name, sizeof r->profile_name) &&
         opt_num(m, "pdp_type", r->pdp_type_valid, r->pdp_type, 0, 255) &&
         opt_text(m, "apn", r->apn_name_valid, r->apn_name, sizeof r->apn_name) &&
         opt_text(m, "user", r->username_valid, r->username, sizeof r->username) &&
         opt_text(m, "pass", r->password_valid, r->password, sizeof r->password) &&
         opt_num(m, "auth", r->authentication_preference_valid, r->authentication_preference, 0, 255) &&
         opt_num(m, "context", r->pdp_context_number_valid, r->pdp_context_number, 0, 255) &&
         dec_ext(m, r->extended_error_code_valid, r->extended_error_code);
}

bool enc_wds_create(const void *p, Msg &m) {
  auto *q = static_cast<const wds_create_profile_req_t *>(p);
  m.setn("type", q->profile_type);
  if (q->pdp_type_valid) m.setn("pdp_type", q->pdp_type);
  if (q->pdp_context_number_valid) m.setn("context", q->pdp_context_number);
  // The flag is tested first, so an unterminated apn_name is ignored while its flag is 0 and
  // refuses the request when it is set.
  if (q->apn_name_valid && !put_text(m, "apn", q->apn_name, sizeof q->apn_name)) return false;
  return true;
}

bool dec_wds_create(const Msg &m, void *p) {
  auto *r = static_cast<wds_create_profile_resp_t *>(p);
  if (!get_resp(m, r->resp) || !dec_ext(m, r->extended_error_code_valid, r->extended_error_code)) return false;
  // The index has no valid flag. If the key is absent, profile_index keeps the caller's value; if
  // it is present but malformed, the reply is refused.
  if (m.has("index") && !get_num(m, "index", r->profile.profile_index, 0, 255)) return false;
  r->profile.profile_type = static_cast<uint8_t>(m.num("type", 0) & 0xff);
  return true;
}

bool enc_wds_modify(const void *p, Msg &m) {
  auto *q = static_cast<const wds_modify_profile_settings_req_t *>(p);
  put_profile(m, q->profile);
  // A clear flag leaves the key out, while a set flag with empty text still writes the key, with
  // an empty value.
  if (q->apn_name_valid && !put_text(m, "apn", q->apn_name, sizeof q->apn_name)) return false;
  if (q->username_valid && !put_text(m, "user", q->username, sizeof q->username)) return false;
  if (q->password_valid && !put_text(m, "pass", q->password, sizeof q->password)) return false;
  if (q->pdp_type_valid) m.setn("pdp_type", q->pdp_type);
  return true;
}

bool dec_wds_ext_only(const Msg &m, void *p) {
  // modify and delete responses share this layout
  auto *r = static_cast<wds_modify_profile_settings_resp_t *>(p);
  return get_resp(m, r->resp) && dec_ext(m, r->extended_error_code_valid, r->extended_error_code);
}

bool enc_wds_delete(const void *p, Msg &m) {
  put_profile(m, static_cast<const wds_delete_profile_req_t *>(p)->profile);
  return true;
}

// dec_wds_ext_only writes both replies through the modify type. This stops the build if the sizes
// drift apart, but it does not compare field order, which must be kept equal by hand.
static_assert(sizeof(wds_modify_profile_settings_resp_t) == sizeof(wds_delete_profile_resp_t));

// Each size must belong to the very type that the row's functions cast to, because void pointers
// hide a mismatch from the compiler. Rows with request size 0 have a null encoder, so test it
// before calling.
const Codec kCodecs[] = {
    {"dms", QMI_DMS_GET_DEVICE_SERIAL_NUMBERS, 0, sizeof(dms_get_device_serial_numbers_resp_t), nullptr,
     dec_dms_serial},
    {"dms", QMI_DMS_GET_SW_VERSION, 0, sizeof(dms_get_sw_version_resp_t), nullptr, dec_dms_sw},
    {"nas", QMI_NAS_GET_SYS_INFO, 0, sizeof(nas_get_sys_info_resp_t), nullptr, dec_nas_sys_info},
    {"nas", QMI_NAS_GET_SERVING_SYSTEM, 0, sizeof(nas_get_serving_system_resp_t), nullptr, dec_nas_serving},
    {"nas", QMI_NAS_GET_SIGNAL_STRENGTH, sizeof(nas_get_signal_strength_req_t), sizeof(nas_get_signal_strength_resp_t),
     enc_nas_signal, dec_nas_signal},
    {"nas", QMI_NAS_GET_CELL_LOCATION_INFO, 0, sizeof(nas_get_cell_location_info_resp_t), nullptr, dec_nas_cell},
    {"uim", QMI_UIM_GET_CARD_STATUS, 0, sizeof(uim_get_card_status_resp_t), nullptr, dec_uim_card_status},
    {"uim", QMI_UIM_READ_TRANSPARENT, sizeof(uim_read_transparent_req_t), sizeof(uim_read_transparent_resp_t),
     enc_uim_read, dec_uim_read},
    {"uim", QMI_UIM_SET_PIN_PROTECTION, sizeof(uim_set_pin_protection_req_t), sizeof(uim_pin_resp_t),
     enc_uim_set_prot, dec_uim_pin},
    {"uim", QMI_UIM_VERIFY_PIN, sizeof(uim_verify_pin_req_t), sizeof(uim_pin_resp_t), enc_uim_verify, dec_uim_pin},
    {"uim", QMI_UIM_UNBLOCK_PIN, sizeof(uim_unblock_pin_req_t), sizeof(uim_pin_resp_t), enc_uim_unblock, dec_uim_pin},
    {"uim", QMI_UIM_CHANGE_PIN, sizeof(uim_change_pin_req_t), sizeof(uim_pin_resp_t), enc_uim_change, dec_uim_pin},
    {"wds", QMI_WDS_GET_PROFILE_SETTINGS, sizeof(wds_get_profile_settings_req_t),
     sizeof(wds_get_profile_settings_resp_t), enc_wds_get, dec_wds_get},
    {"wds", QMI_WDS_CREATE_PROFILE, sizeof(wds_create_profile_req_t), sizeof(wds_create_profile_resp_t),
     enc_wds_create, dec_wds_create},
    {"wds", QMI_WDS_MODIFY_PROFILE_SETTINGS, sizeof(wds_modify_profile_settings_req_t),
     sizeof(wds_modify_profile_settings_resp_t), enc_wds_modify, dec_wds_ext_only},
    {"wds", QMI_WDS_DELETE_PROFILE, sizeof(wds_delete_profile_req_t), sizeof(wds_delete_profile_resp_t),
     enc_wds_delete, dec_wds_ext_only},
};

}  // namespace

const Codec *find_codec(const char *svc, unsigned msg_id) {
  // The id alone is ambiguous: 0x27 is both a UIM and a WDS request. The returned pointer refers
  // to the static table and stays valid for the whole run.
  for (const Codec &c : kCodecs)
    if (c.msg_id == msg_id && std::strcmp(c.svc, svc) == 0) return &c;
  return nullptr;
}

bool decode_indication(const char *svc, unsigned msg_id, const Msg &in, void *dst, size_t dst_len) {
  // Requires the exact structure size, so a wrong buffer is refused before anything is written to
  // it.
  if (std::strcmp(svc, "nas") == 0 && msg_id == QMI_NAS_SERVING_SYSTEM_IND && dst_len == sizeof(nas_serving_system_ind_t)) {
    // dec_serving skips resp here and does not write absent optional values, so zeroing first
    // gives those fields a defined content.
    std::memset(dst, 0, dst_len);
    return dec_serving(in, static_cast<nas_serving_system_t *>(dst), false);
  }
  return false;
}

}  // namespace qmisim
