// The unit's command set on both serial links. Answers go back the way the
// request came: on the vehicle port as a plain frame, over BLE wrapped for the
// phone app. Forwarded queries keep the asker as source so the node that
// holds the value answers it directly.
#include "peripherals/unit_cmd_handle.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>

#include "cellular/lte_handle.h"
#include "config/iot_config.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/peripherals_deps.h"
#include "peripherals/usart_frame.h"
#include "platform/platform.h"

namespace unit_cmd {
// Used for coordinates on the vehicle port. A negative value becomes 0, so -3.7 scaled by 1e6
// gives 0, while 12.5 gives 12500000.
uint32_t scaled_unsigned(double v, double scale, bool round) {
  double x = v * scale;
  x = round ? std::nearbyint(x) : std::trunc(x);
  // The range test must come before the cast, because converting a double that does not fit into
  // an integer is undefined behaviour. NaN would pass a plain comparison, hence isfinite.
  if (!std::isfinite(x) || x > 4294967295.0) return 0;
  return x < 0 ? 0 : uint32_t(x);
}

// Keeps the sign: -3.7 scaled by 1e6 gives -3700000. A result outside the int32 range gives 0
// instead of being clamped to the nearest limit.
int32_t scaled_signed(double v, double scale, bool round) {
  double x = v * scale;
  x = round ? std::nearbyint(x) : std::trunc(x);
  if (!std::isfinite(x) || x > 2147483647.0 || x < -2147483648.0) return 0;
  return int32_t(x);
}

namespace {
// 46 characters and a terminator fill the 47 bytes that get_lock_url_info clears in its host
// buffer, so a larger value needs a larger buffer there.
constexpr int kHostMax = 46;  // what the "MqttOfficialHost" line holds
// A colon lies inside this range too, so the parser has to test for it before calling this.
bool host_char_ok(uint8_t c) { return c >= 32 && c <= 122 && c != '*'; }
}  // namespace

// Splits at the first colon; a second one falls among the port digits and fails. For "a.io:1883"
// the colon is at 4, four digits follow and the port is 1883. The text needs no terminator, and
// out is written after the last check, so it keeps its old content on failure.
bool parse_server_text(const uint8_t *text, int len, Server *out) {
  if (!text || len <= 0 || !out) return false;
  int colon = -1;
  for (int i = 0; i < len; ++i) {
    if (text[i] == ':') {
      colon = i;
      break;
    }
    if (!host_char_ok(text[i])) return false;
  }
  // Below 1 covers both a text without a colon (-1) and an empty host (0).
  if (colon < 1 || colon > kHostMax) return false;
  int digits = len - colon - 1;
  // Five digits bound the port at 99999 before the range test, so the sum below cannot overflow.
  // Leading zeros pass: "00080" gives 80.
  if (digits < 1 || digits > 5) return false;
  int port = 0;
  for (int i = colon + 1; i < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    port = port * 10 + (text[i] - '0');
  }
  if (port < 1 || port > 65535) return false;
  out->host.assign(reinterpret_cast<const char *>(text), size_t(colon));
  out->port = port;
  return true;
}

}  // namespace unit_cmd


namespace {

// The link a request came in on, or the one a forwarded frame leaves by.
enum class Via { kVehicle, kBle };

struct Req {
  Via via;
  serial::FrameView v;
  int n() const { return v.payload_len(); }
  const uint8_t *p() const { return v.payload(); }
};

// The BLE port counts only the low length byte; the payload is what was delivered.
std::optional<Req> view(Via via, const uint8 *frame, int len) {
  // Either way the declared length must equal the delivered one, so a BLE frame with more than 255
  // payload bytes is refused.
  auto v = serial::view_frame(frame, len, via == Via::kBle ? serial::LengthField::kLowByteOnly
                                                           : serial::LengthField::kTwoBytes);
  if (!v) return std::nullopt;
  return Req{via, *v};
}

bool ota_on() { return providers::modes().ota() == 1; }

int send_frame(Via via, const uint8_t *f, int n) {
  // build_frame returns 0 when a frame does not fit, so a failed build ends here and nothing is
  // sent.
  if (n <= 0) return 0;
  if (via == Via::kVehicle) return dev_send_to_GD32(reinterpret_cast<const char *>(f), n);
  return post_BlePackageProtocol(f, n);
}

// Answer: to the asker, from the node asked, same id, the given payload.
int answer(const Req &r, const uint8_t *payload, int n) {
  // server_text yields at most 95 bytes and the other texts fewer than 64, so 128 payload bytes
  // are enough. A longer new answer would be dropped without an error.
  uint8_t out[FRAME_OVERHEAD + 128];  // room for the longest text answer (a host and its port)
  // build_frame takes the destination first, so the asker's address goes there: a request from
  // node 4 to node 6 is answered with destination 4 and source 6.
  int len = serial::build_frame(out, int(sizeof(out)), r.v.src(), r.v.dst(), r.v.msg_id(), payload, n);
  send_frame(r.via, out, len);
  return 0;
}

int answer2(const Req &r, uint8_t b0, uint8_t b1) {
  const uint8_t p[2] = {b0, b1};
  return answer(r, p, 2);
}

// Echo: the received frame itself with the nodes swapped and a new CRC.
int echo(const Req &r) {
  uint8_t out[BLE_SLOT_SIZE];
  // A frame larger than the buffer gets no echo, yet the handler still returns 0.
  if (r.v.len > int(sizeof(out))) return 0;
  memcpy(out, r.v.bytes, size_t(r.v.len));
  // Bytes 1 and 2 are destination and source. The CRC covers both, so the frame has to be sealed
  // after the swap.
  out[1] = r.v.src();
  out[2] = r.v.dst();
  serial::seal_frame(out, r.v.len);
  send_frame(r.via, out, r.v.len);
  return 0;
}

// Forwarded query: re-addressed, source kept; payload bytes only when given.
int forward(const Req &r, uint8_t dst, Via out_via, const uint8_t *payload, int n) {
  // Two payload bytes are the most that the callers pass on; a longer payload makes build_frame
  // return 0 and nothing is forwarded.
  uint8_t out[FRAME_OVERHEAD + 2];
  int len = serial::build_frame(out, int(sizeof(out)), dst, r.v.src(), r.v.msg_id(), payload, n);
  if (len <= 0) return 0;
  // Frames for another node go out plain on either link, unlike in send_frame, where BLE means the
  // wrapped form for the phone.
  if (out_via == Via::kVehicle) return dev_send_to_GD32(reinterpret_cast<const char *>(out), len);
  return dev_send_to_bluetooth(reinterpret_cast<const char *>(out), len);
}

// Vehicle-port marks: refused during an update, refused with a payload.
constexpr unsigned kOta = 1, kQueryOnly = 2;
// The marks are bits and can be combined. A refused request gets no reply at all, and the macro
// turns the empty result into -1.
std::optional<Req> vehicle_req(const uint8 *frame, int len, unsigned marks) {
  auto r = view(Via::kVehicle, frame, len);
  if (!r) return std::nullopt;
  if ((marks & kOta) && ota_on()) return std::nullopt;
  if ((marks & kQueryOnly) && r->n() > 0) return std::nullopt;
  return r;
}

// ---- queries answered by this unit ----

int answer_text_or_nothing(const Req &r, int (providers::Identity::*read)(char *), int cap, const char *failed) {
  char buf[64] = {};
  int n = (providers::identity().*read)(buf);
  if (n <= 0) {
    if (failed) plat::console_printf("%s", failed);
    if (r.via == Via::kBle) return 0;  // no answer over BLE
    return answer(r, nullptr, 0);
  }
  n = int(strnlen(buf, size_t(n < cap ? n : cap)));
  return answer(r, reinterpret_cast<const uint8_t *>(buf), n);
}

int q_imei(const Req &r) { return answer_text_or_nothing(r, &providers::Identity::imei, 20, "IMEI get failed \r"); }
int q_iccid(const Req &r) { return answer_text_or_nothing(r, &providers::Identity::iccid, 31, nullptr); }

int q_sn(const Req &r) {
  char buf[64] = {};
  providers::identity().modem_info(buf);
  int n = int(strnlen(buf, 32));
  buf[n] = 0;
  plat::console_printf("SN_buf %s\r\n", buf);
  return answer(r, reinterpret_cast<const uint8_t *>(buf), n);
}

int q_app_version(const Req &r) {
  static const uint8_t ver[4] = {0x01, 0x03, 0x00, 0x0D};
  return answer(r, ver, 4);
}

int q_lte_network(const Req &r) {
  int mcc = 0xFFFF, mnc = 0xFFFF, cell = 0, lac = 0, rssi = 0;
  if (providers::cell().cellinfo(&mcc, &mnc, &cell, &lac, &rssi) != 1) {
    mcc = 0xFFFF;
    mnc = 0xFFFF;
  }
  plat::console_printf("cell_id   --  %d   --- \r\n", cell);
  plat::console_printf("lac_id    --  %d   --- \r\n", lac);
  const uint8_t p[4] = {uint8_t(mcc), uint8_t(mcc >> 8), uint8_t(mnc), uint8_t(mnc >> 8)};
  return answer(r, p, 4);
}

int q_4g_signal(const Req &r) {
  uint8 csq = providers::cell().csq();
  plat::console_printf("4g_signal   --  %d   --- \r\n", csq);
  return answer(r, &csq, 1);
}

// The 80-byte position record, packed: snr_sum at 4, longitude and latitude
// (doubles) at 20 and 28, satellites at 76.
struct Position {
  bool ok = false;
  int32_t snr = 0;
  double lon = 0, lat = 0;
  int32_t satellites = 0;
};
Position position() {
  alignas(8) uint8_t rec[128] = {};
  Position p;
  if (providers::position().record(reinterpret_cast<struct gps_info_t *>(rec)) != 1) return p;
  p.ok = true;
  memcpy(&p.snr, rec + 4, 4);
  memcpy(&p.lon, rec + 20, 8);
  memcpy(&p.lat, rec + 28, 8);
  memcpy(&p.satellites, rec + 76, 4);
  return p;
}

int q_gps_signal(const Req &r) {
  Position pos = position();
  if (!pos.ok) plat::console_printf("gps_info failed \r");
  int snr = pos.ok ? pos.snr : 0;
  plat::console_printf("gps_signal   --  %d   --- \r\n", snr);
  // Only the low 16 bits travel: 300 (0x012C) goes out as 2C 01.
  return answer2(r, uint8_t(snr), uint8_t(snr >> 8));
}

// Writes the value low byte first, whatever the byte order of the processor.
void put32(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

int q_lon_lat(const Req &r) {
  Position pos = position();
  uint8_t p[8] = {};
  if (pos.ok) {
    // Rounded to micro-degrees: truncating the double loses one now and then.
    if (r.via == Via::kVehicle) {
      // The vehicle port carries unsigned values, so a western longitude or southern latitude is
      // sent as 0 here.
      put32(p, unit_cmd::scaled_unsigned(pos.lon, 1e6, true));
      put32(p + 4, unit_cmd::scaled_unsigned(pos.lat, 1e6, true));
    } else {
      // The cast keeps the two's complement bits, so the app can read the sign back: -1 is sent as
      // FF FF FF FF.
      put32(p, uint32_t(unit_cmd::scaled_signed(pos.lon, 1e6, true)));
      put32(p + 4, uint32_t(unit_cmd::scaled_signed(pos.lat, 1e6, true)));
    }
  }
  return answer(r, p, 8);
}

// Sends ten-thousandths, cut toward zero: 1.23456 becomes 12345. A failed reading still gets an
// answer of twelve zero bytes.
int answer_xyz(const Req &r, bool ok, float x, float y, float z) {
  uint8_t p[12] = {};
  if (ok) {
    put32(p, uint32_t(unit_cmd::scaled_signed(x, 10000.0, false)));
    put32(p + 4, uint32_t(unit_cmd::scaled_signed(y, 10000.0, false)));
    put32(p + 8, uint32_t(unit_cmd::scaled_signed(z, 10000.0, false)));
  }
  return answer(r, p, 12);
}

int q_gyroscope(const Req &r) {
  gyroscope_info_t g{};
  int rc = providers::imu().gyroscope(&g);
  plat::console_printf("%d.gyroscope:%d:%.5f/%.5f/%.5f\n", __LINE__, rc, double(g.gyro_x), double(g.gyro_y),
                       double(g.gyro_z));
  return answer_xyz(r, rc == 1, g.gyro_x, g.gyro_y, g.gyro_z);
}

int q_gsensor(const Req &r) {
  gsensor_info_t a{};
  int rc = providers::imu().gsensor(&a);
  plat::console_printf("%d.g_sensor:%d:%.5f/%.5f/%.5f-%.5f\n", __LINE__, rc, double(a.gsx), double(a.gsy),
                       double(a.gsz), double(a.temp));
  return answer_xyz(r, rc == 1, a.gsx, a.gsy, a.gsz);
}

// ---- settings ----

struct Interval {
  int (*get)(void);
  int (*set)(int);
};
// Each pair binds one setting to the shared rules in interval(), so a further 16-bit setting needs
// one more pair and its handlers.
const Interval kReporting{get_mqtt_report_interval, set_mqtt_report_interval};
const Interval kTidy{get_tidyData_report_interval, set_tidyData_report_interval};
const Interval kBatteryReport{get_battery_report_interval, set_battery_report_interval};
const Interval kLowPower{get_lowpower_threshold, set_lowpower_threshold};
const Interval kCapacity{get_backupbattery_capacity, set_backupbattery_capacity};

// A 16-bit setting: the query answers the current value; a value is stored
// (always, or only when it differs) and echoed. One byte is not a value. A
// value the store refuses is answered with the value still in force.
int interval_value(const Req &r, const Interval &k) {
  int cur = k.get();
  return answer2(r, uint8_t(cur), uint8_t(cur >> 8));
}

int interval(const Req &r, const Interval &k, bool always) {
  if (r.n() == 0) return interval_value(r, k);
  if (r.n() < 2) return -1;
  int v = r.v.u16(0);
  if ((always || v != k.get()) && k.set(v) != 1) return interval_value(r, k);
  return echo(r);
}

struct Text {
  int (*get)(char *);
  int (*set)(const char *);
  // Must stay below 32, the size of the copy buffer in text_setting, to leave room for the
  // terminator.
  int max;
};
const Text kOrder{get_order_number, set_order_number, 20};
const Text kModel{get_backup_bms_model, set_backup_bms_model, 10};

int text_value(const Req &r, const Text &k) {
  char buf[64] = {};
  if (!k.get(buf)) snprintf(buf, sizeof(buf), "unknown");
  int n = int(strnlen(buf, sizeof(buf) - 1));
  return answer(r, reinterpret_cast<const uint8_t *>(buf), n);
}

// Echoed only once stored: a text longer than the setting holds, one that is
// not a text, or one the store refuses is answered with the stored text.
int text_setting(const Req &r, const Text &k) {
  if (r.n() == 0) return text_value(r, k);
  if (r.n() > k.max || memchr(r.p(), 0, size_t(r.n()))) return text_value(r, k);
  char buf[32] = {};
  memcpy(buf, r.p(), size_t(r.n()));
  if (k.set(buf) != 1) return text_value(r, k);
  return echo(r);
}

// ---- activation and test mode ----

int activation_vehicle(const Req &r) {
  plat::console_printf("## handle_ctal_qubo_activation  \r");
  if (r.n() == 0) return answer2(r, uint8_t(get_workingMode()), 0);
  uint8_t b0 = r.p()[0];
  if (b0 == 0) return answer2(r, 2, 0);
  // Answered once stored: an activation the store refused is not announced.
  if (set_workingMode(1) != 1) return answer2(r, uint8_t(get_workingMode()), 0);
  answer2(r, b0, 0);
  plat::console_printf("activate_success \r");
  providers::unit_actions().restart();
  return 0;
}

int activation_ble(const Req &r) {
  plat::console_printf("## handle_ctal_qubo_activation  \r");
  if (r.n() == 0) return answer2(r, uint8_t(get_workingMode()), 0);
  uint8_t b0 = r.p()[0];
  if (set_workingMode(b0 != 0 ? 1 : 0) != 1) return answer2(r, uint8_t(get_workingMode()), 0);
  return answer2(r, b0, 0);
}

// The vehicle port passes false and may change the mode at any time; BLE passes true and is bound
// to the time before activation.
int test_mode(const Req &r, bool only_before_activation) {
  if (r.n() == 0) return answer2(r, uint8_t(get_TestMode()), 0);
  uint8_t b0 = r.p()[0];
  // Once activated, the answer is 0 whatever was asked for, and the test mode stays unchanged.
  if (only_before_activation && get_workingMode() == 1) return answer2(r, 0, 0);
  set_TestMode(b0 != 0 ? 1 : 0);
  return answer2(r, b0, 0);
}

// ---- server selection ----

int server_kind(const mqtt_conf &c) { return strnlen(c.hostip, sizeof(c.hostip)) > 15 ? 1 : 0; }

int url_vehicle(const Req &r) {
  mqtt_conf cur{};
  bool have = get_mqttinfo(&cur) == 1;
  if (r.n() == 0) return have ? answer2(r, uint8_t(server_kind(cur)), 0) : answer2(r, 2, 0);
  int k = r.p()[0];
  int kind = have ? server_kind(cur) : 0xFF;
  if (k == kind) return answer2(r, uint8_t(k), 0);
  plat::console_printf("ready_to_update_profile \r");
  mqtt_conf chosen{};
  bool got = k != 0 ? get_official_mqttinfo(&chosen) == 1 : get_test_mqttinfo(&chosen) == 1;
  if (!got) return answer2(r, 2, 0);
  // Host and port in one write: a refusal leaves the old server whole.
  if (set_mqtt_server(chosen.hostip, int(chosen.port), nullptr, nullptr) != 1) return answer2(r, 2, 0);
  return answer2(r, uint8_t(k), 0);
}

int server_text(const mqtt_conf &c, char *out, int size) {
  int n = snprintf(out, size_t(size), "%s:%u", c.hostip, unsigned(c.port));
  // snprintf returns the length the full text would have had, so a cut text is reported as size -
  // 1 to keep callers inside the buffer.
  return n < 0 ? 0 : (n >= size ? size - 1 : n);
}

int url_ble(const Req &r) {
  mqtt_conf cur{};
  if (get_mqttinfo(&cur) != 1) return answer2(r, 2, 0);
  char text[96];
  int tn = server_text(cur, text, int(sizeof(text)));
  if (r.n() == 0) {
    dhex("--->>> url_info <<<---", reinterpret_cast<const uint8_t *>(text), tn);
    return answer(r, reinterpret_cast<const uint8_t *>(text), tn);
  }
  dhex("--->>> cur_url <<<---", reinterpret_cast<const uint8_t *>(text), tn);
  dhex("--->>> recv_url <<<---", r.p(), r.n());
  if (r.n() == tn && memcmp(r.p(), text, size_t(tn)) == 0) {
    plat::console_printf("No_need_to_switch \r");
    return echo(r);
  }
  plat::console_printf("ready_to_switch \r");
  unit_cmd::Server srv;
  bool parsed = unit_cmd::parse_server_text(r.p(), r.n(), &srv);
  if (parsed) {
    plat::console_printf("domain_info-> %s \r\n", srv.host.c_str());
    plat::console_printf("port-> %d \r\n", srv.port);
  }
  // Echoed only once stored, in one write: a text that does not parse or a
  // refused store is answered with the server still in force, and only a
  // complete switch restarts (a half-written server would strand the unit).
  if (!parsed) {
    mlog(MLOG_ERROR, "server over BLE: not switched: the text is not HOST:PORT\r\n");
    return answer(r, reinterpret_cast<const uint8_t *>(text), tn);
  }
  if (set_current_and_official_server(srv.host.c_str(), srv.port) != 1) {
    mlog(MLOG_ERROR, "server over BLE: not switched: the settings store refused %s:%d\r\n", srv.host.c_str(), srv.port);
    return answer(r, reinterpret_cast<const uint8_t *>(text), tn);
  }
  echo(r);
  mlog(MLOG_DEBUG, "server over BLE: switched to %s:%d, restarting\r\n", srv.host.c_str(), srv.port);
  plat::console_printf("ready to restart \r");
  providers::unit_actions().restart();
  return 0;
}

// ---- values kept by the BLE MCU ----

// Vehicle port: to node 7 on the BLE port; a payload carries bytes 0 and 1.
int fwd_ble_with_payload(const Req &r) {
  if (r.n() == 0) return forward(r, NODE_BLE, Via::kBle, nullptr, 0);
  // One byte is neither a query nor a full value, so it is refused; of a longer payload the first
  // two bytes are passed on.
  if (r.n() < 2) return -1;
  return forward(r, NODE_BLE, Via::kBle, r.p(), 2);
}

// BLE: a query goes to node 7; a frame with a payload changes nothing.
int ble_query_to(const Req &r, uint8_t dst, Via out) {
  if (r.n() != 0) return 0;
  return forward(r, dst, out, nullptr, 0);
}

}  // namespace

extern "C" {

IOT_API int get_lock_url_info(const char *text, char *host, char *port_text) {
  if (!text || !host || !port_text) return 0;
  // Cleared before parsing, so both read as empty strings when the text is refused.
  memset(host, 0, 47);
  memset(port_text, 0, 6);
  unit_cmd::Server s;
  // The longest valid text is 46 + 1 + 5 = 52 characters, so one cut at 64 still fails and cannot
  // turn into a valid shorter one.
  size_t n = strnlen(text, 64);
  if (!unit_cmd::parse_server_text(reinterpret_cast<const uint8_t *>(text), int(n), &s)) return 0;
  // At most 46 bytes are copied, so the last of the 47 cleared bytes remains as the terminator.
  memcpy(host, s.host.data(), s.host.size());
  snprintf(port_text, 6, "%d", s.port);
  return 1;
}

// The handler is the variadic part because the preprocessor splits arguments at commas, even
// inside the braces of a lambda. The parentheses let a function name or a lambda be called alike.
#define VEH(name, marks, ...)                             \
  IOT_API int name(const uint8 *frame, int len) {         \
    auto r = vehicle_req(frame, len, marks);              \
    if (!r) return -1;                                    \
    return (__VA_ARGS__)(*r);                             \
  }
// Takes no marks: the update mode is not consulted for BLE, and each handler decides what a
// payload means. The plain q_ queries ignore it.
#define BLE(name, ...)                                    \
  IOT_API int name(const uint8 *frame, int len) {         \
    auto r = view(Via::kBle, frame, len);                 \
    if (!r) return -1;                                    \
    return (__VA_ARGS__)(*r);                             \
  }

// Vehicle port.
VEH(handle_cmd_imei_msg, kOta, q_imei)
VEH(handle_cmd_sn_msg, kOta | kQueryOnly, q_sn)
VEH(handle_cmd_app_version, kQueryOnly, q_app_version)
VEH(handle_cmd_iccid_msg, kOta | kQueryOnly, q_iccid)
VEH(handle_cmd_lte_network, kOta | kQueryOnly, q_lte_network)
VEH(handle_cmd_4g_signal, kOta | kQueryOnly, q_4g_signal)
VEH(handle_cmd_gps_signal, kOta | kQueryOnly, q_gps_signal)
VEH(handle_cmd_gps_longitude_latitude, kOta | kQueryOnly, q_lon_lat)
VEH(handle_cmd_gyroscope, kOta | kQueryOnly, q_gyroscope)
VEH(handle_cmd_gsensor, kOta | kQueryOnly, q_gsensor)
VEH(handle_cmd_activation, kOta, activation_vehicle)
VEH(handle_cmd_test_mode, kOta, [](const Req &r) {
  plat::console_printf("## handle_cmd_test_mode  \r");
  return test_mode(r, false);
})
VEH(handle_cmd_url, kOta, url_vehicle)
VEH(handle_cmd_acc_io_status, 0, fwd_ble_with_payload)
VEH(handle_cmd_battery_charging, kOta, fwd_ble_with_payload)
VEH(handle_cmd_battery_voltage, kOta | kQueryOnly, [](const Req &r) { return forward(r, NODE_BLE, Via::kBle, nullptr, 0); })
VEH(handle_cmd_ble_app_version, kOta | kQueryOnly, [](const Req &r) { return forward(r, NODE_BLE, Via::kBle, nullptr, 0); })
VEH(handle_cmd_ble_mac, kOta | kQueryOnly, [](const Req &r) { return forward(r, NODE_BLE, Via::kBle, nullptr, 0); })
VEH(handle_cmd_ble_connect, kOta | kQueryOnly, [](const Req &r) { return forward(r, NODE_BLE, Via::kBle, nullptr, 0); })
VEH(handle_cmd_ble_eeprom, kOta | kQueryOnly, [](const Req &r) { return forward(r, NODE_BLE, Via::kBle, nullptr, 0); })
VEH(handle_satellites_count, kOta | kQueryOnly, [](const Req &r) {
  Position pos = position();
  // Only the low byte of the count is sent; the second byte is a fixed 0.
  return answer2(r, pos.ok ? uint8_t(pos.satellites) : 0, 0);
})
VEH(handle_pcba_can_test, 0, [](const Req &r) {
  // The received frame with payload bytes 0 and 1 kept, the rest cleared.
  uint8_t out[BLE_SLOT_SIZE];
  if (r.v.len > int(sizeof(out))) return 0;
  memcpy(out, r.v.bytes, size_t(r.v.len));
  // The length stays as received: with five payload bytes the last three are zeroed and all five
  // are returned. Sealing comes last because the CRC covers these bytes.
  if (r.n() > 2) memset(out + FRAME_HEADER + 2, 0, size_t(r.n() - 2));
  out[1] = r.v.src();
  out[2] = r.v.dst();
  serial::seal_frame(out, r.v.len);
  send_frame(Via::kVehicle, out, r.v.len);
  return 0;
})
VEH(handle_cmd_common_interval, 0, [](const Req &r) { return interval(r, kReporting, false); })
VEH(handle_cmd_tidy_interval, 0, [](const Req &r) { return interval(r, kTidy, false); })
VEH(handle_cmd_battery_interval, 0, [](const Req &r) { return interval(r, kBatteryReport, false); })
VEH(handle_cmd_sleep_interval, 0, [](const Req &r) { return interval(r, kLowPower, true); })
VEH(handle_cmd_backup_bms_capacity, 0, [](const Req &r) { return interval(r, kCapacity, true); })
VEH(handle_cmd_order_number, 0, [](const Req &r) { return text_setting(r, kOrder); })
VEH(handle_cmd_backup_bms_model, 0, [](const Req &r) { return text_setting(r, kModel); })

// BLE.
BLE(handle_imei_msg, q_imei)
BLE(handle_sn_msg, q_sn)
BLE(handle_app_version, q_app_version)
BLE(handle_iccid_msg, q_iccid)
BLE(handle_lte_network, q_lte_network)
BLE(handle_4g_signal, q_4g_signal)
BLE(handle_gps_signal, q_gps_signal)
BLE(handle_gps_longitude_latitude, q_lon_lat)
BLE(handle_gyroscope, q_gsensor)  // the app asks for the accelerometer under this id
BLE(handle_model_msg, [](const Req &r) { return answer(r, reinterpret_cast<const uint8_t *>("Qubo20"), 6); })
BLE(handle_ctal_qubo_activation, activation_ble)
BLE(handle_test_mode, [](const Req &r) {
  plat::console_printf("## handle_test_mode  \r");
  return test_mode(r, true);
})
BLE(handle_url_msg, url_ble)
BLE(handle_acc_io_status, [](const Req &r) {
  plat::console_printf("## handle_acc_io_status  \r");
  return ble_query_to(r, NODE_BLE, Via::kBle);
})
BLE(handle_battery_charging, [](const Req &r) { return ble_query_to(r, NODE_BLE, Via::kBle); })
BLE(handle_ble_mac, [](const Req &r) { return ble_query_to(r, NODE_BLE, Via::kBle); })
BLE(handle_ble_connect, [](const Req &r) { return ble_query_to(r, NODE_BLE, Via::kBle); })
BLE(handle_ble_eeprom, [](const Req &r) { return ble_query_to(r, NODE_BLE, Via::kBle); })
BLE(handle_ble_app_version, [](const Req &r) {
  // An empty payload is a question to pass on; anything else is taken as a reply and handed to
  // ble_link without an answer.
  if (r.n() == 0) return forward(r, NODE_BLE, Via::kBle, nullptr, 0);
  ble_link::capture_reply(r.v.bytes, r.v.len);
  return 0;
})
BLE(handle_gd_app_version, [](const Req &r) { return ble_query_to(r, NODE_GD32, Via::kVehicle); })
BLE(handle_common_interval, [](const Req &r) { return interval(r, kReporting, false); })
BLE(handle_tidy_interval, [](const Req &r) { return interval(r, kTidy, false); })
BLE(handle_battery_interval, [](const Req &r) { return interval(r, kBatteryReport, false); })
BLE(handle_backup_bms_capacity, [](const Req &r) { return interval(r, kCapacity, true); })
BLE(handle_order_number, [](const Req &r) { return text_setting(r, kOrder); })
BLE(handle_backup_bms_model, [](const Req &r) { return text_setting(r, kModel); })
BLE(handle_sleep_interval, [](const Req &r) {
  if (r.n() == 0) return interval(r, kLowPower, false);
  // A payload is stored only when it comes from the app. One from the BLE node is captured as a
  // reply, and any other source is ignored with result 0.
  if (r.v.src() == NODE_APP) return interval(r, kLowPower, false);
  if (r.v.src() == NODE_BLE) ble_link::capture_reply(r.v.bytes, r.v.len);
  return 0;
})

#undef VEH
#undef BLE

}  // extern "C"
