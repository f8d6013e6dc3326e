// Scenario files and control commands (the CLI of iot-modem-sim and the
// ModemSim::control API share them; docs/modem-sim.md lists them).
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <type_traits>

#include "common/control.h"
#include "modem/modem_core.h"
#include "qmi/qmi_msgs.h"

namespace modemsim {

namespace {

// Both length limits are inclusive. With the default minimum of 1 an empty string fails.
bool digits(std::string_view s, size_t min = 1, size_t max = 64) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Two digits make one byte, so "0a1f" passes while "0a1" and the empty string fail.
bool hex(std::string_view s) {
  return !s.empty() && s.size() % 2 == 0 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool to_int(const std::string &s, long long &out) { return modemwire::parse_int(s, out); }

// The comma expressions store the value and return true in one step. On unrecognised text out
// keeps its old value, so callers can pass a live setting.
bool to_bool(const std::string &s, bool &out) {
  if (s == "1" || s == "on" || s == "yes" || s == "true") return out = true, true;
  if (s == "0" || s == "off" || s == "no" || s == "false") return out = false, true;
  return false;
}

bool reg_name(const std::string &s) {
  static const char *names[] = {"registered", "home", "roaming", "searching", "not_registered", "denied", "unknown"};
  return std::find_if(std::begin(names), std::end(names), [&](const char *n) { return s == n; }) != std::end(names);
}

bool sysmode_name(const std::string &s) {
  static const char *names[] = {"lte", "gsm", "wcdma", "tdscdma", "cdma", "hdr", "none"};
  return std::find_if(std::begin(names), std::end(names), [&](const char *n) { return s == n; }) != std::end(names);
}

// Takes a name or its number: "verified" and "2" both give 2. Numbers outside 0 to 5 are refused,
// and out is written only on success.
bool pin_state_of(const std::string &s, int &out) {
  static const std::pair<const char *, int> names[] = {{"unknown", 0},  {"pin_required", 1}, {"verified", 2},
                                                       {"disabled", 3}, {"blocked", 4},      {"perm_blocked", 5}};
  for (const auto &n : names)
    if (s == n.first) return out = n.second, true;
  long long v;
  if (to_int(s, v) && v >= 0 && v <= 5) return out = static_cast<int>(v), true;
  return false;
}

// "pci:rsrp[:rsrq[:rssi]], ..." in tenths; "" or "none" for no neighbours.
bool parse_neighbours(const std::string &s, std::vector<NgbrCell> &out) {
  out.clear();
  if (s.empty() || s == "none") return true;
  std::stringstream ss(s);
  // For example "101:-950:-110, 102:-1010" gives two cells. The first has an rsrp of -95.0 dBm and
  // an rsrq of -11.0 dB; the second gets the defaults below for both missing fields.
  for (std::string item; std::getline(ss, item, ',');) {
    item = trim(item);
    std::vector<long long> v;
    std::stringstream is(item);
    for (std::string f; std::getline(is, f, ':');) {
      long long n;
      if (!to_int(trim(f), n)) return false;
      v.push_back(n);
    }
    // The first two fields are mandatory. LTE has 504 physical cell identities, hence 0 to 503.
    if (v.size() < 2 || v.size() > 4 || v[0] < 0 || v[0] > 503) return false;
    NgbrCell c;
    c.pci = static_cast<int>(v[0]);
    c.rsrp = static_cast<int>(v[1]);
    c.rsrq = v.size() > 2 ? static_cast<int>(v[2]) : -100;
    c.rssi = v.size() > 3 ? static_cast<int>(v[3]) : -700;
    out.push_back(c);
  }
  return out.size() <= NAS_MAX_LTE_NGBR_CELLS;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> w;
  std::istringstream is{std::string(s)};
  for (std::string x; is >> x;) w.push_back(x);
  return w;
}

// Text after the first n words.
std::string rest(std::string_view s, size_t n) {
  // Works on the raw text rather than on words(), so spaces inside the remainder survive: skipping
  // 3 words of "plmn 460 01 China  Unicom" leaves "China  Unicom". With n words or fewer the
  // result is empty.
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    while (pos < s.size() && !std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  return trim(s.substr(pos));
}

}  // namespace

// ---------------------------------------------------------------- scenarios

bool Modem::apply_scenario(const Ini &ini, const std::string &base_dir, Config &c, std::string &error) {
  // Parsing is strict: the first unknown section, unknown key or bad value ends it with an error.
  // c is filled as entries are read, so after a failure it holds the entries that came before the
  // bad one.
  for (const IniSection &s : ini.sections) {
    for (const auto &e : s.entries) {
      const std::string &k = e.first;
      const std::string &v = e.second;
      long long n = 0;
      bool ok = true;
      // Stores the number only when it parses and lies within both inclusive limits, so the
      // narrowing cast cannot lose anything. For instance mask4 = 33 is refused and the earlier
      // value stays.
      auto num = [&](auto &dst, long long lo, long long hi) {
        ok = to_int(v, n) && n >= lo && n <= hi;
        if (ok) dst = static_cast<std::remove_reference_t<decltype(dst)>>(n);
      };
      // A double quote is refused because the status line prints the operator and psrat between
      // quotes, where one inside the value would end it early.
      auto text = [&](std::string &dst, size_t max = 64) {
        ok = v.size() <= max && v.find('"') == std::string::npos;
        if (ok) dst = v;
      };
      if (s.name == "modem") {
        // The pattern used from here on: the check runs first, && skips the assignment when it
        // fails, and the comma makes the assignment count as true.
        if (k == "imei") ok = digits(v, 14, 17) && (c.imei = v, true);
        else if (k == "esn") text(c.esn, 33);
        else if (k == "meid") text(c.meid, 33);
        else if (k == "firmware") text(c.firmware, 33);
        else if (k == "serial") text(c.serial, 32);
        else if (k == "model") text(c.model);
        else if (k == "manufacturer") text(c.manufacturer);
        else if (k == "hardware") text(c.hardware);
        else if (k == "nvburs") num(c.nvburs, 0, 9);
        else ok = false;
      } else if (s.name == "sim") {
        if (k == "state") ok = (v == "ready" || v == "absent" || v == "busy" || v == "error") && (c.sim_state = v, true);
        else if (k == "pin_state") ok = pin_state_of(v, c.pin_state);
        else if (k == "pin") ok = digits(v, 4, 8) && (c.pin = v, true);
        else if (k == "puk") ok = digits(v, 8, 8) && (c.puk = v, true);
        else if (k == "pin_retries") num(c.pin_retries, 0, 3);
        else if (k == "puk_retries") num(c.puk_retries, 0, 10);
        else if (k == "iccid") ok = digits(v, 10, 20) && (c.iccid = v, true);
        else if (k == "imsi") ok = digits(v, 6, 15) && (c.imsi = v, true);
        else if (k == "msisdn") ok = (v.empty() || digits(v[0] == '+' ? v.substr(1) : v, 3, 20)) && (c.msisdn = v, true);
        else ok = false;
      } else if (s.name == "network") {
        if (k == "reg") ok = reg_name(v) && (c.reg = v, true);
        else if (k == "operator") text(c.operator_name, NAS_NETWORK_NAME_LEN);
        else if (k == "mcc") ok = digits(v, 3, 3) && (c.mcc = std::atoi(v.c_str()), true);
        else if (k == "mnc") ok = digits(v, 2, 3) && (c.mnc = v, true);
        else if (k == "sysmode") ok = sysmode_name(v) && (c.sysmode = v, true);
        else if (k == "psrat") text(c.psrat, 32);
        else if (k == "tac") num(c.tac, 0, 0xffff);
        else if (k == "cell_id") num(c.cell_id, 0, 0xfffffff);
        else if (k == "pci") num(c.pci, 0, 503);
        else if (k == "earfcn") num(c.earfcn, 0, 0xffff);
        else if (k == "rsrp") num(c.rsrp, -140, -40);
        else if (k == "rssi") num(c.rssi, -125, 0);
        else if (k == "ber") num(c.ber, 0, 0xffff);
        else if (k == "csq") num(c.csq, 0, 99);
        else if (k == "neighbours") ok = parse_neighbours(v, c.ngbr);
        else if (k == "lte_info") ok = to_bool(v, c.lte_info);
        else if (k == "reg_delay_ms") num(c.reg_delay_ms, 0, 600000);
        else ok = false;
      } else if (s.name == "data") {
        if (k == "behaviour")
          ok = (v == "connect" || v == "refuse" || v == "fail" || v == "hang") && (c.data_behaviour = v, true);
        else if (k == "connect_delay_ms") num(c.connect_delay_ms, 0, 600000);
        else if (k == "iface") text(c.iface, 31);
        else if (k == "ipv4") text(c.ipv4);
        else if (k == "gateway4") text(c.gw4);
        else if (k == "dns4_primary") text(c.dns4a);
        else if (k == "dns4_secondary") text(c.dns4b);
        else if (k == "mask4") num(c.mask4, 0, 32);
        else if (k == "ipv6") text(c.ipv6);
        else if (k == "gateway6") text(c.gw6);
        else if (k == "dns6_primary") text(c.dns6a);
        else if (k == "dns6_secondary") text(c.dns6b);
        else if (k == "mask6") num(c.mask6, 0, 128);
        else if (k == "bearer") num(c.bearer, 0, 22);
        else ok = false;
      } else if (s.name == "gnss") {
        if (k == "nmea_log") {
          // A relative path is resolved against base_dir; an absolute or empty one is kept as it
          // is. The file is not opened here, so a missing one is not noticed at this point.
          c.nmea_file = v.empty() || v[0] == '/' ? v : base_dir + "/" + v;
        } else if (k == "synthetic") {
          double lat = 0, lon = 0;
          // A blank in the sscanf format matches any amount of whitespace, even none, so
          // "22.5,114.0" and "22.5 , 114.0" both parse. Both numbers must be present and within
          // range before anything is stored.
          ok = std::sscanf(v.c_str(), "%lf , %lf", &lat, &lon) == 2 && lat >= -90 && lat <= 90 && lon >= -180 &&
               lon <= 180;
          if (ok) c.synthetic = true, c.lat = lat, c.lon = lon;
        } else if (k == "interval_ms") {
          num(c.nmea_interval_ms, 1, 600000);
        } else {
          ok = false;
        }
      } else if (s.name == "at") {
        if (k == "mode")
          ok = (v == "split" || v == "joined" || v == "chunked" || v == "echo_only" || v == "silent") &&
               (c.at_mode = v, true);
        else if (k == "delay_ms") num(c.at_delay_ms, 0, 60000);
        else ok = false;
      } else if (s.name == "profiles") {
        // index = context,pdp,apn[,user[,password]]
        long long idx;
        std::vector<std::string> f;
        std::stringstream ss(v);
        // getline yields no field after a final comma: "1,IP," gives two fields and is refused,
        // while "1,IP,," gives three and stores an empty APN.
        for (std::string x; std::getline(ss, x, ',');) f.push_back(trim(x));
        StoredProfile p;
        long long ctx;
        // The field count is tested before f[0] is read, since an empty value yields no fields at
        // all. The index limits match those of the profile command.
        ok = to_int(k, idx) && idx >= 1 && idx <= 24 && f.size() >= 3 && f.size() <= 5 && to_int(f[0], ctx) &&
             ctx >= 0 && ctx <= 255;
        if (ok) {
          p.index = static_cast<int>(idx);
          p.context = static_cast<int>(ctx);
          p.pdp_type = f[1] == "IPV6" ? 2 : f[1] == "IPV4V6" ? 3 : 0;
          p.apn = f[2];
          if (f.size() > 3) p.user = f[3];
          if (f.size() > 4) p.password = f[4];
          // Keyed by index, so a later entry with the same index replaces the earlier profile
          // whole, including its user and password.
          c.profiles[p.index] = p;
        }
      } else if (s.name == "nv") {
        // The item name must be decimal digits and the value whole hex bytes. Values stay as hex
        // text; nothing is decoded here.
        ok = digits(k) && hex(v) && (c.nv[k] = v, true);
      } else if (s.name == "efs") {
        ok = !k.empty() && k.find('"') == std::string::npos && hex(v) && (c.efs[k] = v, true);
      } else {
        ok = false;
      }
      if (!ok) {
        error = "[" + s.name + "] " + k + " = " + v + ": not understood";
        return false;
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------- control

std::string Modem::status_locked() const {
  // Takes no lock itself, so mu_ must be held by the caller. Fields are separated by spaces, and
  // operator and psrat are quoted because values such as "China Unicom" contain spaces.
  std::ostringstream o;
  o << "sim=" << cfg_.sim_state << " pin_state=" << cfg_.pin_state << " reg=" << cfg_.reg
    << " effective_reg=" << effective_reg() << " roaming=" << (effective_roam() ? 1 : 0)
    << " radio=" << (radio_on_ ? "on" : "off") << " plmn=" << cfg_.mcc << "/" << cfg_.mnc << " operator=\""
    << cfg_.operator_name << "\" psrat=\"" << cfg_.psrat << "\"";
  int connected = 0;
  // The comparison adds 1 or 0. Three calls of which one is still connecting give calls=3
  // connected=2.
  for (const auto &c : calls_) connected += c.second.st == Call::Connected;
  o << " calls=" << calls_.size() << " connected=" << connected << " clients=" << qmi_clients_.size()
    << " at_mode=" << cfg_.at_mode << " pty=" << pty_name_ << gnss_status();
  return o.str();
}

// Runs one command and returns its answer as text. It takes no lock although it changes settings,
// calls and clients, so the caller must hold mu_. Each command is tested in turn and its block
// returns, so nothing falls through to a later one.
std::string Modem::control_locked(std::string_view command) {
  std::vector<std::string> w = words(command);
  if (w.empty()) return "ERROR empty command";
  const std::string &cmd = w[0];
  // A missing word reads as an empty string. The name, digit and hex checks refuse that, so most
  // commands need no separate test of the word count.
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto bad = [&] { return "ERROR usage: " + std::string(command); };
  long long n = 0;

  if (cmd == "status") return "OK " + status_locked();
  if (cmd == "reg") {
    if (!reg_name(arg(1))) return bad();
    cfg_.reg = arg(1);
    // Called after the setting is written so that it works from the new value. Commands that
    // change registration, the network or the SIM all end this way.
    update_registration();
    return "OK";
  }
  if (cmd == "plmn") {
    // Both codes are checked before either is stored, so a bad MNC cannot leave a new MCC beside
    // the old MNC. The name is optional, and without it the current one stays.
    if (!digits(arg(1), 3, 3) || !digits(arg(2), 2, 3)) return bad();
    cfg_.mcc = std::atoi(arg(1).c_str());
    cfg_.mnc = arg(2);
    if (w.size() > 3) cfg_.operator_name = rest(command, 3);
    update_registration();
    return "OK";
  }
  if (cmd == "operator") {
    // With no further words the name becomes empty, whereas psrat below insists on a value.
    cfg_.operator_name = rest(command, 1);
    update_registration();
    return "OK";
  }
  if (cmd == "psrat") {
    std::string v = rest(command, 1);
    if (v.empty()) return bad();
    cfg_.psrat = v;
    return "OK";
  }
  if (cmd == "sysmode") {
    if (!sysmode_name(arg(1))) return bad();
    cfg_.sysmode = arg(1);
    update_registration();
    return "OK";
  }
  if (cmd == "signal" || cmd == "cell") {
    // Both commands take the same keys in any order and number, as in "signal rsrp=-101 csq=12".
    // Keys not mentioned keep their values.
    for (size_t i = 1; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos || !to_int(w[i].substr(eq + 1), n)) return bad();
      std::string k = w[i].substr(0, eq);
      if (k == "rssi") cfg_.rssi = static_cast<int>(n);
      else if (k == "rsrp") cfg_.rsrp = static_cast<int>(n);
      else if (k == "ber") cfg_.ber = static_cast<int>(n);
      else if (k == "csq") cfg_.csq = static_cast<int>(n);
      else if (k == "tac") cfg_.tac = n;
      else if (k == "cell_id") cfg_.cell_id = n;
      else if (k == "pci") cfg_.pci = static_cast<int>(n);
      else if (k == "earfcn") cfg_.earfcn = static_cast<int>(n);
      else return bad();
    }
    return "OK";
  }
  if (cmd == "neighbours") return parse_neighbours(rest(command, 1), cfg_.ngbr) ? "OK" : bad();
  if (cmd == "lte_info") return to_bool(arg(1), cfg_.lte_info) ? "OK" : bad();
  if (cmd == "sim") {
    const std::string a = arg(1);
    if (a == "remove") {
      cfg_.sim_state = "absent";
    } else if (a == "insert") {
      cfg_.sim_state = "ready";
      // a new card: registration follows after the usual delay
      cancel(reg_timer_);
      reg_ready_ = false;
      // Until the timer fires, reg_ready_ stays false. The update at the end of this command sees
      // that state, and the callback runs the update again once the delay is over, 500 ms by
      // default. The callback zeroes reg_timer_ first because the id is spent.
      reg_timer_ = after(cfg_.reg_delay_ms, [this] {
        reg_timer_ = 0;
        reg_ready_ = true;
        update_registration();
      });
    } else if (a == "ready" || a == "busy" || a == "error") {
      cfg_.sim_state = a;
    } else if (a == "pin") {
      // Only the PIN state changes here and for "puk"; the retry counters are set separately with
      // "sim retries".
      cfg_.pin_state = UIM_PIN_STATE_ENABLED_NOT_VERIFIED;
    } else if (a == "puk") {
      cfg_.pin_state = UIM_PIN_STATE_BLOCKED;
    } else if (a == "pin_state") {
      if (!pin_state_of(arg(2), cfg_.pin_state)) return bad();
    } else if (a == "retries") {
      long long p, k;
      // Same limits as in a scenario file. Both numbers are checked before either counter is
      // written.
      if (!to_int(arg(2), p) || !to_int(arg(3), k) || p < 0 || p > 3 || k < 0 || k > 10) return bad();
      cfg_.pin_retries = static_cast<int>(p);
      cfg_.puk_retries = static_cast<int>(k);
    } else if (a == "msisdn") {
      cfg_.msisdn = arg(2) == "none" ? "" : arg(2);
    } else if (a == "iccid" || a == "imsi") {
      if (!digits(arg(2), 6, 20)) return bad();
      (a == "iccid" ? cfg_.iccid : cfg_.imsi) = arg(2);
    } else {
      return bad();
    }
    // Reached by each accepted sim subcommand; refused ones have already returned.
    update_registration();
    return "OK";
  }
  if (cmd == "call") {
    const std::string a = arg(1);
    if (a == "drop") {
      drop_calls();
    } else if (a == "refuse") {
      // "call refuse" alone switches refusal on, and "call refuse off" ends it.
      bool on = true;
      if (w.size() > 2 && !to_bool(arg(2), on)) return bad();
      dsi_refuse_ = on;
    } else if (a == "behaviour") {
      std::string b = arg(2);
      if (b != "connect" && b != "fail" && b != "hang" && b != "refuse") return bad();
      cfg_.data_behaviour = b;
      // Keeps the flag in step with the behaviour, so choosing "connect" also ends a refusal that
      // was switched on with "call refuse".
      dsi_refuse_ = b == "refuse";
    } else if (a == "delay") {
      if (!to_int(arg(2), n) || n < 0) return bad();
      cfg_.connect_delay_ms = static_cast<int>(n);
    } else if (a == "iface") {
      if (arg(2).empty()) return bad();
      cfg_.iface = arg(2);
    } else if (a == "ipv4" || a == "ipv6") {
      (a == "ipv4" ? cfg_.ipv4 : cfg_.ipv6) = arg(2) == "none" ? "" : arg(2);
    } else {
      return bad();
    }
    return "OK";
  }
  if (cmd == "svc") {
    std::string svc = arg(2);
    if ((arg(1) != "down" && arg(1) != "up") || (svc != "dms" && svc != "nas" && svc != "uim" && svc != "wds"))
      return bad();
    Msg m('I', arg(1) == "down" ? "qmi.down" : "qmi.up");
    m.set("svc", svc);
    if (arg(1) == "down") {
      // Taking a service down also forgets its clients. Bringing it up only removes the name from
      // the set, so the erased entries do not come back.
      svc_down_.insert(svc);
      // erase() returns the following iterator. Advancing the erased one instead would be
      // undefined behaviour.
      for (auto it = qmi_clients_.begin(); it != qmi_clients_.end();)
        it = it->second.svc == svc ? qmi_clients_.erase(it) : std::next(it);
    } else {
      svc_down_.erase(svc);
    }
    // Sent once the set and the client list already show the new state.
    broadcast(m);
    return "OK";
  }
  if (cmd == "qmi") {
    if (arg(1) == "clear") {
      faults_.clear();
      return "OK";
    }
    // Without a count the fault keeps the value -1, which means until cleared.
    long long msg, err, count = -1;
    if (arg(1) != "fail" || !to_int(arg(3), msg) || !to_int(arg(4), err) || (w.size() > 5 && !to_int(arg(5), count)))
      return bad();
    // Keyed by service and message: "qmi fail dms 37 3 2" stores error 3 with count 2 under dms
    // and 37. A second command for the same pair replaces the first.
    faults_[{arg(2), static_cast<unsigned>(msg)}] = Fault{static_cast<int>(err), static_cast<int>(count)};
    return "OK";
  }
  if (cmd == "wds" && arg(1) == "create_ext") {
    // The count defaults to 1 here, unlike "qmi fail", whose default lasts until cleared.
    long long code, count = 1;
    if (!to_int(arg(2), code) || (w.size() > 3 && !to_int(arg(3), count))) return bad();
    create_ext_error_ = static_cast<int>(code);
    create_ext_count_ = static_cast<int>(count);
    return "OK";
  }
  if (cmd == "at") {
    const std::string a = arg(1);
    if (a == "mode") {
      std::string m = arg(2);
      if (m != "split" && m != "joined" && m != "chunked" && m != "echo_only" && m != "silent") return bad();
      cfg_.at_mode = m;
    } else if (a == "delay") {
      if (!to_int(arg(2), n) || n < 0) return bad();
      cfg_.at_delay_ms = static_cast<int>(n);
    } else if (a == "clear") {
      at_log_.clear();
    } else {
      return bad();
    }
    return "OK";
  }
  if (cmd == "nmea") return nmea_control(w, command);
  if (cmd == "nv") {
    if (!digits(arg(1))) return bad();
    // Two words read the item, and a third writes it. As hex() refuses an empty value, this
    // command can neither blank nor delete an item.
    if (w.size() == 2) {
      auto it = nv_.find(arg(1));
      return it == nv_.end() ? std::string("ERROR no such item") : "OK " + it->second;
    }
    if (!hex(arg(2))) return bad();
    nv_[arg(1)] = arg(2);
    // Saved after the map has changed, so that the store receives the new value. The efs and
    // profile commands keep the same order.
    save_store();
    return "OK";
  }
  if (cmd == "efs") {
    if (arg(1).empty()) return bad();
    // The path is a single word, so one containing whitespace cannot be named here.
    if (w.size() == 2) {
      auto it = efs_.find(arg(1));
      return it == efs_.end() ? std::string("ERROR no such file") : "OK " + it->second;
    }
    if (!hex(arg(2))) return bad();
    efs_[arg(1)] = arg(2);
    save_store();
    return "OK";
  }
  if (cmd == "profile") {
    if (arg(1) == "list") {
      std::string out = "OK";
      // Each profile is shown as index:context:apn, for example "OK 1:1:internet 2:5:ims", in
      // rising index order because the map is sorted.
      for (const auto &p : profiles_)
        out += " " + std::to_string(p.first) + ":" + std::to_string(p.second.context) + ":" + p.second.apn;
      return out;
    }
    long long idx;
    if (!to_int(arg(2), idx) || idx < 1 || idx > 24) return bad();
    if (arg(1) == "delete") {
      // Deleting an index that does not exist changes nothing and still answers OK.
      profiles_.erase(static_cast<int>(idx));
    } else if (arg(1) == "set") {
      long long ctx;
      if (!to_int(arg(3), ctx) || ctx < 0 || ctx > 255) return bad();
      // operator[] creates the profile if the index is new, so the context has to be checked first
      // or a refused command would leave an empty entry. An existing profile keeps its PDP type,
      // user and password; only the fields below are replaced.
      StoredProfile &p = profiles_[static_cast<int>(idx)];
      p.index = static_cast<int>(idx);
      p.context = static_cast<int>(ctx);
      p.apn = arg(4);
    } else {
      return bad();
    }
    save_store();
    return "OK";
  }
  if (cmd == "count") {
    long long msg;
    if (!to_int(arg(2), msg)) return bad();
    // find() is used so that asking about a message never counted gives 0 without adding an entry.
    auto it = counts_.find({arg(1), static_cast<unsigned>(msg)});
    return "OK " + std::to_string(it == counts_.end() ? 0 : it->second);
  }
  if (cmd == "help")
    return "OK commands: status | reg ... | plmn ... | operator ... | psrat ... | sysmode ... | signal ... | cell ..."
           " | neighbours ... | lte_info on|off | sim ... | call ... | svc down|up dms|nas|uim|wds"
           " | qmi fail SVC MSG ERR [COUNT] | qmi clear | wds create_ext CODE [COUNT] | at mode|delay|clear ..."
           " | nmea ... | nv ... | efs ... | profile ... | count SVC MSG | faults off | help (docs/modem-sim.md)";
  if (cmd == "faults" && arg(1) == "off") {
    // The switches that make the modem fail: injected QMI errors and services taken down.
    faults_.clear();
    // Each service that is down is announced as up before the set is emptied. Looping over a copy
    // keeps the iteration valid whatever happens to svc_down_ during a broadcast.
    for (const std::string &svc : std::set<std::string>(svc_down_)) {
      Msg m('I', "qmi.up");
      m.set("svc", svc);
      broadcast(m);
    }
    svc_down_.clear();
    return "OK faults off";
  }
  return simcommon::unknown_command(std::string(command));
}

}  // namespace modemsim
