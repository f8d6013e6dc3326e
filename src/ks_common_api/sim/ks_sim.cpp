// SIM API: card files, card state, PIN handling, operator lock and number.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ks_common_api/ks_internal.h"

namespace {

// Turns a nibble into its character. Values 0 to 9 give decimal digits, and 10 to 15 give letters
// instead of being dropped.
constexpr char kHexDigit[] = "0123456789ABCDEF";

// Has to come before get_qmi_uim_svc_client, which returns the stored client without creating it.
bool uim_ready() {
  if (ks_qmi_uim_client_init() == 0) return true;
  KS_LOGE("qmi uim init failed.");
  return false;
}

// Fields other than the type stay zero.
uim_session_information_t session(uint8_t type) {
  uim_session_information_t s{};
  s.session_type = type;
  return s;
}

// Reads a transparent file; path holds the directory ids, low byte first.
int read_file(uint16_t file, const uint8_t *path, uint32_t path_len, uint8_t session_type,
              uim_read_transparent_resp_t *out) {
  uim_read_transparent_req_t req{};
  req.session_information = session(session_type);
  req.file_id.file_id = file;
  req.file_id.path_len = path_len;
  // The caller must keep path_len within the request's path array; the two callers pass 2 and 4
  // bytes.
  std::memcpy(req.file_id.path, path, path_len);
  // Returns the transport code alone. The modem's result is in out->resp, and the callers check it
  // themselves because each logs its own text.
  return qmi_client_send_msg_sync(get_qmi_uim_svc_client(), QMI_UIM_READ_TRANSPARENT, &req, sizeof req, out,
                                  sizeof *out, ks::kQmiTimeoutMs);
}

// PIN texts: 4 to 8 characters.
bool pin_len_ok(const char *p) {
  // Counting stops at 9, one past the limit, so an overlong text is recognised without being read
  // to its end.
  size_t n = strnlen(p, 9);
  return n >= 4 && n <= 8;
}

// Last step of the PIN commands: opens the client, sends the filled request and checks both the
// transport code and the modem's result. The caller has checked the PIN texts by then, so bad
// arguments do not reach the card.
template <typename Req>
int pin_request(unsigned msg, Req &req, const char *transport_msg, const char *result_msg) {
  if (!uim_ready()) return -1;
  uim_pin_resp_t resp{};
  return ks::checked_request(get_qmi_uim_svc_client(), msg, &req, sizeof req, &resp, sizeof resp, resp.resp,
                             {transport_msg, result_msg}, KS_HERE);
}

// Copies the characters without a terminator, since the length travels in its own field: "1234"
// gives length 4 and four bytes. UIM_PIN_MAX caps the copy whatever the caller has checked.
void put_pin(const char *src, uint32_t &len, char *dst) {
  len = static_cast<uint32_t>(strnlen(src, UIM_PIN_MAX));
  std::memcpy(dst, src, len);
}

// The retry counts of PIN1 of the first application, with its checks.
const uim_pin_info_t *pin1_info(uim_get_card_status_resp_t &cs) {
  if (ks::uim_get_card_status(&cs) != 0) return nullptr;
  // Only the first card is looked at. The length test must come before card_info[0] is read, and
  // presence is tested before busy so that a missing card is logged as such.
  if (!cs.card_status_valid || cs.card_status.card_info_len == 0 ||
      cs.card_status.card_info[0].card_state != UIM_CARD_STATE_PRESENT) {
    KS_LOGE("sim not found.");
    return nullptr;
  }
  // Without a valid flag and at least one entry the card counts as not busy.
  if (cs.sim_busy_status_valid && cs.sim_busy_status_len > 0 && cs.sim_busy_status[0]) {
    KS_LOGE("sim busy.");
    return nullptr;
  }
  const uim_card_info_t &card = cs.card_status.card_info[0];
  if (card.app_info_len == 0 || card.app_info[0].pin1.pin_state == UIM_PIN_STATE_UNKNOWN) {
    KS_LOGE("sim unknown.");
    return nullptr;
  }
  // Points into the caller's cs, which must outlive the use of the result; this is why the callers
  // own the response.
  return &card.app_info[0].pin1;
}

// Null and empty texts are refused too, so the operator list cannot get an empty entry. Signs and
// spaces also fail.
bool digits_only(const char *s) {
  if (!s || !*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// One SIM AT exchange whose answer must hold "OK".
int sim_at_ok(const char *command) {
  char answer[ks::kAtAnswerSize];
  int rc = ks::ks_sim_at_send(command, answer, sizeof answer);
  // An error marker outweighs an "OK" in the same answer.
  if (rc == 0 && std::strstr(answer, "OK") && !std::strstr(answer, "+CME ERROR")) return 0;
  // Logged only when the answer has neither marker; a "+CME ERROR" answer fails without this line.
  if (!std::strstr(answer, "OK") && !std::strstr(answer, "+CME ERROR")) KS_LOGE("at response error.");
  return -1;
}

}  // namespace

extern "C" {

IOT_API int KS_SIM_GetICCID(char *iccid, int iccidLen) {
  if (!iccid) {
    KS_LOGE("parameter error. iccid is null.");
    return -1;
  }
  // A length of 1 is accepted: it leaves no room for digits, so the result is an empty string and
  // 0.
  if (iccidLen <= 0 || !uim_ready()) return -1;
  static const uint8_t path[] = {0x00, 0x3F};
  uim_read_transparent_resp_t resp{};
  int rc = read_file(0x2FE2, path, sizeof path, UIM_SESSION_TYPE_CARD_SLOT_1, &resp);
  if (rc != QMI_NO_ERR) {
    KS_LOGE("qmi_uim_iccid_resp error: qmi_error is %d\n", rc);
    return -1;
  }
  if (resp.resp.result != QMI_RESULT_SUCCESS || !resp.read_result_valid) {
    KS_LOGE("qmi_uim_iccid_resp result=%d, qmi_uim_iccid_resp error=%d\n", resp.resp.result, resp.resp.error);
    return -1;
  }
  // Cleared only after a good answer, so a failed call leaves the caller's buffer as it was.
  std::memset(iccid, 0, static_cast<size_t>(iccidLen));
  // Low nibble then high nibble of each byte, up to a byte 0xFF, the end of
  // the file or the buffer (keeping room for the terminator).
  size_t out = 0, room = static_cast<size_t>(iccidLen) - 1;
  for (uint32_t i = 0; i < resp.read_result.content_len && out < room; ++i) {
    uint8_t b = resp.read_result.content[i];
    if (b == 0xFF) break;
    // The bytes 0x98 0x10 give "8901": low nibble 8, high nibble 9, then 0 and 1.
    iccid[out++] = kHexDigit[b & 0x0F];
    // The room can run out in the middle of a byte: a buffer of 4 has room for 3 digits, so the
    // same bytes give "890".
    if (out < room) iccid[out++] = kHexDigit[b >> 4];
  }
  iccid[out] = '\0';
  return 0;
}

IOT_API int KS_SIM_GetIMSI(char *imsi, int imsiLen) {
  if (!imsi) {
    KS_LOGE("parameter error. imsi is null.");
    return -1;
  }
  if (imsiLen <= 0 || !uim_ready()) return -1;
  static const uint8_t path[] = {0x00, 0x3F, 0xFF, 0x7F};
  uim_read_transparent_resp_t resp{};
  // The IMSI belongs to the SIM application and is read in its session, while KS_SIM_GetICCID
  // reads a card-level file through the slot session.
  int rc = read_file(0x6F07, path, sizeof path, UIM_SESSION_TYPE_PRIMARY_GW, &resp);
  if (rc != QMI_NO_ERR) {
    KS_LOGE("qmi_uim_imsi_resp error: qmi_error is %d\n", rc);
    return -1;
  }
  if (resp.resp.result != QMI_RESULT_SUCCESS) {
    KS_LOGE("qmi_uim_imsi_resp result=%d, qmi_uim_imsi_resp error=%d\n", resp.resp.result, resp.resp.error);
    return -1;
  }
  // Two bytes are the minimum because c[1] is read below without a further test.
  if (!resp.read_result_valid || resp.read_result.content_len < 2) {
    KS_LOGE("eap_proxy: IMSI read failure read_result_valid = %d\n", resp.read_result_valid);
    return -1;
  }
  std::memset(imsi, 0, static_cast<size_t>(imsiLen));
  const uint8_t *c = resp.read_result.content;
  uint32_t n = resp.read_result.content_len;
  size_t out = 0, room = static_cast<size_t>(imsiLen) - 1;
  // The first content byte is the length and is not used. The second holds the first digit in its
  // high nibble, and the low nibble is no digit, so it is skipped. Content 0x08 0x29 0x43 gives
  // "2", then "3" and "4".
  if (c[1] != 0xFF && out < room) imsi[out++] = kHexDigit[c[1] >> 4];
  // The test of c[1] makes an unwritten file, filled with 0xFF, yield an empty string and a return
  // value of 0.
  for (uint32_t i = 2; i < n && c[1] != 0xFF && out < room; ++i) {
    if (c[i] == 0xFF) break;
    imsi[out++] = kHexDigit[c[i] & 0x0F];
    if (out < room) imsi[out++] = kHexDigit[c[i] >> 4];
  }
  imsi[out] = '\0';
  return 0;
}

// Asks the modem over QMI first and falls back to an AT query when that gives no definite state.
// Absent is tested before busy, and busy before the PIN state, so a PIN state is reported only for
// a card that is neither missing nor busy.
IOT_API E_KS_SIM_STATES_T KS_SIM_GetState(void) {
  E_KS_SIM_STATES_T st = E_KS_SIM_STAT_UNKNOWN;
  uim_get_card_status_resp_t cs{};
  if (ks::uim_get_card_status(&cs) == 0 && cs.card_status_valid && cs.card_status.card_info_len > 0) {
    const uim_card_info_t &card = cs.card_status.card_info[0];
    if (card.card_state == UIM_CARD_STATE_ABSENT) {
      st = E_KS_SIM_STAT_NOT_INSERTED;
    } else if (cs.sim_busy_status_valid && cs.sim_busy_status_len > 0 && cs.sim_busy_status[0]) {
      st = E_KS_SIM_STAT_BUSY;
    } else if (card.app_info_len > 0) {
      // Only PIN1 of the first application decides. A state not listed here stays unknown and
      // leads to the AT query below.
      switch (card.app_info[0].pin1.pin_state) {
        case UIM_PIN_STATE_ENABLED_NOT_VERIFIED:
          st = E_KS_SIM_STAT_PIN_REQ;
          break;
        case UIM_PIN_STATE_ENABLED_VERIFIED:
          st = E_KS_SIM_STAT_READY_PIN;
          break;
        case UIM_PIN_STATE_DISABLED:
          st = E_KS_SIM_STAT_READY;
          break;
        case UIM_PIN_STATE_BLOCKED:
          st = E_KS_SIM_STAT_PUK_REQ;
          break;
        case UIM_PIN_STATE_PERMANENTLY_BLOCKED:
          st = E_KS_SIM_STAT_BLOCKED;
          break;
        default:
          break;
      }
    }
  }
  // A failed QMI request also arrives here as unknown, so the AT query covers both a failure and
  // an unclear answer.
  if (st != E_KS_SIM_STAT_UNKNOWN) return st;
  char answer[ks::kAtAnswerSize];
  if (ks::ks_sim_at_send("AT+CPIN?", answer, sizeof answer) != 0) {
    KS_LOGN("sim status AT calibration failure.");
    return E_KS_SIM_STAT_UNKNOWN;
  }
  // The AT answer serves only to recognise a missing or a busy card; other answers stay unknown.
  if (std::strstr(answer, "+CME ERROR: SIM not inserted")) return E_KS_SIM_STAT_NOT_INSERTED;
  if (std::strstr(answer, "+CME ERROR: SIM busy")) return E_KS_SIM_STAT_BUSY;
  return E_KS_SIM_STAT_UNKNOWN;
}

IOT_API int KS_SIM_VerifyPIN(const char *pin) {
  if (!pin) {
    KS_LOGE("param error pin is null.");
    return -1;
  }
  // The limit of 9 is enough to tell the cases apart: eight characters give 8 and pass, nine or
  // more give 9 and are too long.
  size_t n = strnlen(pin, 9);
  if (n > 8) {
    KS_LOGE("param error pin code is too long.");
    return -1;
  }
  if (n < 4) {
    KS_LOGE("param error pin code is too short.");
    return -1;
  }
  uim_verify_pin_req_t req{};
  req.session_information = session(UIM_SESSION_TYPE_PRIMARY_GW);
  req.verify_pin.pin_id = UIM_PIN_ID_PIN_1;
  put_pin(pin, req.verify_pin.pin_value_len, req.verify_pin.pin_value);
  return pin_request(QMI_UIM_VERIFY_PIN, req, "usr_verify_pin error: qmi_error is %d\n",
                     "qmi_verify_pin_resp result=%d, qmi_verify_pin_resp error=%d\n");
}

// Turns the PIN1 request of the card on or off. Both directions need the current PIN, so
// KS_SIM_Lock and KS_SIM_Unlock differ in the operation value alone, 1 for on and 0 for off.
static int set_protection(const char *pin, bool enable) {
  if (!pin) {
    KS_LOGE("param error pin is null.");
    return -1;
  }
  size_t n = strnlen(pin, 9);
  if (n > 8) {
    KS_LOGE("param error pin code is too long.");
    return -1;
  }
  if (n < 4) {
    KS_LOGE("param error pin code is too short.");
    return -1;
  }
  uim_set_pin_protection_req_t req{};
  req.session_information = session(UIM_SESSION_TYPE_PRIMARY_GW);
  req.set_pin_protection.pin_id = UIM_PIN_ID_PIN_1;
  req.set_pin_protection.pin_operation = enable ? 1 : 0;
  put_pin(pin, req.set_pin_protection.pin_value_len, req.set_pin_protection.pin_value);
  return pin_request(QMI_UIM_SET_PIN_PROTECTION, req, "set_pin_protection error: qmi_error is %d\n",
                     "qmi_set_pin_protection_resp result=%d, qmi_set_pin_protection_resp error=%d\n");
}

IOT_API int KS_SIM_Lock(const char *pin) { return set_protection(pin, true); }
IOT_API int KS_SIM_Unlock(const char *pin) { return set_protection(pin, false); }

// Both texts are checked before the request is built, so a bad new PIN does not use up a try for
// the old one. The two are not compared with each other.
IOT_API int KS_SIM_ChangePIN(const char *old_pin, const char *new_pin) {
  if (!old_pin || !new_pin) {
    KS_LOGE("param error old_pin or new_pin is null.");
    return -1;
  }
  if (!pin_len_ok(old_pin)) {
    KS_LOGE("param error old_pin code is too long or too short.");
    return -1;
  }
  if (!pin_len_ok(new_pin)) {
    KS_LOGE("param error new_pin code is too long or too short.");
    return -1;
  }
  uim_change_pin_req_t req{};
  req.session_information = session(UIM_SESSION_TYPE_PRIMARY_GW);
  req.change_pin.pin_id = UIM_PIN_ID_PIN_1;
  put_pin(old_pin, req.change_pin.old_pin_value_len, req.change_pin.old_pin_value);
  put_pin(new_pin, req.change_pin.new_pin_value_len, req.change_pin.new_pin_value);
  return pin_request(QMI_UIM_CHANGE_PIN, req, "change_pin_code error: qmi_error is %d\n",
                     "qmi_change_pin_resp result=%d, qmi_change_pin_resp error=%d\n");
}

// Sends the PUK and the new PIN in one request. The PUK passes the same check of 4 to 8 characters
// as a PIN.
IOT_API int KS_SIM_Unblock(const char *puk, const char *newpin) {
  if (!puk || !newpin) {
    KS_LOGE("param error puk or newpin is null.");
    return -1;
  }
  if (!pin_len_ok(puk)) {
    KS_LOGE("param error puk code is too long or too short.");
    return -1;
  }
  if (!pin_len_ok(newpin)) {
    KS_LOGE("param error newpin code is too long or too short.");
    return -1;
  }
  uim_unblock_pin_req_t req{};
  req.session_information = session(UIM_SESSION_TYPE_PRIMARY_GW);
  req.unblock_pin.pin_id = UIM_PIN_ID_PIN_1;
  put_pin(puk, req.unblock_pin.puk_value_len, req.unblock_pin.puk_value);
  put_pin(newpin, req.unblock_pin.new_pin_value_len, req.unblock_pin.new_pin_value);
  return pin_request(QMI_UIM_UNBLOCK_PIN, req, "verify_puk_and_set_pin error: qmi_error is %d\n",
                     "qmi_unblock_pin_resp result=%d, qmi_unblock_pin_resp error=%d\n");
}

// Returns -1 for each case in which pin1_info gives up, such as no card, a busy card or a failed
// request. A result of 0 is a real count: no tries are left.
IOT_API int KS_SIM_GetPINTriesCnt(void) {
  uim_get_card_status_resp_t cs{};
  const uim_pin_info_t *p = pin1_info(cs);
  return p ? p->pin_retries : -1;
}

// Follows the same path as KS_SIM_GetPINTriesCnt, with a fresh card query, so -1 has the same
// meaning.
IOT_API int KS_SIM_GetPUKTriesCnt(void) {
  uim_get_card_status_resp_t cs{};
  const uim_pin_info_t *p = pin1_info(cs);
  return p ? p->puk_retries : -1;
}

// Here num counts code1 plus the variable arguments, and the caller must pass that many C strings,
// since va_arg cannot detect a missing one.
IOT_API int KS_SIM_Operator_Lock(int num, const char *code1, ...) {
  if (num < 1 || num > KS_SIM_OPERATOR_LOCK_MAX) return -1;
  std::string codes;
  va_list ap;
  va_start(ap, code1);
  const char *code = code1;
  // Errors leave the loop through this flag instead of returning, so that va_end runs on each
  // path.
  bool ok = true;
  for (int i = 0; i < num; ++i) {
    // The first code is a named parameter and not part of the variable list, so reading starts
    // with the second.
    if (i > 0) code = va_arg(ap, const char *);
    if (!code) {
      KS_LOGE("param is null.");
      ok = false;
      break;
    }
    // Only digits go into the command: a quote or a line end would change it.
    if (!digits_only(code)) {
      KS_LOGE("param error, code is not a number.");
      ok = false;
      break;
    }
    // The codes "00101" and "00102" become 00101,00102 and the command ends in =1,"00101,00102".
    if (i > 0) codes += ",";
    codes += code;
  }
  va_end(ap);
  if (!ok) return -1;
  char command[ks::kAtCommandSize - 2];
  int n = std::snprintf(command, sizeof command, "AT+SIMLOCKCFG=1,\"%s\"", codes.c_str());
  // A return value that reaches the buffer size means the text was cut. Such a command would lack
  // codes or its closing quote, so it is refused and not sent.
  if (n < 0 || static_cast<size_t>(n) >= sizeof command) {
    KS_LOGE("param error, codes are too long.");
    return -1;
  }
  return sim_at_ok(command);
}

IOT_API int KS_SIM_Operator_Unlock(void) { return sim_at_ok("AT+SIMLOCKCFG=0"); }

// Writes 0 for an unlocked card and 1 for a locked one whose SIM is accepted. On failure *state
// keeps its old value.
IOT_API int KS_SIM_Get_Operator_Lockstate(int *state) {
  if (!state) {
    KS_LOGE("param error, state is null.");
    return -1;
  }
  char answer[ks::kAtAnswerSize];
  if (ks::ks_sim_at_send("AT+SIMLOCKSTATE?", answer, sizeof answer) < 0) return -1;
  const char *p = std::strstr(answer, "+SIMLOCKSTATE:");
  if (!p) {
    KS_LOGE("at parsing error, not found string \"+simlockstate\"");
    return -1;
  }
  // Blanks after the prefix are optional: "+SIMLOCKSTATE:UNLOCK" and "+SIMLOCKSTATE: UNLOCK" both
  // give 0.
  p += std::strlen("+SIMLOCKSTATE:");
  while (*p == ' ') ++p;
  // The word right after the prefix ("INVALID SIM" is not "VALID SIM").
  if (std::strncmp(p, "UNLOCK", 6) == 0) {
    *state = 0;
  } else if (std::strncmp(p, "VALID SIM", 9) == 0) {
    *state = 1;
  } else {
    KS_LOGE("response analyse error.");
    return -1;
  }
  return 0;
}

IOT_API int KS_SIM_GetNumber(char *number, int numberLen) {
  if (!number) {
    KS_LOGE("param error, number is null.");
    return -1;
  }
  if (numberLen <= 0) return -1;
  // Cleared before the query, so in contrast to KS_SIM_GetICCID a failed query leaves an empty
  // string.
  std::memset(number, 0, static_cast<size_t>(numberLen));
  char answer[ks::kAtAnswerSize];
  if (ks::ks_sim_at_send("AT+CNUM", answer, sizeof answer) < 0) return -1;
  // The first comma ends the name field, and the number starts two characters on, after its
  // opening quote. The answer +CNUM: ,"5550100",129 gives 5550100.
  const char *comma = std::strchr(answer, ',');
  if (!comma || std::strlen(comma) < 2) return -1;  // the card holds no number
  const char *start = comma + 2;
  const char *end = std::strchr(start, '"');
  // An empty pair of quotes makes end equal to start and counts as no number.
  if (!end || end == start) return -1;
  size_t n = static_cast<size_t>(end - start);
  // A longer number is cut to leave room for the terminator, and the call still returns 0.
  if (n > static_cast<size_t>(numberLen) - 1) n = static_cast<size_t>(numberLen) - 1;
  std::memcpy(number, start, n);
  number[n] = '\0';
  return 0;
}

}  // extern "C"
