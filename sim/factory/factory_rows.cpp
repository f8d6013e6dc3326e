// The tester's row table and the values it checks against.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ble/ble_sim.h"
#include "factory/factory_sim.h"
#include "vehicle/vehicle_sim.h"

namespace factorysim {
namespace {

std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Base 0 lets the text choose its base: "16" and "0x10" are both 16, and "010" is octal 8. errno
// is cleared first because strtoll does not reset it on success. Empty text, trailing characters
// and overflow give false, and out may have been written by then, so callers must test the result.
bool parse_num(const std::string &v, long long &out) {
  if (v.empty()) return false;
  char *end = nullptr;
  errno = 0;
  out = strtoll(v.c_str(), &end, 0);
  return errno == 0 && end && *end == '\0';
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Low byte first: 0x01020304 is appended as 04 03 02 01.
void put32(Bytes &b, uint32_t x) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t((x >> (8 * i)) & 0xFF));
}

// Calls fn(section, key, value) for each "key = value" line.
template <typename Fn>
bool read_ini(const std::string &path, std::string *error, Fn fn) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = "cannot open " + path;
    return false;
  }
  std::string line, section;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    size_t hash = line.find('#');
    // A '#' starts a comment wherever it stands, so a value cannot contain one.
    if (hash != std::string::npos) line.resize(hash);
    line = trim(line);
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // The first '=' splits the line, so a value may hold more of them. A false from fn is reported
    // just like a line without '=', with path and line number; what earlier lines set stays set.
    size_t eq = line.find('=');
    if (eq == std::string::npos || !fn(section, trim(line.substr(0, eq)), trim(line.substr(eq + 1)))) {
      if (error) *error = path + ":" + std::to_string(n) + ": bad line";
      return false;
    }
  }
  return true;
}

// "LO..HI" for each little-endian signed 32-bit field of the payload.
bool parse_ranges(const std::string &text, Expect &e) {
  // "-5..5 100..200" gives two pairs, so within() will then want a payload of 8 bytes. Both ends
  // are inclusive. Text with no range at all is refused, since run_row takes empty ranges to mean
  // that no range check is wanted.
  std::istringstream in(text);
  std::string w;
  e.ranges.clear();
  while (in >> w) {
    size_t dots = w.find("..");
    long long lo = 0, hi = 0;
    if (dots == std::string::npos || !parse_num(w.substr(0, dots), lo) || !parse_num(w.substr(dots + 2), hi) ||
        lo > hi || lo < INT32_MIN || hi > INT32_MAX)
      return false;
    e.ranges.emplace_back(lo, hi);
  }
  return !e.ranges.empty();
}

// "lat, lon" in degrees.
bool parse_position(const std::string &text, Values &v) {
  char *end = nullptr;
  errno = 0;
  double lat = strtod(text.c_str(), &end);
  if (errno || !end || *end != ',') return false;
  const char *rest = end + 1;
  double lon = strtod(rest, &end);
  if (errno || end == rest || !trim(end).empty()) return false;
  v.position = true;
  v.lat = lat;
  v.lon = lon;
  return true;
}

// Commas and white space both separate: "40, 38" gives {40, 38}. Values must lie in 0 to 99, and
// empty text gives an empty list, which counts as success.
bool parse_list(const std::string &text, std::vector<int> &out) {
  std::string t = text;
  for (char &c : t)
    if (c == ',') c = ' ';
  std::istringstream in(t);
  out.clear();
  for (std::string w; in >> w;) {
    long long x = 0;
    if (!parse_num(w, x) || x < 0 || x > 99) return false;
    out.push_back(int(x));
  }
  return true;
}

// Micro-degrees as the unit answers them: rounded, west and south read 0.
uint32_t micro_degrees(double d) {
  // 52.5 becomes 52500000. The bounds are tested first because converting a double outside the
  // range of uint32_t is undefined.
  double s = std::round(d * 1000000.0);
  return s < 0 || s > 4294967295.0 ? 0 : uint32_t(s);
}

// Numeric keys test parse_num inside the condition, so a malformed number falls through the chain
// to the final false, just as an unknown key does. The gd_ keys take exactly four bytes of hex.
bool set_value(Values &v, const std::string &key, const std::string &value) {
  long long x = 0;
  if (key == "serial") v.serial = value;
  else if (key == "imei") v.imei = value;
  else if (key == "iccid") v.iccid = value;
  else if (key == "csq" && parse_num(value, x)) v.csq = int(x);
  else if (key == "cell_id" && parse_num(value, x)) v.cell_id = uint32_t(x);
  else if (key == "tac" && parse_num(value, x)) v.tac = uint32_t(x);
  else if (key == "rsrp" && parse_num(value, x)) v.rsrp = int32_t(x);
  else if (key == "gd_app") return FactorySim::parse_hex(value, v.gd_app) && v.gd_app.size() == 4;
  else if (key == "gd_boot") return FactorySim::parse_hex(value, v.gd_boot) && v.gd_boot.size() == 4;
  else if (key == "snrs") return parse_list(value, v.snrs);
  else if (key.rfind("expect.", 0) == 0) {
    long long id = 0;
    // The rest of the key is the message id in hex without a prefix: "expect.F418" sets the
    // override for 0xF418. The value is kept as text and turned into an Expect when table() runs.
    if (!parse_num("0x" + key.substr(7), id) || id < 0 || id > 0xFFFF) return false;
    v.overrides[uint16_t(id)] = value;
  } else return false;
  return true;
}

// "silent", "*N" or hex bytes.
bool parse_expect(const std::string &want, Expect &e) {
  if (want == "silent") {
    e.silent = true;
    return true;
  }
  e.silent = false;
  // e may already hold a row's built-in expectation, so ranges left from it must go, or run_row
  // would test them before any_len and payload. e.src is kept: an override changes what is
  // expected, not who must answer.
  e.ranges.clear();
  if (want.rfind("i32 ", 0) == 0) {
    e.any_len = -1;
    return parse_ranges(want.substr(4), e);
  }
  if (!want.empty() && want[0] == '*') {
    e.any_len = atoi(want.c_str() + 1);
    e.payload.clear();
    return e.any_len >= 0;
  }
  // -1 selects comparison with the exact payload. Empty text is valid here and means an answer
  // without payload.
  e.any_len = -1;
  return FactorySim::parse_hex(want, e.payload);
}

}  // namespace

// The version, address and voltage values come from default-constructed simulator settings rather
// than from copies, so the tester follows when those defaults change.
Values::Values() {
  const vehiclesim::Scenario vehicle;
  gd_app.assign(vehicle.gd_app.begin(), vehicle.gd_app.end());
  gd_boot.assign(vehicle.gd_boot.begin(), vehicle.gd_boot.end());
  const blesim::BleSim::Options ble;
  ble_version.assign(ble.version.begin(), ble.version.end());
  ble_mac.assign(ble.mac.begin(), ble.mac.end());
  ble_voltage = {uint8_t(ble.voltage_mv >> 8), uint8_t(ble.voltage_mv & 0xFF)};  // high byte first
  // Fixed answers of the simulated BLE MCU (docs/ble-sim.md), the key line released.
  ble_eeprom = {0x5A, 0xA5, 0x00, 0x01};
  ble_connect = {1, 0};
  ble_acc = {0, 0};
  ble_charging = {0, 0};
}

// Keys outside this list are accepted and skipped, unlike in load_tester_config, where an unknown
// key makes the load fail.
bool load_modem_scenario(const std::string &path, Values &v, std::string *error) {
  return read_ini(path, error, [&](const std::string &section, const std::string &key, const std::string &value) {
    if (section == "modem" && key == "serial") return set_value(v, "serial", value);
    if (section == "modem" && key == "imei") return set_value(v, "imei", value);
    if (section == "sim" && key == "iccid") return set_value(v, "iccid", value);
    if (section == "network" && (key == "csq" || key == "cell_id" || key == "tac" || key == "rsrp"))
      return set_value(v, key, value);
    if (section == "gnss" && key == "synthetic") return parse_position(value, v);
    return true;  // the rest of the modem's scenario is not the tester's
  });
}

bool load_tester_config(const std::string &path, Values &v, std::string *ble, int *timeout_ms, std::string *error) {
  return read_ini(path, error, [&](const std::string &, const std::string &key, const std::string &value) {
    long long x = 0;
    if (key == "ble") {
      if (value != "on" && value != "off" && value != "auto") return false;
      if (ble) *ble = value;
      return true;
    }
    if (key == "timeout_ms") {
      if (!parse_num(value, x) || x < 1 || x > 60000) return false;
      if (timeout_ms) *timeout_ms = int(x);
      return true;
    }
    if (key.rfind("expect.", 0) == 0) {
      // Parsed here only to test it: table() ignores the result of parse_expect, so a bad
      // expectation has to be caught while its line number is known.
      Expect probe;
      if (!parse_expect(value, probe)) return false;
    }
    return set_value(v, key, value);
  });
}

std::vector<Row> table(const Values &v) {
  auto unit = [](const Bytes &p) { return Expect{false, kUnit, p, -1, {}}; };
  auto peer = [](uint8_t src, const Bytes &p, int any = -1) { return Expect{false, src, p, any, {}}; };
  const Expect silent{true, kUnit, {}, -1, {}};
  // With the modem's made-up fix: its position, the four best SNRs summed,
  // the satellites above the row's threshold of 30.
  Bytes where;
  put32(where, micro_degrees(v.lon));
  put32(where, micro_degrees(v.lat));
  std::vector<int> best = v.snrs;
  // Sorting through reverse iterators puts the largest first. With SNRs {29, 40, 31, 38, 35} the
  // sum is 40+38+35+31 = 144, expected as 90 00, and four values exceed 30.
  std::sort(best.rbegin(), best.rend());
  int sum = 0, above = 0;
  for (size_t i = 0; i < best.size(); ++i) {
    if (i < 4) sum += best[i];
    above += best[i] > 30;
  }
  // Without a fix the position row expects silence, while the signal and satellite rows still
  // expect an answer of two zero bytes.
  const Expect position = v.position ? unit(where) : silent;
  const Bytes signal = v.position ? Bytes{uint8_t(sum & 0xFF), uint8_t(sum >> 8)} : Bytes{0, 0};
  const Bytes satellites = v.position ? Bytes{uint8_t(above), 0} : Bytes{0, 0};
  Bytes cell;
  put32(cell, v.cell_id);
  put32(cell, v.tac);
  put32(cell, uint32_t(v.rsrp));
  // FactorySim::run sends the rows in this order, so the start and end rows must enclose the
  // others. After the expectation come needs_ble, which lets run_row skip the row, and led, which
  // adds a check of the journal.
  std::vector<Row> rows = {
      {"start_factory_mode", 0xF41F, {1, 0}, unit({1, 0})},
      {"opencpu_app_version", 0xF418, {}, unit({0x01, 0x03, 0x00, 0x0D})},
      {"gd_app_version", 0xF40D, {}, peer(kVehicle, v.gd_app)},
      {"gd_boot_version", 0x0003, {}, peer(kVehicle, v.gd_boot)},
      {"ble_app_version", 0xF413, {}, peer(kBle, v.ble_version), true},
      {"sn_msg", 0xF417, {}, unit(text(v.serial))},
      {"imei_msg", 0xF400, {}, unit(text(v.imei))},
      {"lte_calibration", 0xF421, {}, silent},
      {"PCBA_test1", 0xF422, {}, silent},
      {"PCBA_test2", 0xF423, {}, silent},
      {"ble_mac", 0xF414, {}, peer(kBle, v.ble_mac), true},
      {"ble_connect", 0xF416, {}, peer(kBle, v.ble_connect), true},
      {"ble_eeprom", 0xF415, {}, peer(kBle, v.ble_eeprom), true},
      {"acc_io_status", 0xF403, {}, peer(kBle, v.ble_acc), true},
      {"gps_longitude_latitude", 0xF40A, {}, position},
      {"satellites_count", 0xF420, {30}, unit(satellites)},
      {"gps_signal", 0xF409, {}, unit(signal)},
      {"iccid_msg", 0xF408, {}, unit(text(v.iccid))},
      {"get_4g_signal", 0xF40B, {}, unit({uint8_t(v.csq)})},
      {"lte_network", 0xF419, {}, unit(cell)},
      {"get_gyroscope", 0xF40C, {}, unit(Bytes(12, 0))},  // a failed reading answers zeros
      {"get_gsensor", 0xF424, {}, unit(Bytes(12, 0))},
      {"battery_charging", 0xF41A, {}, peer(kBle, v.ble_charging), true},
      {"backup_battery_voltage", 0xF402, {}, peer(kBle, v.ble_voltage), true},
      {"pcba_can_test", 0xF425, {0x5A, 0xA5}, unit({0x5A, 0xA5})},  // the vehicle's CAN echo
      {"net_led_test", 0xF426, {1, 0}, unit({1, 0}), false, Row::Led::kNet},
      {"gps_led_test", 0xF427, {1, 0}, unit({1, 0}), false, Row::Led::kGps},
      {"model_msg", 0xF41B, {}, unit(text("Qubo20"))},
      {"handle_boot_message", 0x0007, {}, silent},
      {"end_factory_mode", 0xF41F, {0, 0}, unit({0, 0})},
  };
  for (Row &r : rows) {
    // Overrides are looked up by id, and 0xF41F occurs twice; the name test keeps one meant for
    // start_factory_mode from also replacing what end_factory_mode expects.
    auto o = v.overrides.find(r.id);
    if (o != v.overrides.end() && r.name != "end_factory_mode") parse_expect(o->second, r.expect);
  }
  return rows;
}

// Skipped rows are counted but not named. Names go in unescaped, so a row name must not contain
// quotes or backslashes.
std::string RunSummary::json() const {
  std::ostringstream o;
  o << "{\"pass\":" << pass << ",\"fail\":" << fail << ",\"skip\":" << skip << ",\"rows\":" << rows.size();
  char buf[32];
  snprintf(buf, sizeof(buf), "%.3f", seconds);
  o << ",\"seconds\":" << buf << ",\"failed\":[";
  bool first = true;
  for (const RowResult &r : rows) {
    if (r.verdict != "FAIL") continue;
    o << (first ? "" : ",") << "\"" << r.name << "\"";
    first = false;
  }
  o << "]}";
  return o.str();
}

}  // namespace factorysim
