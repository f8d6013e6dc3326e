// The modem's services behind the socket: QMI DMS, NAS, UIM and WDS, data
// calls, the location service, and the registration state they share.
#include <algorithm>
#include <cstring>

#include "modem/modem_core.h"
#include "qmi/loc_client.h"
#include "qmi/qmi_msgs.h"

namespace modemsim {

namespace {

void result(Msg &r, int res, int err) { r.setn("result", res).setn("error", err); }
void fail(Msg &r, int err) { result(r, QMI_RESULT_FAILURE, err); }

int radio_if(const std::string &mode) {
  if (mode == "lte") return NAS_RADIO_IF_LTE;
  if (mode == "gsm") return NAS_RADIO_IF_GSM;
  if (mode == "wcdma") return NAS_RADIO_IF_UMTS;
  if (mode == "tdscdma") return NAS_RADIO_IF_TDSCDMA;
  if (mode == "cdma") return NAS_RADIO_IF_CDMA_1X;
  if (mode == "hdr") return NAS_RADIO_IF_CDMA_1XEVDO;
  return NAS_RADIO_IF_NO_SVC;
}

// BCD digits, low nibble first, padded with F (the card's ICCID file).
std::vector<uint8_t> iccid_file(const std::string &digits) {
  // Fills ten bytes whatever the length: "894" gives 98 F4 and then FF. Digits past the twentieth
  // are ignored.
  std::vector<uint8_t> out(10, 0xFF);
  for (size_t i = 0; i < digits.size() && i / 2 < out.size(); ++i) {
    uint8_t d = static_cast<uint8_t>(digits[i] - '0');
    if (i % 2 == 0)
      out[i / 2] = static_cast<uint8_t>(0xF0 | d);
    else
      out[i / 2] = static_cast<uint8_t>((out[i / 2] & 0x0F) | (d << 4));
  }
  return out;
}

// 3GPP TS 31.102 EF IMSI: length byte, then the first digit with the parity
// nibble, then two digits per byte, low nibble first.
std::vector<uint8_t> imsi_file(const std::string &digits) {
  // For the 15 digits 001010123456789 the result is 08 09 10 10 10 32 54 76 98. An even count sets
  // the low nibble of byte 1 to 1 instead of 9 and leaves F in the last high nibble. No digits
  // give nine FF bytes.
  std::vector<uint8_t> out(9, 0xFF);
  if (digits.empty()) return out;
  size_t n = digits.size();
  out[1] = static_cast<uint8_t>(((digits[0] - '0') << 4) | ((n % 2) ? 0x9 : 0x1));
  size_t byte = 2;
  for (size_t i = 1; i < n && byte < out.size(); i += 2, ++byte) {
    uint8_t lo = static_cast<uint8_t>(digits[i] - '0');
    uint8_t hi = i + 1 < n ? static_cast<uint8_t>(digits[i + 1] - '0') : 0xF;
    out[byte] = static_cast<uint8_t>((hi << 4) | lo);
  }
  // Counts the bytes after the length byte that hold digits, 8 in the example.
  out[0] = static_cast<uint8_t>(byte - 1);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- shared state

bool Modem::sim_usable() const {
  // Gates registration, the IMSI read and the application state in the card status, so a change to
  // cfg_.sim_state or cfg_.pin_state should be followed by update_registration.
  return cfg_.sim_state == "ready" && (cfg_.pin_state == 2 || cfg_.pin_state == 3);
}

// The configured registration counts only while the radio is on, the SIM is usable and reg_ready_
// is set. "home" and "roaming" both come out as registered; effective_roam tells them apart. An
// unlisted word means not registered.
int Modem::effective_reg() const {
  if (!radio_on_ || !sim_usable() || !reg_ready_) return NAS_NOT_REGISTERED;
  const std::string &r = cfg_.reg;
  if (r == "registered" || r == "home" || r == "roaming") return NAS_REGISTERED;
  if (r == "searching") return NAS_NOT_REGISTERED_SEARCHING;
  if (r == "denied") return NAS_REGISTRATION_DENIED;
  if (r == "unknown") return NAS_REGISTRATION_UNKNOWN;
  return NAS_NOT_REGISTERED;
}

bool Modem::effective_roam() const { return effective_reg() == NAS_REGISTERED && cfg_.reg == "roaming"; }

// 3GPP TS 24.008 PLMN: MCC2 MCC1 | MNC3 MCC3 | MNC2 MNC1.
std::vector<uint8_t> Modem::plmn_bytes() const {
  // MCC 262 with MNC "01" gives 62 F2 10. The MNC is kept as text because its length matters: a
  // two-digit one leaves F in the high nibble of the second byte.
  int mcc = cfg_.mcc;
  int m1 = mcc / 100 % 10, m2 = mcc / 10 % 10, m3 = mcc % 10;
  const std::string &mnc = cfg_.mnc;
  int n1 = mnc.size() > 0 ? mnc[0] - '0' : 0xF;
  int n2 = mnc.size() > 1 ? mnc[1] - '0' : 0xF;
  int n3 = mnc.size() > 2 ? mnc[2] - '0' : 0xF;
  return {static_cast<uint8_t>((m2 << 4) | m1), static_cast<uint8_t>((n3 << 4) | m3), static_cast<uint8_t>((n2 << 4) | n1)};
}

// Fills the registration fields for both the NAS answer and the indication, so the two agree. The
// network's identity is added only while registered.
void Modem::serving_system(Msg &m) const {
  int reg = effective_reg();
  bool registered = reg == NAS_REGISTERED;
  m.setn("reg", reg).setn("cs", 0).setn("ps", registered ? 1 : 0);
  m.setn("radio_if", registered ? radio_if(cfg_.sysmode) : NAS_RADIO_IF_NO_SVC);
  m.setn("roam", effective_roam() ? 1 : 0);
  if (registered) {
    m.setn("mcc", cfg_.mcc).setn("mnc", std::atoi(cfg_.mnc.c_str())).set("name", cfg_.operator_name);
    // The numeric mnc loses leading zeros, "01" and "001" both becoming 1, so this flag carries
    // the difference.
    m.setn("mnc3", cfg_.mnc.size() == 3 ? 1 : 0);
  }
}

// Sends the serving-system indication when what it carries changed; a lost
// registration takes the data calls down with it.
void Modem::update_registration() {
  // Compares the effective state with the last one announced, so callers can run this after any
  // change that might matter; if nothing differs, it does nothing.
  int reg = effective_reg();
  bool roam = effective_roam();
  std::string plmn = std::to_string(cfg_.mcc) + "/" + cfg_.mnc + "/" + cfg_.operator_name;
  if (reg == last_reg_ && roam == last_roam_ && plmn == last_plmn_) return;
  last_reg_ = reg;
  last_roam_ = roam;
  last_plmn_ = plmn;
  Msg ind('I', "qmi.ind");
  for (const auto &c : qmi_clients_) {
    // Only NAS clients get the indication, each with its own client number so the receiver can
    // route it.
    if (c.second.svc != "nas") continue;
    Msg m = ind;
    m.set("svc", "nas").setn("client", c.first).setn("msg", QMI_NAS_SERVING_SYSTEM_IND);
    serving_system(m);
    send(c.second.conn, m);
  }
  if (reg != NAS_REGISTERED) drop_calls();
}

// Event 1 reports a call that connected, event 2 one that ended or failed to connect.
void Modem::call_event(Call &call, int evt) {
  Msg m('I', "dsi.evt");
  m.setn("call", call.id).setn("evt", evt);
  send(call.conn, m);
}

void Modem::drop_calls() {
  for (auto &p : calls_) {
    Call &c = p.second;
    // An idle call may still have the event of a dsi.stop waiting on its timer; it is left alone
    // so that the event goes out once.
    if (c.st == Call::Idle) continue;
    // Without this a pending connect timer would outlive the drop. The call itself stays in calls_
    // and can be started again.
    cancel(c.timer);
    c.timer = 0;
    c.st = Call::Idle;
    call_event(c, 2);
  }
}

// Removes what a connection owned. Descriptor numbers get reused, so an entry left behind could
// pass the ownership checks for a later connection. The NMEA timer is not touched: nmea_tick stops
// by itself when no started client remains.
void Modem::forget_conn(int fd) {
  for (auto it = qmi_clients_.begin(); it != qmi_clients_.end();)
    it = it->second.conn == fd ? qmi_clients_.erase(it) : std::next(it);
  for (auto it = calls_.begin(); it != calls_.end();) {
    if (it->second.conn == fd) {
      // The timer has to be cancelled while the entry holding its number still exists.
      cancel(it->second.timer);
      it = calls_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = loc_clients_.begin(); it != loc_clients_.end();)
    it = it->second.conn == fd ? loc_clients_.erase(it) : std::next(it);
}

// ---------------------------------------------------------------- dispatch

void Modem::handle_request(Conn &c, const Msg &q, Msg &r) {
  // The prefix of the verb picks the handler. Handlers add fields to r and change its verb only
  // for an error, to "err".
  const std::string &v = q.verb;
  if (v.rfind("qmi.", 0) == 0) {
    if (v == "qmi.svc") {
      r.setn("up", svc_down_.count(q.str("svc")) ? 0 : 1);
    } else if (v == "qmi.open") {
      std::string svc = q.str("svc");
      if (svc != "dms" && svc != "nas" && svc != "uim" && svc != "wds") {
        r.verb = "err";
        r.set("why", "unknown service");
      } else if (svc_down_.count(svc)) {
        r.verb = "err";
        r.set("why", "service down");
      } else {
        // Data calls and location clients draw from the same counter, so a number is not shared
        // between the three kinds.
        long long id = next_id_++;
        qmi_clients_[id] = QmiClient{c.fd, svc};
        r.setn("client", id);
      }
    } else if (v == "qmi.close") {
      qmi_clients_.erase(q.num("client", -1));
    } else if (v == "qmi.req") {
      auto it = qmi_clients_.find(q.num("client", -1));
      // A client number works only on the connection that opened it and for the service it was
      // opened with.
      if (it == qmi_clients_.end() || it->second.conn != c.fd || it->second.svc != q.str("svc")) {
        r.verb = "err";
        r.set("why", "unknown client");
      } else {
        qmi_request(q, r);
      }
    } else {
      r.verb = "err";
      r.set("why", "unknown request");
    }
  } else if (v.rfind("dsi.", 0) == 0) {
    dsi_request(c, q, r);
  } else if (v.rfind("loc.", 0) == 0) {
    loc_request(c, q, r);
  } else if (v == "ctl") {
    std::string answer = control_locked(q.str("line"));
    // The text is sent either way; the verb alone tells a refused command from an accepted one.
    if (answer.rfind("OK", 0) != 0) r.verb = "err";
    r.set("text", answer);
  } else {
    r.verb = "err";
    r.set("why", "unknown request");
  }
}

void Modem::qmi_request(const Msg &q, Msg &r) {
  std::string svc = q.str("svc");
  unsigned msg = static_cast<unsigned>(q.num("msg", 0));
  log("qmi " + svc + " " + std::to_string(msg));
  // Counted before the fault check, so requests answered by a fault are included.
  counts_[{svc, msg}]++;
  auto f = faults_.find({svc, msg});
  if (f != faults_.end()) {
    fail(r, f->second.error);
    // A positive count runs down and then removes the fault: with 2, two requests fail and the
    // third reaches the service. A count of zero or less keeps the fault in place.
    if (f->second.count > 0 && --f->second.count == 0) faults_.erase(f);
    return;
  }
  // The last branch can stand for WDS because qmi.open admits only four services and qmi.req
  // checks the name against the client.
  if (svc == "dms")
    qmi_dms(msg, q, r);
  else if (svc == "nas")
    qmi_nas(msg, q, r);
  else if (svc == "uim")
    qmi_uim(msg, q, r);
  else
    qmi_wds(msg, q, r);
}

// ---------------------------------------------------------------- DMS

void Modem::qmi_dms(unsigned msg, const Msg &, Msg &r) {
  if (msg == QMI_DMS_GET_DEVICE_SERIAL_NUMBERS) {
    result(r, 0, 0);
    // Unset identities are left out of the answer, not sent as empty strings.
    if (!cfg_.esn.empty()) r.set("esn", cfg_.esn);
    if (!cfg_.imei.empty()) r.set("imei", cfg_.imei);
    if (!cfg_.meid.empty()) r.set("meid", cfg_.meid);
  } else if (msg == QMI_DMS_GET_SW_VERSION) {
    result(r, 0, 0);
    r.set("sw_version", cfg_.firmware);
  } else {
    fail(r, QMI_ERR_INVALID_ARG);
  }
}

// ---------------------------------------------------------------- NAS

void Modem::qmi_nas(unsigned msg, const Msg &q, Msg &r) {
  int reg = effective_reg();
  bool registered = reg == NAS_REGISTERED;
  switch (msg) {
    case QMI_NAS_GET_SYS_INFO: {
      result(r, 0, 0);
      // Each technology gets an entry, but only the one named by sysmode can show service or
      // roaming.
      for (const char *t : {"cdma", "hdr", "gsm", "wcdma", "lte", "tdscdma"}) {
        bool active = cfg_.sysmode == t;
        int srv = NAS_SYS_SRV_STATUS_NO_SRV;
        if (active && registered) srv = NAS_SYS_SRV_STATUS_SRV;
        else if (active && radio_on_ && reg != NAS_NOT_REGISTERED) srv = NAS_SYS_SRV_STATUS_LIMITED;
        r.setn(std::string(t) + ".srv", srv);
        r.setn(std::string(t) + ".roam", active && effective_roam() ? 1 : 0);
      }
      break;
    }
    case QMI_NAS_GET_SERVING_SYSTEM:
      result(r, 0, 0);
      serving_system(r);
      break;
    case QMI_NAS_GET_SIGNAL_STRENGTH: {
      result(r, 0, 0);
      int rif = radio_if(cfg_.sysmode);
      // The signal follows the radio switch and not the registration, so a modem that is denied
      // service still reports its configured level.
      r.setn("sig", radio_on_ ? cfg_.rssi : -125).setn("sig_if", rif).setn("ber", cfg_.ber);
      long long mask = q.num("mask", 0);
      // RSRP is sent only if the request's mask asks for it, and then only on LTE with the radio
      // on.
      if ((mask & NAS_SIGNAL_MASK_LTE_RSRP) && cfg_.sysmode == "lte" && radio_on_)
        r.setn("rsrp", cfg_.rsrp).setn("rsrp_if", NAS_RADIO_IF_LTE);
      break;
    }
    case QMI_NAS_GET_CELL_LOCATION_INFO: {
      result(r, 0, 0);
      // Still a success: the missing "lte" field tells the client that there is no LTE cell to
      // report.
      if (cfg_.sysmode != "lte" || !registered || !cfg_.lte_info) break;
      std::vector<uint8_t> plmn = plmn_bytes();
      r.setn("lte", 1).setn("lte.idle", 0).set("lte.plmn", modemwire::to_hex(plmn.data(), plmn.size()));
      r.setn("lte.tac", cfg_.tac).setn("lte.cell_id", cfg_.cell_id).setn("lte.pci", cfg_.pci);
      r.setn("lte.earfcn", cfg_.earfcn);
      // Neighbours beyond the limit are dropped, and lte.n gives the number actually sent, so it
      // matches the entries that follow.
      size_t n = std::min<size_t>(cfg_.ngbr.size(), NAS_MAX_LTE_NGBR_CELLS);
      r.setn("lte.n", static_cast<long long>(n));
      for (size_t i = 0; i < n; ++i) {
        std::string b = "lte." + std::to_string(i) + ".";
        r.setn(b + "pci", cfg_.ngbr[i].pci).setn(b + "rsrp", cfg_.ngbr[i].rsrp);
        r.setn(b + "rsrq", cfg_.ngbr[i].rsrq).setn(b + "rssi", cfg_.ngbr[i].rssi).setn(b + "srxlev", 0);
      }
      break;
    }
    default:
      fail(r, QMI_ERR_INVALID_ARG);
  }
}

// ---------------------------------------------------------------- UIM

void Modem::qmi_uim(unsigned msg, const Msg &q, Msg &r) {
  const std::string &st = cfg_.sim_state;
  // Answered in every card state; the requests further down need a card that is "ready".
  if (msg == QMI_UIM_GET_CARD_STATUS) {
    result(r, 0, 0);
    r.setn("cards", 1);
    // No application exists on such a card, so the PIN fields are left out too.
    if (st == "absent" || st == "error") {
      r.setn("card.0.state", st == "absent" ? UIM_CARD_STATE_ABSENT : UIM_CARD_STATE_ERROR).setn("card.0.apps", 0);
    } else {
      r.setn("card.0.state", UIM_CARD_STATE_PRESENT).setn("card.0.apps", 1);
      r.setn("card.0.app.0.type", 2).setn("card.0.app.0.state", sim_usable() ? 7 : 2);
      // A busy card hides its configured PIN state, while the retry counters are still reported.
      r.setn("card.0.app.0.pin1.state", st == "busy" ? UIM_PIN_STATE_UNKNOWN : cfg_.pin_state);
      r.setn("card.0.app.0.pin1.retries", cfg_.pin_retries).setn("card.0.app.0.pin1.puk", cfg_.puk_retries);
    }
    r.setn("busy.n", 1).setn("busy.0", st == "busy" ? 1 : 0);
    return;
  }
  if (st != "ready") {
    fail(r, st == "busy" ? QMI_ERR_DEVICE_NOT_READY : QMI_ERR_SIM_NOT_INITIALIZED);
    return;
  }
  // Added to failures as well as successes, so the client learns the tries left after each PIN
  // operation.
  auto retries = [&] { r.setn("verify_left", cfg_.pin_retries).setn("unblock_left", cfg_.puk_retries); };
  // A wrong PIN costs a try; the last one blocks PIN1.
  auto wrong_pin = [&] {
    if (cfg_.pin_retries > 0) --cfg_.pin_retries;
    // With one try left, a wrong PIN takes the counter to 0, blocks PIN1 and is itself answered
    // with the blocked error rather than the incorrect one.
    if (cfg_.pin_retries == 0) cfg_.pin_state = UIM_PIN_STATE_BLOCKED;
    fail(r, cfg_.pin_state == UIM_PIN_STATE_BLOCKED ? QMI_ERR_PIN_BLOCKED : QMI_ERR_INCORRECT_PIN);
    retries();
    // The PIN state feeds sim_usable, so registration is looked at again after a change.
    update_registration();
  };
  // When it returns true the failure is already written to r and the caller just returns. It runs
  // before the PIN comparison, so a blocked PIN costs no further try.
  auto blocked = [&] {
    if (cfg_.pin_state == UIM_PIN_STATE_BLOCKED || cfg_.pin_state == UIM_PIN_STATE_PERMANENTLY_BLOCKED) {
      fail(r, cfg_.pin_state == UIM_PIN_STATE_BLOCKED ? QMI_ERR_PIN_BLOCKED : QMI_ERR_PIN_PERM_BLOCKED);
      retries();
      return true;
    }
    return false;
  };
  switch (msg) {
    case QMI_UIM_READ_TRANSPARENT: {
      long long file = q.num("file", 0);
      std::string path = q.str("path");
      std::vector<uint8_t> content;
      // The ICCID can be read without a verified PIN; the IMSI below needs a usable SIM.
      if (file == 0x2FE2 && path == "003F") {
        content = iccid_file(cfg_.iccid);
      } else if (file == 0x6F07 && path == "003FFF7F") {
        if (!sim_usable()) {
          fail(r, QMI_ERR_INCOMPATIBLE_STATE);
          // Status words 69 82 mean in ISO 7816 that the security condition is not met, as opposed
          // to 6A 82 for a file not found.
          r.setn("sw1", 0x69).setn("sw2", 0x82);
          return;
        }
        content = imsi_file(cfg_.imsi);
      } else {
        fail(r, QMI_ERR_SIM_FILE_NOT_FOUND);
        r.setn("sw1", 0x6A).setn("sw2", 0x82);
        return;
      }
      result(r, 0, 0);
      r.setn("sw1", 0x90).setn("sw2", 0);
      r.set("content", modemwire::to_hex(content.data(), content.size()));
      return;
    }
    case QMI_UIM_VERIFY_PIN:
      if (blocked()) return;
      if (q.str("pin") != cfg_.pin) return wrong_pin();
      cfg_.pin_retries = 3;
      // Only an unverified PIN moves on; a disabled one stays disabled although the right PIN
      // restores the tries.
      if (cfg_.pin_state == UIM_PIN_STATE_ENABLED_NOT_VERIFIED) cfg_.pin_state = UIM_PIN_STATE_ENABLED_VERIFIED;
      result(r, 0, 0);
      retries();
      update_registration();
      return;
    case QMI_UIM_SET_PIN_PROTECTION: {
      if (blocked()) return;
      // An op of 1 enables; any other value, or none, disables.
      bool enable = q.num("op", 0) == 1;
      // Checked before the no-effect test, so a wrong PIN costs a try even where the request would
      // change nothing.
      if (q.str("pin") != cfg_.pin) return wrong_pin();
      cfg_.pin_retries = 3;
      int want = enable ? UIM_PIN_STATE_ENABLED_VERIFIED : UIM_PIN_STATE_DISABLED;
      // Enabling needs a disabled PIN, and disabling one that is not. Asking for what is already
      // set fails with no effect, yet the tries are back at 3 by then.
      if ((enable && cfg_.pin_state != UIM_PIN_STATE_DISABLED) || (!enable && cfg_.pin_state == UIM_PIN_STATE_DISABLED)) {
        fail(r, QMI_ERR_NO_EFFECT);
      } else {
        cfg_.pin_state = want;
        result(r, 0, 0);
      }
      retries();
      update_registration();
      return;
    }
    case QMI_UIM_CHANGE_PIN:
      if (blocked()) return;
      // A disabled PIN cannot be changed, and this test comes first so that no try is spent.
      if (cfg_.pin_state == UIM_PIN_STATE_DISABLED) {
        fail(r, QMI_ERR_INCOMPATIBLE_STATE);
        retries();
        return;
      }
      if (q.str("old_pin") != cfg_.pin) return wrong_pin();
      cfg_.pin = q.str("new_pin");
      cfg_.pin_retries = 3;
      cfg_.pin_state = UIM_PIN_STATE_ENABLED_VERIFIED;
      result(r, 0, 0);
      retries();
      update_registration();
      return;
    case QMI_UIM_UNBLOCK_PIN:
      // Does not use blocked(), because a blocked PIN1 is exactly what this request lifts; only
      // the permanent block stops it.
      if (cfg_.pin_state == UIM_PIN_STATE_PERMANENTLY_BLOCKED) {
        fail(r, QMI_ERR_PIN_PERM_BLOCKED);
        retries();
        return;
      }
      if (q.str("puk") != cfg_.puk) {
        if (cfg_.puk_retries > 0) --cfg_.puk_retries;
        // The last wrong PUK blocks for good. The answer is still the incorrect-PIN error;
        // unblock_left at 0 shows what happened, and the next attempt gets the permanent error.
        if (cfg_.puk_retries == 0) cfg_.pin_state = UIM_PIN_STATE_PERMANENTLY_BLOCKED;
        fail(r, QMI_ERR_INCORRECT_PIN);
        retries();
        update_registration();
        return;
      }
      cfg_.pin = q.str("new_pin");
      cfg_.pin_retries = 3;
      cfg_.puk_retries = 10;
      // The new PIN counts as verified at once, so the SIM can register without a separate verify.
      cfg_.pin_state = UIM_PIN_STATE_ENABLED_VERIFIED;
      result(r, 0, 0);
      retries();
      update_registration();
      return;
    default:
      fail(r, QMI_ERR_INVALID_ARG);
  }
}

// ---------------------------------------------------------------- WDS

int Modem::create_profile(int pdp_type, int context, const std::string &apn, uint16_t &ext) {
  // Takes the lowest free index from 1 to 24: with 1, 2 and 4 in use the new profile gets 3. A
  // context of zero or less falls back to the index. When all are taken it returns -1 with the
  // reason in ext.
  ext = 0;
  for (int idx = 1; idx <= 24; ++idx) {
    if (profiles_.count(idx)) continue;
    StoredProfile p;
    p.index = idx;
    p.pdp_type = pdp_type;
    p.context = context > 0 ? context : idx;
    p.apn = apn;
    profiles_[idx] = p;
    // Saved right after the change, as modify and delete do, so the store keeps up with profiles_.
    save_store();
    return idx;
  }
  ext = WDS_EXT_ERR_PROFILE_LIMIT;
  return -1;
}

void Modem::qmi_wds(unsigned msg, const Msg &q, Msg &r) {
  if (q.num("type", 0) != WDS_PROFILE_TYPE_3GPP) {
    fail(r, QMI_ERR_INVALID_ARG);
    return;
  }
  int idx = static_cast<int>(q.num("index", 0));
  // The general error only points to the extended one, which says what went wrong.
  auto not_found = [&] {
    fail(r, QMI_ERR_EXTENDED_INTERNAL);
    r.setn("ext", WDS_EXT_ERR_PROFILE_NOT_FOUND);
  };
  switch (msg) {
    case QMI_WDS_GET_PROFILE_SETTINGS: {
      auto it = profiles_.find(idx);
      if (it == profiles_.end()) return not_found();
      const StoredProfile &p = it->second;
      result(r, 0, 0);
      // The name is made from the index and is not stored.
      r.set("name", "profile" + std::to_string(idx)).setn("pdp_type", p.pdp_type).set("apn", p.apn);
      r.set("user", p.user).set("pass", p.password).setn("auth", p.auth).setn("context", p.context);
      return;
    }
    case QMI_WDS_CREATE_PROFILE: {
      // Runs before create_profile, so no index is used up; each such answer lowers the count
      // until normal creation resumes.
      if (create_ext_count_ > 0) {
        // The modem answers success with an extended error and creates nothing.
        --create_ext_count_;
        result(r, 0, 0);
        r.setn("ext", create_ext_error_);
        return;
      }
      uint16_t ext = 0;
      int made = create_profile(static_cast<int>(q.num("pdp_type", 0)), static_cast<int>(q.num("context", 0)),
                                q.str("apn"), ext);
      if (made < 0) {
        fail(r, QMI_ERR_EXTENDED_INTERNAL);
        r.setn("ext", ext);
        return;
      }
      result(r, 0, 0);
      r.setn("type", 0).setn("index", made);
      return;
    }
    case QMI_WDS_MODIFY_PROFILE_SETTINGS: {
      auto it = profiles_.find(idx);
      if (it == profiles_.end()) return not_found();
      StoredProfile &p = it->second;
      // Only fields present in the request change, so an empty "apn" clears the APN while a
      // missing one keeps it.
      if (q.has("apn")) p.apn = q.str("apn");
      if (q.has("user")) p.user = q.str("user");
      if (q.has("pass")) p.password = q.str("pass");
      if (q.has("pdp_type")) p.pdp_type = static_cast<int>(q.num("pdp_type", 0));
      save_store();
      result(r, 0, 0);
      return;
    }
    case QMI_WDS_DELETE_PROFILE:
      // erase returns the number removed, so 0 means there was no such profile, and the store is
      // not written.
      if (!profiles_.erase(idx)) return not_found();
      save_store();
      result(r, 0, 0);
      return;
    default:
      fail(r, QMI_ERR_INVALID_ARG);
  }
}

// ---------------------------------------------------------------- data calls

void Modem::dsi_request(Conn &c, const Msg &q, Msg &r) {
  const std::string &v = q.verb;
  auto err = [&](const char *why) {
    r.verb = "err";
    r.set("why", why);
  };
  // Nothing to set up; the answer goes back as it came in.
  if (v == "dsi.init") return;
  if (v == "dsi.open") {
    Call call;
    call.id = next_id_++;
    call.conn = c.fd;
    calls_[call.id] = call;
    r.setn("call", call.id);
    return;
  }
  auto it = calls_.find(q.num("call", -1));
  // A call belongs to the connection that opened it; from any other it looks unknown.
  if (it == calls_.end() || it->second.conn != c.fd) return err("unknown call");
  Call &call = it->second;
  if (v == "dsi.close") {
    cancel(call.timer);
    calls_.erase(it);
  } else if (v == "dsi.start") {
    if (call.st != Call::Idle) return err("call in progress");
    if (dsi_refuse_) return err("refused");
    call.profile = static_cast<int>(q.num("profile", 0));
    call.ip = static_cast<int>(q.num("ip", 4));
    call.apn = q.str("apn");
    // An APN in the request wins over the profile's. If the profile does not exist either, the APN
    // stays empty and the call goes ahead.
    if (call.apn.empty()) {
      auto p = profiles_.find(call.profile);
      if (p != profiles_.end()) call.apn = p->second.apn;
    }
    log("call " + std::to_string(call.id) + " start apn=" + call.apn);
    call.st = Call::Connecting;
    // No timer is set, so the call stays connecting until it is stopped, closed, dropped with the
    // registration or lost with its connection.
    if (cfg_.data_behaviour == "hang") return;
    // The callback keeps the number and looks the call up again, because a reference would dangle
    // if the call were erased first.
    long long id = call.id;
    call.timer = after(cfg_.connect_delay_ms, [this, id] {
      auto ci = calls_.find(id);
      if (ci == calls_.end() || ci->second.st != Call::Connecting) return;
      ci->second.timer = 0;
      // Registration is tested when the delay ends, not at the start, so an unregistered modem
      // accepts dsi.start and reports the failure as event 2.
      if (cfg_.data_behaviour == "fail" || effective_reg() != NAS_REGISTERED) {
        ci->second.st = Call::Idle;
        call_event(ci->second, 2);
      } else {
        ci->second.st = Call::Connected;
        call_event(ci->second, 1);
      }
    });
  } else if (v == "dsi.stop") {
    if (call.st == Call::Idle) return err("no call");
    cancel(call.timer);
    // Idle at once, so dsi.info shows it straight away, while the event follows from the timer.
    // Keeping that timer in the call lets dsi.close and forget_conn cancel it.
    call.st = Call::Idle;
    long long id = call.id;
    call.timer = after(0, [this, id] {
      auto ci = calls_.find(id);
      if (ci == calls_.end()) return;
      ci->second.timer = 0;
      call_event(ci->second, 2);
    });
  } else if (v == "dsi.info") {
    r.set("state", call.st == Call::Connected ? "connected" : call.st == Call::Connecting ? "connecting" : "idle");
    // Address and interface fields exist only for a connected call.
    if (call.st != Call::Connected) return;
    r.set("iface", cfg_.iface).setn("bearer", cfg_.bearer);
    // An ip of 4 selects IPv4, 6 selects IPv6 and 10 both. A family with no configured address is
    // left out even if asked for.
    if ((call.ip == 4 || call.ip == 10) && !cfg_.ipv4.empty()) {
      r.set("v4.addr", cfg_.ipv4).set("v4.gw", cfg_.gw4).set("v4.dns1", cfg_.dns4a).set("v4.dns2", cfg_.dns4b);
      r.setn("v4.mask", cfg_.mask4);
    }
    if ((call.ip == 6 || call.ip == 10) && !cfg_.ipv6.empty()) {
      r.set("v6.addr", cfg_.ipv6).set("v6.gw", cfg_.gw6).set("v6.dns1", cfg_.dns6a).set("v6.dns2", cfg_.dns6b);
      r.setn("v6.mask", cfg_.mask6);
    }
  } else {
    err("unknown request");
  }
}

// ---------------------------------------------------------------- location

void Modem::loc_request(Conn &c, const Msg &q, Msg &r) {
  const std::string &v = q.verb;
  if (v == "loc.open") {
    long long id = next_id_++;
    // A client opens stopped and gets no sentences until loc.start.
    loc_clients_[id] = LocClient{c.fd, false};
    r.setn("client", id);
    return;
  }
  auto it = loc_clients_.find(q.num("client", -1));
  if (it == loc_clients_.end() || it->second.conn != c.fd) {
    r.verb = "err";
    r.set("why", "unknown client");
    return;
  }
  if (v == "loc.close") {
    loc_clients_.erase(it);
  } else if (v == "loc.start" && loc_refuse_) {
    r.verb = "err";
    r.set("why", "refused");
    return;
  } else if (v == "loc.start") {
    it->second.started = true;
    // Records the start parameters as text for last_loc_start and gnss_status. "absent" keeps a
    // missing field apart from one sent as 0, as in "session:1,recurrence:0,intermediate:absent".
    last_loc_start_ = "session:" + std::to_string(q.num("session", -1));
    for (const char *k : {"recurrence", "intermediate", "min_interval", "altitude_assumed"})
      last_loc_start_ += std::string(",") + k + ":" + (q.has(k) ? std::to_string(q.num(k, 0)) : "absent");
    // Does nothing if another client's timer is already running or if the mode is manual.
    ensure_nmea_timer();
  } else if (v == "loc.stop") {
    // The shared timer is left running for other clients; if there are none, the next nmea_tick
    // lets it end.
    it->second.started = false;
  } else {
    r.verb = "err";
    r.set("why", "unknown request");
    return;
  }
  // loc.close must stay out of this block: it has erased the entry, and it->first would no longer
  // be valid.
  if (v == "loc.start" || v == "loc.stop") {
    // The engine's indication of the request, after the answer.
    Msg ind('I', "loc.resp");
    ind.setn("client", it->first).setn("msg", v == "loc.start" ? QMI_LOC_START_REQ : QMI_LOC_STOP_REQ).setn("status", 0);
    // The callback runs after this function has returned, so it holds the descriptor number and a
    // copy of the message, not references.
    int conn = c.fd;
    after(0, [this, conn, ind] { send(conn, ind); });
  }
}

}  // namespace modemsim
