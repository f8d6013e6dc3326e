// Command dispatch, the command handlers and the command responses.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_deps.h"
#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "cloud/tarlo_internal.h"
#include "config/iot_config.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "core/kest_common.h"
#include "core/providers.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"

namespace cloud {
namespace {

// Turns one cloud command frame into an action and a reply. The dispatcher reads the command
// number at offset 9 and picks a handler, which fetches the body, acts on it and publishes a
// response. The handlers share one body buffer that each fetch clears and refills, so a body has
// to be used before the next fetch. Replies are built on the stack from the request's own header,
// turned into hex text and posted under a topic that holds the IMEI. A server switch is parsed
// completely, stored in one call, and followed by a restart only when the store accepted it.
struct BodyState {
  std::mutex body_get_mutex;
  std::array<uint8, CLOUD_BODY_SIZE> body_buffer{};
};

core::Instance<BodyState> &bs_instance() {
  static auto *i = new core::Instance<BodyState>;  // never destroyed: used by detached threads
  return *i;
}
BodyState &bs() { return bs_instance().get(); }

// Low byte first: E9 03 gives 0xE9 + 0x300 = 1001. Command numbers, body lengths and interval
// values are all read this way.
uint16 rd16(const uint8 *p) { return uint16(p[0] | (p[1] << 8)); }

// One line per command in the hour log: what was asked, the result, and for a
// refusal its reason (the console scrolls; the hour log stays).
void note(uint16 result, const char *why, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
void note(uint16 result, const char *why, const char *fmt, ...) {
  char what[160];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  if (n < 0) what[0] = 0;
  if (result == 1)
    mlog(MLOG_DEBUG, "%s: result 1\r\n", what);
  else
    mlog(MLOG_ERROR, "%s: result %u: %s\r\n", what, unsigned(result), why ? why : "refused");
}

void note_unanswered(const char *what, const char *why) { mlog(MLOG_ERROR, "%s: not answered: %s\r\n", what, why); }

// Copies the command body (length at offset 11, data at 13). False: no response.
bool take_body(const uint8 *frame, int len, uint8 **body, uint16 *body_len) {
  *body = bs().body_buffer.data();
  *body_len = 0;
  // A frame shorter than its header carries no command.
  if (!frame || len < CLOUD_CMD_HEADER_LEN) return false;
  get_request_cmdValue(frame + 11, len - 11, body, body_len);
  if (*body_len == 0) {
    plat::console_write(" ## body_len = 0 \r");
    char what[24];
    std::snprintf(what, sizeof what, "cmd %u", unsigned(rd16(frame + 9)));
    note_unanswered(what, "empty body, or a body length the frame does not hold");
    return false;
  }
  plat::console_printf("body_len = %d\r\n", int(*body_len));
  return true;
}

// Every response is built in its caller's own buffers, so replies built on the
// cloud thread and reports built on the report thread never share a frame.
int send_response(const char *id, const uint8 *frame, const uint8 *body, int n) {
  std::array<uint8, CLOUD_REPLY_MAX> out{};
  // With the 13-byte header, n may be at most 499 (13 + 499 = 512); a longer body sends nothing
  // and returns 0.
  if (n < 0 || CLOUD_CMD_HEADER_LEN + n > int(out.size())) return 0;
  uint16 out_len = 0;
  build_cmd_response(frame, body, n, out.data(), &out_len);
  plat::console_printf("hex_len = %d\r\n", int(out_len));
  return publish_response("cmd", id, out.data(), out_len);
}

// The answer is as wide as the request: a 1-byte body gets 01 for success, any other length gets
// 01 00. With always_two the answer has two bytes even for a 1-byte body.
int answer_result(const char *id, const uint8 *frame, uint16 req_body_len, uint16 result, bool always_two) {
  plat::console_printf("result = %d \r\n", int(result));
  const uint8 rb[2] = {uint8(result & 0xFF), uint8(result >> 8)};
  int n = (!always_two && req_body_len == 1) ? 1 : 2;
  dhex("--->>> result_buf <<<---", rb, n);
  return send_response(id, frame, rb, n);
}

// Prints two bytes even for a 1-byte body; the second is then 0, because the buffer was cleared
// before the copy.
void dump_body(const uint8 *body) { dhex("--->>> body <<<---", body, 2); }

using CtrlFn = int (*)(const uint8 *, uint16 *);

struct Control {
  const char *name;
  const char *why_failed;
};
constexpr Control kPower = {"power", "the vehicle did not announce the new power state (3 tries of 2 s)"};
constexpr Control kLock = {"lock", "the motor controller gave no matching answer (3 tries of 2 s)"};
constexpr Control kLight = {"light", "the display gave no matching answer (3 tries of 2 s)"};

int handle_control(const char *id, const uint8 *frame, int len, CtrlFn fn, const Control &what) {
  uint8 *body;
  uint16 body_len;
  if (!take_body(frame, len, &body, &body_len)) return 0;
  dump_body(body);
  uint16 ok = 0;
  fn(body, &ok);
  note(ok ? 1 : 0, what.why_failed, "%s %s", what.name, body[0] ? "on" : "off");
  return answer_result(id, frame, body_len, ok ? 1 : 0, false);
}

using GetFn = int (*)(void);
using SetFn = int (*)(int);

// Interval commands: the first two body bytes, unsigned little-endian.
int handle_interval(const char *id, const uint8 *frame, int len, GetFn get, SetFn set, const char *name) {
  uint8 *body;
  uint16 body_len;
  if (!take_body(frame, len, &body, &body_len)) return 0;
  dump_body(body);
  int value = rd16(body);
  // The answer is what the store did: a value already in place counts as done.
  uint16 result = 1;
  if (!get || get() != value) result = set(value) == 1 ? 1 : 0;
  note(result, "the settings store refused the value", "%s %d s", name, value);
  return answer_result(id, frame, body_len, result, false);
}

// Accepts space to 'z' except '*'. Control characters, '{' and above, and bytes from 0x80 up
// therefore end the text.
bool text_char_ok(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u <= 0x7A && c != '*';
}

// An absent user or password differs from an empty one: absent is passed to the store as a null
// pointer, empty as "".
struct ServerSwitch {
  std::string host;
  unsigned port = 0;
  std::optional<std::string> user;
  std::optional<std::string> pass;
  bool port_only_form = false;
};

// Decimal 1..65535, digits only.
std::optional<unsigned> parse_port(std::string_view t) {
  // Five digits keep v at 99999 or less, so the sum cannot overflow before the range check.
  // Leading zeros count as digits: "00080" is port 80.
  if (t.empty() || t.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
  }
  if (v < 1 || v > 65535) return std::nullopt;
  return v;
}

// The whole text is checked before anything is stored: a switch that would
// leave the unit pointing at a server it cannot reach is refused. So is a
// text the reader would cut (a character outside 0x20..0x7A, or "*"), or one
// with fields it does not read: stored cut, a generated password would lock
// the unit out.
std::optional<ServerSwitch> parse_switch(const char *text, size_t n) {
  size_t end = 0;
  while (end < n && text_char_ok(text[end])) end++;
  if (end != n) return std::nullopt;
  std::string_view t(text, end);
  constexpr size_t kLimit = 63;
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon >= kLimit || colon == 0) return std::nullopt;
  ServerSwitch sw;
  sw.host.assign(t.substr(0, colon));
  size_t c1 = t.find(',');
  if (c1 != std::string_view::npos && c1 < colon) return std::nullopt;
  if (c1 != std::string_view::npos && c1 >= kLimit) return std::nullopt;  // a field the reader does not see
  bool port_only = c1 == std::string_view::npos;
  size_t port_end = t.find(',', colon + 1);
  if (port_end == std::string_view::npos) port_end = end;
  auto port = parse_port(t.substr(colon + 1, port_end - colon - 1));
  if (!port) return std::nullopt;
  sw.port = *port;
  sw.port_only_form = port_only;
  if (port_only) return sw;
  size_t c2 = t.find(',', c1 + 1);
  // A user name the reader would drop: it reads one only before a second comma.
  if (c2 != std::string_view::npos && c2 >= kLimit) return std::nullopt;
  if (c2 == std::string_view::npos) {
    if (end > c1 + 1) return std::nullopt;
    return sw;
  }
  std::string_view user = t.substr(c1 + 1, c2 - c1 - 1);
  if (user.size() > 31) return std::nullopt;
  sw.user.emplace(user);
  size_t c3 = t.find(',', c2 + 1);
  if (c3 != std::string_view::npos && c3 < kLimit) return std::nullopt;  // more fields than host, port, user, password
  std::string_view pass = t.substr(c2 + 1);
  if (pass.size() > 31) return std::nullopt;
  sw.pass.emplace(pass);
  return sw;
}

// Why a server switch text is refused, never quoting the password.
std::string switch_refusal(const char *text, size_t n) {
  size_t end = 0;
  while (end < n && text_char_ok(text[end])) end++;
  std::string_view t(text, end);
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return "no ':' between host and port";
  if (colon == 0) return "empty host";
  if (colon >= 63) return "host longer than 62 characters";
  size_t c1 = t.find(',');
  if (c1 != std::string_view::npos && c1 < colon) return "',' before the ':'";
  size_t port_end = t.find(',', colon + 1);
  if (port_end == std::string_view::npos) port_end = end;
  if (!parse_port(t.substr(colon + 1, port_end - colon - 1))) return "port is not a number 1-65535";
  if (c1 == std::string_view::npos || c1 >= 63) return "the settings store refused the server";
  size_t c2 = t.find(',', c1 + 1);
  if (c2 == std::string_view::npos || c2 >= 63) return "the settings store refused the server";
  if (c2 - c1 - 1 > 31) return "user name longer than 31 characters";
  std::string_view pass = t.substr(c2 + 1);
  if (pass.size() > 31) return "password longer than 31 characters";
  if (pass.find(';') != std::string_view::npos) return "password contains ';'";
  if (pass.find('#') != std::string_view::npos) return "password contains '#'";
  if (!pass.empty() && (pass.back() == ' ' || pass.back() == '\t')) return "password ends in a blank";
  return "the settings store refused the server";
}

}  // namespace

// A body handed out before stays readable: the old instance lives on.
void tarlo_cmd_reset_for_tests() { bs_instance().renew(); }

int publish_response(const char *kind, const char *id, const uint8 *frame, int len) {
  if (!kind || !id || !frame || len <= 0 || len > CLOUD_REPLY_MAX) return 0;
  std::array<char, 32> imei{};
  providers::identity().imei(imei.data());
  imei.back() = '\0';
  if (std::strlen(imei.data()) <= 9) {
    plat::console_write("IMEI get failed \r");
    return 0;
  }
  plat::console_printf(" id: %s \r\n", id);
  std::array<char, 160> topic{};
  int tl = std::snprintf(topic.data(), topic.size(), "tl/ebike/devices/%s/%s/response/%s", imei.data(), kind, id);
  if (tl <= 0 || tl >= int(topic.size())) return 0;
  plat::console_printf(" %d /%s : pub topic:%s\n", __LINE__, __func__, topic.data());
  std::array<char, 2 * CLOUD_REPLY_MAX + 1> text{};
  int n = at_hex_to_chars(frame, len, text.data(), 2 * CLOUD_REPLY_MAX);
  if (n != 2 * len) return 0;
  plat::console_printf(" \r\n mqtt_post: %s \r\n", text.data());
  return dev_mqtt_post(topic.data(), text.data(), n);
}

}  // namespace cloud

using cloud::bs;

extern "C" {

// The lock covers the clearing and the copy. The returned pointer is used after that, so its bytes
// last only until the next call.
IOT_API int get_request_cmdValue(const uint8 *src, int len, uint8 **body, uint16 *body_len) {
  auto &s = bs();
  std::lock_guard<std::mutex> g(s.body_get_mutex);
  // Cleared first, so a short body never shows bytes of an earlier one.
  s.body_buffer.fill(0);
  if (body) *body = s.body_buffer.data();
  if (body_len) *body_len = 0;
  if (!src || len < 2) return 0;
  uint16 n = cloud::rd16(src);
  if (n == 0) return 0;
  // The stated length must fit what follows it: with len = 6, a length of 4 is accepted and 5 is
  // refused.
  if (int(n) > len - 2 || n > CLOUD_BODY_SIZE) {
    plat::console_printf(" ## body_len %d refused \r\n", int(n));
    return 0;
  }
  std::memcpy(s.body_buffer.data(), src + 2, n);
  if (body_len) *body_len = n;
  return 1;
}

// Reads request bytes 4 to 10, so the request must hold at least 11 bytes.
IOT_API int build_cmd_response(const uint8 *request, const uint8 *body, int n, uint8 *out, uint16 *out_len) {
  if (!request || !out || n < 0 || (n > 0 && !body)) return 0;
  out[0] = 0x01;
  out[1] = 0x03;
  out[2] = 0x00;
  out[3] = CLOUD_CMD_HEADER_LEN;
  std::memcpy(out + 4, request + 4, 4);  // MsgId
  out[8] = request[8];                   // TargetAddress
  out[9] = request[9];                   // CmdId
  out[10] = request[10];
  // The body length is little-endian like the request's: n = 300 is written as 2C 01.
  out[11] = uint8(n & 0xFF);
  out[12] = uint8((n >> 8) & 0xFF);
  if (n > 0) std::memcpy(out + CLOUD_CMD_HEADER_LEN, body, size_t(n));
  plat::console_printf("dataValidLength = %d\r\n", n);
  if (out_len) *out_len = uint16(CLOUD_CMD_HEADER_LEN + n);
  return 1;
}

IOT_API int handle_mqtt_info(const char *text, const uint16 *text_len) {
  if (!text || !text_len) return 0;
  auto sw = cloud::parse_switch(text, *text_len);
  if (!sw) return 0;
  plat::console_printf("mqtt_conf.hostip = %s \r\n", sw->host.c_str());
  plat::console_printf(sw->port_only_form ? "port: %d\r\n" : "mqtt_conf.port: %d\r\n", int(sw->port));
  if (sw->user) plat::console_printf("mqtt_conf.user_name = %s \r\n", sw->user->c_str());
  // One write for the whole record (the password is never printed): a value
  // the store refuses leaves the old server in place, all of it.
  return set_mqtt_server(sw->host.c_str(), int(sw->port), sw->user ? sw->user->c_str() : nullptr,
                         sw->pass ? sw->pass->c_str() : nullptr) == 1
             ? 1
             : 0;
}

IOT_API int handle_bike_control(const char *id, const uint8 *frame, int len) {
  return cloud::handle_control(id, frame, len, cloud::ext().get_ctrl_ecu_info, cloud::kPower);
}

IOT_API int handle_motor_lock(const char *id, const uint8 *frame, int len) {
  return cloud::handle_control(id, frame, len, cloud::ext().get_ctrl_lock_info, cloud::kLock);
}

IOT_API int handle_light_control(const char *id, const uint8 *frame, int len) {
  return cloud::handle_control(id, frame, len, cloud::ext().get_ctrl_light_info, cloud::kLight);
}

IOT_API int handle_diagnosis_message(const char *id, const uint8 *frame, int len) {
  uint8 *body;
  uint16 body_len;
  if (!cloud::take_body(frame, len, &body, &body_len)) return 0;
  cloud::dump_body(body);
  // The echo must fit a reply of at most 512 bytes.
  if (CLOUD_CMD_HEADER_LEN + int(body_len) > CLOUD_REPLY_MAX) {
    plat::console_printf(" ## echo of %d bytes does not fit a reply \r\n", int(body_len));
    cloud::note_unanswered("diagnosis", "the echo does not fit a reply of 512 bytes");
    return 0;
  }
  cloud::note(1, nullptr, "diagnosis echo of %d bytes", int(body_len));
  return cloud::send_response(id, frame, body, body_len);
}

IOT_API int handle_report_interval(const char *id, const uint8 *frame, int len) {
  return cloud::handle_interval(id, frame, len, nullptr, set_mqtt_report_interval, "report_interval");
}

IOT_API int handle_tidy_report_interval(const char *id, const uint8 *frame, int len) {
  return cloud::handle_interval(id, frame, len, get_tidyData_report_interval, set_tidyData_report_interval,
                                "tidy_interval");
}

IOT_API int handle_OpenCPU_sleep_interval(const char *id, const uint8 *frame, int len) {
  return cloud::handle_interval(id, frame, len, get_lowpower_threshold, set_lowpower_threshold, "sleep_interval");
}

IOT_API int handle_battery_report_interval(const char *id, const uint8 *frame, int len) {
  return cloud::handle_interval(id, frame, len, get_battery_report_interval, set_battery_report_interval,
                                "battery_interval");
}

IOT_API int handle_switch_servers(const char *id, const uint8 *frame, int len) {
  uint8 *body;
  uint16 body_len;
  // The body carries the password: it is never dumped.
  if (!cloud::take_body(frame, len, &body, &body_len)) return 0;
  ReverseTab(body, body_len);  // the cloud sends the text back to front
  uint16 n = body_len;
  int result = handle_mqtt_info(reinterpret_cast<const char *>(body), &n);
  if (result == 1)
    mlog(MLOG_DEBUG, "switch server: result 1: stored, restarting\r\n");
  else
    mlog(MLOG_ERROR, "switch refused: %s\r\n", cloud::switch_refusal(reinterpret_cast<const char *>(body), n).c_str());
  auto answer = [&] { return cloud::answer_result(id, frame, body_len, uint16(result), true); };
  if (result != 1) return answer();
  // The new server is used from the next start; the answer reaches the broker first.
  return cloud::reply_then(answer, [] {
    plat::console_write("ready to restart \r");
    reboot_system_now();
  });
}

IOT_API int iot_cmd_task_handle(const char *id, const uint8 *frame, int len) {
  if (!id || !frame || len < CLOUD_CMD_HEADER_LEN) return 0;
  int cmd = cloud::rd16(frame + 9);
  plat::console_printf(" ## info->CmdId = %d \r\n", cmd);
  switch (cmd) {
    case BIKE_CONTROL:
      plat::console_write(" ## BIKE_CONTROL \r");
      return handle_bike_control(id, frame, len);
    case MOTOR_LOCK:
      plat::console_write(" ## MOTOR_LOCK \r");
      return handle_motor_lock(id, frame, len);
    case FLASH_LIGHT_CONTROL:
      plat::console_write(" ## FLASH_LIGHT_CONTROL \r");
      return handle_light_control(id, frame, len);
    case SPEAKER_CONTROL:
      plat::console_write(" ## SPEAKER_CONTROL \r");
      cloud::note_unanswered("speaker", "this unit has no speaker action");
      return 0;
    case DIAGNOSIS_MESSAGE:
      return handle_diagnosis_message(id, frame, len);
    case COMMON_REPORT_INTERVAL:
      plat::console_write(" ## COMMON_REPORT_INTERVAL \r");
      return handle_report_interval(id, frame, len);
    case TIDY_REPORT_INTERVAL:
      plat::console_write(" ## TIDY_REPORT_INTERVAL \r");
      return handle_tidy_report_interval(id, frame, len);
    case SWITCH_SERVERS:
      plat::console_write(" ## SWITCH_SERVERS \r");
      return handle_switch_servers(id, frame, len);
    case SLEEP_INTERVAL:
      plat::console_write(" ## SLEEP_INTERVAL \r");
      return handle_OpenCPU_sleep_interval(id, frame, len);
    case BATTERY_REPORT_INTERVAL:
      plat::console_write(" ## BATTERY_REPORT_INTERVAL \r");
      return handle_battery_report_interval(id, frame, len);
    default: {
      char what[24];
      std::snprintf(what, sizeof what, "cmd %d", cmd);
      cloud::note_unanswered(what, "no such command");
      return 0;
    }
  }
}

}  // extern "C"
