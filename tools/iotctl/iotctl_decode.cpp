// Decoding of the unit's publications: command and OTA responses, the tidy,
// battery data, event and common data reports, the extra-data and battery
// replies (layouts in docs/iotctl.md).
#include "iotctl_decode.h"

#include <cstdio>

namespace iotctl {

// Used in both directions: iotctl looks up the id for a typed name, and decode looks up the name
// for an id in a reply.
const Command kCommands[] = {
    {"bike_control", 1}, {"motor_lock", 2},      {"light", 3},          {"speaker", 4},
    {"diagnosis", 1001}, {"report_interval", 1002}, {"tidy_interval", 1003}, {"switch_servers", 1004},
    {"sleep_interval", 1005}, {"battery_interval", 1006},
};
const size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// Returns null for an id outside the table; decode then leaves the name out and still prints the
// number.
const char *command_name(unsigned id) {
  for (size_t i = 0; i < kCommandCount; i++)
    if (kCommands[i].id == id) return kCommands[i].name;
  return nullptr;
}

// Two upper-case digits per byte without separators, so 0A F4 becomes 0AF4. Requests are sent in
// this form.
std::string to_hex(const Bytes &b) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += k[v >> 4];
    s += k[v & 15];
  }
  return s;
}

std::optional<Bytes> from_hex(const std::string &t) {
  // An odd number of digits can't be whole bytes. Empty text is valid and gives an empty vector,
  // so callers must still check the length.
  if (t.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  Bytes out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = nib(t[i]), lo = nib(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

std::string json_str(const std::string &s) {
  std::string o = "\"";
  // The unsigned type matters: a negative char would print as ffffffe9 instead of 00e9. Control
  // characters become escapes too, so a payload can't break the one-object-per-line output.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20 || c > 0x7E) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o + "\"";
}

namespace {

// None of these readers checks bounds; decode compares the total length before calling anything
// that uses fixed offsets. EA 03 reads as 0x03EA, which is 1002.
uint16_t le16(const Bytes &b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
uint32_t le32(const Bytes &b, size_t at) {
  // Each byte is widened first, because shifting a promoted int by 24 could run into its sign bit.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
int32_t s32(const Bytes &b, size_t at) { return int32_t(le32(b, at)); }
// Going through int16_t restores the sign: 9C FF is 0xFF9C and comes out as -100.
int s16(const Bytes &b, size_t at) { return int(int16_t(le16(b, at))); }

constexpr uint32_t kReplyHead = 0x0D000301;  // 01 03 00 0D

// Splits ".../devices/<imei>/<kind...>/<request id>".
struct TopicParts {
  std::string kind, id;
};
TopicParts topic_parts(const std::string &topic, const std::string &imei) {
  TopicParts p;
  std::string pre = "tl/ebike/devices/" + imei + "/";
  // Both parts stay empty for a foreign topic, so no layout matches and decode returns the raw
  // form.
  if (topic.rfind(pre, 0) != 0) return p;
  std::string rest = topic.substr(pre.size());
  size_t r = rest.find("/response/");
  // For unit 123, tl/ebike/devices/123/cmd/response/ab gives kind cmd/response and id ab. A report
  // topic has no id, and its trailing slash is dropped so that tidy/data/ compares as tidy/data.
  if (r != std::string::npos) {
    p.kind = rest.substr(0, r) + "/response";
    p.id = rest.substr(r + 10);
  } else {
    p.kind = rest;
    while (!p.kind.empty() && p.kind.back() == '/') p.kind.pop_back();
  }
  return p;
}

// Builds ,"name":value pairs.
class Json {
 public:
  Json &num(const char *k, long long v) { return raw(k, std::to_string(v)); }
  Json &str(const char *k, const std::string &v) { return raw(k, json_str(v)); }
  Json &flag(const char *k, bool v) { return raw(k, v ? "true" : "false"); }
  // The value is inserted as it stands, so it must already be valid JSON; str() does the quoting.
  // Each pair starts with a comma because the text is appended to an object that already has a
  // member.
  Json &raw(const char *k, const std::string &v) {
    s_ += ",\"";
    s_ += k;
    s_ += "\":";
    s_ += v;
    return *this;
  }
  const std::string &text() const { return s_; }

 private:
  std::string s_;
};

std::string degrees(int32_t micro) {
  char b[32];
  // Coordinates are millionths of a degree: 52123456 prints as 52.123456, and six decimals keep
  // every digit.
  std::snprintf(b, sizeof b, "%.6f", micro / 1e6);
  return b;
}

// A text field: up to the first 0 or 0xFF (an unfilled field is "").
std::string field_text(const Bytes &b, size_t at, size_t n) {
  std::string s;
  // Stops at the field's end as well, since a completely filled field has no terminator.
  for (size_t i = at; i < at + n && b[i] != 0 && b[i] != 0xFF; i++) s += char(b[i]);
  return s;
}
std::string field_hex(const Bytes &b, size_t at, size_t n) {
  return to_hex(Bytes(b.begin() + long(at), b.begin() + long(at + n)));
}
// Packed ICCID digits; a trailing filler nibble 0 of a 19-digit one stays.
std::string iccid_digits(const Bytes &b, size_t at) {
  static const char k[] = "0123456789ABCDEF";
  std::string s;
  // Ten bytes give 20 digits, high half first, so 89 44 reads as 8944.
  for (size_t i = at; i < at + 10; i++) {
    s += k[b[i] >> 4];
    s += k[b[i] & 15];
  }
  return s;
}

const char *event_name(unsigned code) {
  switch (code) {
    case 1: return "fall";
    case 2: return "moved_while_locked";
    case 3: return "main_battery_lost";
    default: return nullptr;
  }
}

std::string tidy(const Bytes &b) {
  Json j;
  j.str("type", "tidy");
  // Byte 1 decides what bytes 6 to 17 mean: position, altitude and signal sum when it is 0,
  // otherwise the cell identity at the same offsets.
  if (b[1] == 0) {
    j.flag("fix", true).raw("lat", degrees(s32(b, 6))).raw("lon", degrees(s32(b, 10))).num("alt", s16(b, 14));
    j.num("snr_sum", le16(b, 16));
  } else {
    j.flag("fix", false).num("mcc", s32(b, 6)).num("mnc", s32(b, 10)).num("tac", le16(b, 14)).num("cell", le16(b, 16));
  }
  j.num("csq", b[18]).num("odo", le32(b, 19)).num("range", le16(b, 23)).num("backup_mv", le16(b, 25));
  j.num("bits", b[27]);
  j.raw("errors", "[" + std::to_string(le16(b, 28)) + "," + std::to_string(le16(b, 30)) + "]");
  return j.num("interval", le16(b, 32)).text();
}

std::string battery_report(const Bytes &b) {
  Json j;
  j.str("type", "battery").num("node", b[6]).num("capacity", le16(b, 7)).num("soc", le16(b, 9));
  j.num("voltage", le16(b, 11)).num("current", s16(b, 13)).num("temperature", le16(b, 15));
  return j.num("interval", le16(b, 17)).text();
}

std::string event(const Bytes &b) {
  Json j;
  // The code is printed even if event_name doesn't know it; only the name is then missing.
  j.str("type", "event").num("code", b[6]);
  if (const char *n = event_name(b[6])) j.str("name", n);
  return j.num("arg_len", le16(b, 7)).num("arg", le16(b, 9)).text();
}

std::string common(const Bytes &b) {
  Json j;
  j.str("type", "common");
  // Only both coordinates being FFFFFFFF means there is no fix. The cell identity, which has its
  // own bytes here, is printed only in that case.
  bool fix = le32(b, 10) != 0xFFFFFFFFu || le32(b, 14) != 0xFFFFFFFFu;
  j.flag("fix", fix);
  if (fix) {
    j.raw("lat", degrees(s32(b, 10))).raw("lon", degrees(s32(b, 14)));
    j.num("alt", s16(b, 18)).num("snr_sum", le16(b, 20));
  }
  j.num("csq", b[22]).num("odo", le32(b, 23)).num("range", le16(b, 27)).num("error_status", le32(b, 29));
  j.num("motor_power", le16(b, 33)).num("human_power", le16(b, 35)).num("speed", le16(b, 37));
  j.num("cadence", le16(b, 39)).num("support_level", b[41]).num("backup_mv", le16(b, 46));
  j.num("bits", b[58]).num("alarm", b[59]);
  if (!fix) j.num("mcc", s32(b, 60)).num("mnc", s32(b, 64)).num("cell", s32(b, 68)).num("tac", s32(b, 72));
  j.num("battery_number", b[77]);
  // Byte offsets of each battery's fields. They are not one fixed stride apart, hence a table
  // instead of a computed offset. voltage, current and error take two bytes, the others one.
  struct At {
    size_t soc, voltage, current, temperature, charging, error;
  } const at[3] = {{48, 49, 51, 53, 76, 100}, {78, 79, 81, 88, 87, 102}, {89, 90, 92, 99, 98, 104}};
  std::string list = "[";
  for (int i = 0; i < 3; i++) {
    Json e;
    e.num("soc", b[at[i].soc]).num("voltage", le16(b, at[i].voltage)).num("current", s16(b, at[i].current));
    e.num("temperature", b[at[i].temperature]).num("charging", b[at[i].charging]).num("error", le16(b, at[i].error));
    // substr(1) drops the comma that Json puts before the first pair, which would be invalid right
    // after the opening brace.
    list += (i ? ",{" : "{") + e.text().substr(1) + "}";
  }
  j.raw("batteries", list + "]");
  return j.num("interval", le16(b, 106)).text();
}

std::string extra(const Bytes &b) {
  Json j;
  j.str("type", "extra_data").num("msg_id", le32(b, 4));
  j.str("mc_software", field_hex(b, 10, 4)).str("mc_boot", field_hex(b, 14, 4)).str("iccid", iccid_digits(b, 18));
  j.str("mc_serial", field_text(b, 28, 24)).str("model", field_text(b, 52, 6));
  j.str("display_software", field_hex(b, 58, 4)).str("display_model", field_text(b, 62, 20));
  j.str("display_branch", field_text(b, 82, 30)).str("mc_model", field_text(b, 112, 20));
  j.str("mc_branch", field_text(b, 132, 30)).str("gd_software", field_hex(b, 162, 4));
  j.str("ble_software", field_hex(b, 166, 4)).str("order_number", field_text(b, 170, 21));
  j.str("backup_model", field_text(b, 191, 10)).num("backup_capacity", le16(b, 201));
  // Byte 203 is the last one read, so the layout needs the full 204 bytes decode checks for.
  return j.num("variant", b[203]).text();
}

std::string battery_reply(const Bytes &b) {
  Json j;
  // The message id starts at byte 2 here, not 4, which is why decode tests only the first two
  // bytes of this reply instead of the usual four-byte head.
  j.str("type", "battery_response").num("msg_id", le32(b, 2)).num("node", b[6]);
  j.str("manufacturer", field_text(b, 7, 10)).str("model", field_text(b, 17, 10));
  j.str("manufacture_date", field_hex(b, 27, 4)).str("serial", field_text(b, 31, 24));
  j.str("protocol", field_hex(b, 55, 4)).str("software", field_hex(b, 59, 4)).str("hardware", field_hex(b, 63, 4));
  j.num("health", b[67]).num("full_capacity", le16(b, 68)).num("capacity", le16(b, 70));
  j.num("cycles", le16(b, 72)).num("last_charge", le16(b, 74)).num("soc", le16(b, 76));
  j.num("voltage", le16(b, 78)).num("current", s16(b, 80));
  return j.num("temperature", s16(b, 82)).text();
}

}  // namespace

// Always returns one JSON object. A payload that isn't hex, or whose topic, length or head bytes
// fit no layout, is returned unparsed under raw, so nothing received is dropped.
std::string decode(const std::string &topic, const std::string &payload, const std::string &imei) {
  TopicParts tp = topic_parts(topic, imei);
  std::string head = "{\"topic\":" + json_str(topic);
  if (!tp.id.empty()) head += ",\"id\":" + json_str(tp.id);
  std::string raw = head + ",\"raw\":" + json_str(payload) + "}";
  auto bytes = from_hex(payload);
  if (!bytes) return raw;
  const Bytes &b = *bytes;
  const size_t n = b.size();
  // The test for 13 bytes must come first, because le16 at 11 reads the last two header bytes. The
  // stated body length must then match exactly: a length field of 02 00 needs 15 bytes in all.
  if (tp.kind == "cmd/response" && n >= 13 && le32(b, 0) == kReplyHead && n == 13u + le16(b, 11)) {
    unsigned cmd = le16(b, 9);
    Bytes body(b.begin() + 13, b.end());
    Json j;
    j.str("type", "cmd_response").num("msg_id", le32(b, 4)).num("target", b[8]).num("cmd", cmd);
    if (const char *name = command_name(cmd)) j.str("name", name);
    j.num("len", long(body.size())).str("body", to_hex(body));
    // An echo reply (1001) has no result. For the others this follows the rule run_cmd uses for
    // its exit status, except that an empty body leaves the field out.
    if (cmd != 1001 && !body.empty()) j.num("result", body.size() >= 2 ? le16(body, 0) : body[0]);
    return head + j.text() + "}";
  }
  std::string fields;
  if (tp.kind == "ota/response" && n == 11 && le32(b, 0) == kReplyHead) {
    Json j;
    fields = j.str("type", "ota_response").num("msg_id", le32(b, 4)).num("target", b[8]).num("result", b[9]).text();
  } else if (tp.kind == "tidy/data" && n == 34) {
    fields = tidy(b);
  } else if (tp.kind == "battery/data" && n == 19) {
    fields = battery_report(b);
  } else if (tp.kind == "evt/data" && n == 11) {
    fields = event(b);
  } else if (tp.kind == "common/data" && n == 108 && le32(b, 0) == kReplyHead && b[8] == 0x62) {
    fields = common(b);
  } else if (tp.kind == "extra_data/response" && n == 204 && le32(b, 0) == kReplyHead && b[8] == 0xC2) {
    fields = extra(b);
  } else if (tp.kind == "battery/response" && n == 84 && b[0] == 0x01 && b[1] == 0x00) {
    fields = battery_reply(b);
  } else {
    return raw;
  }
  // head is still an open object and fields starts with a comma, so joining them and adding the
  // brace completes the line.
  return head + fields + "}";
}

}  // namespace iotctl
