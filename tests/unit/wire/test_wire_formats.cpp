// Every worked example of docs/wire-formats.md against the code: the bytes
// rebuilt by the code's builders from the example's fields, and the fields
// read back by its parsers. A kind of example missing from the page fails too,
// so the page can neither drift nor lose a format.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "cloud/telemetry.h"
#include "config/iot_config.h"
#include "core/kest_common.h"
#include "peripherals/usart_frame.h"
#include "support/sandbox.h"
#include "unit/cloud/cloud_fakes.h"
#include "unit/telemetry/telemetry_fakes.h"
#include "update/dfu/dfu.h"
#include "update/tarlo_update.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Example {
  std::string kind;
  int line = 0;
  std::map<std::string, std::string> fields;
  std::vector<std::pair<unsigned, unsigned>> table;  // (offset, width) rows of the table before it
};

std::vector<Example> read_examples() {
  std::ifstream in(std::string(IOT_SOURCE_DIR) + "/docs/wire-formats.md");
  std::vector<Example> out;
  std::string line;
  bool inside = false;
  int n = 0;
  std::vector<std::pair<unsigned, unsigned>> table;
  while (std::getline(in, line)) {
    ++n;
    unsigned off = 0, width = 0;
    if (!inside && line.rfind("| Offset | Width", 0) == 0) table.clear();
    if (!inside && std::sscanf(line.c_str(), "| %u | %u |", &off, &width) == 2) table.emplace_back(off, width);
    if (!inside && line.rfind("```wire ", 0) == 0) {
      inside = true;
      out.push_back({line.substr(8), n, {}, table});
    } else if (inside && line == "```") {
      inside = false;
    } else if (inside) {
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string v = line.substr(c + 1);
        while (!v.empty() && v[0] == ' ') v.erase(0, 1);
        out.back().fields[line.substr(0, c)] = v;
      }
    }
  }
  return out;
}

Bytes bytes(const std::string &spaced) {
  Bytes b;
  std::istringstream s(spaced);
  for (std::string w; s >> w;) b.push_back(uint8_t(std::stoul(w, nullptr, 16)));
  return b;
}
unsigned num(const std::string &hex) { return unsigned(std::stoul(hex, nullptr, 16)); }
// A number written as in C: decimal, or hexadecimal after 0x.
long val(const std::string &text) { return std::stol(text, nullptr, 0); }
std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> w;
  std::istringstream s(text);
  for (std::string x; s >> x;) w.push_back(x);
  return w;
}
std::vector<long> vals(const std::string &text) {
  std::vector<long> v;
  for (const auto &w : words(text)) v.push_back(val(w));
  return v;
}
uint16_t le16(const Bytes &b, size_t o) { return uint16_t(b[o] | b[o + 1] << 8); }
uint32_t le32(const Bytes &b, size_t o) { return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24; }

// The text the unit publishes for these bytes reads back as the same bytes.
void text_round_trip(const Bytes &b) {
  std::vector<char> text(b.size() * 2 + 1);
  ASSERT_GT(at_hex_to_chars(b.data(), int(b.size()), text.data(), int(text.size())), 0);
  Bytes back(b.size());
  ASSERT_GT(at_chars_to_hex_n(text.data(), int(b.size() * 2), back.data(), int(back.size())), 0);
  EXPECT_EQ(back, b);
}

Bytes body_at(const Bytes &frame, size_t len_offset) {
  uint8_t *body = nullptr;
  uint16_t n = 0;
  get_request_cmdValue(frame.data() + len_offset, int(frame.size() - len_offset), &body, &n);
  return Bytes(body, body + n);
}

// On a mismatch the code's bytes are printed as the page writes them.
void expect_hex(const Bytes &code, const Bytes &page) {
  std::string text;
  char b[4];
  for (uint8_t x : code) {
    snprintf(b, sizeof b, "%02X", x);
    text += (text.empty() ? "" : " ") + std::string(b);
  }
  EXPECT_TRUE(code == page) << "the code makes\nhex: " << text;
}

// The reports and replies are built by the telemetry with stand-ins for what
// it samples (telemetry_fakes), and captured where they would be published.
struct Unit {
  testsupport::Sandbox sb;
  Unit() {
    cloud::tarlo_reset_for_tests();
    cloud::mqtt_reset_for_tests();
    cloudtest::reset_fakes();
    cloudtest::install_table();
    cloudtest::set_capture(true);
  }
  ~Unit() {
    cloud::tarlo_reset_for_tests();
    telemetrytest::install_real_providers();
  }
  void reset(const std::vector<std::string> &settings) {
    cloudtest::clear_pubs();
    cloudtest::write_settings(settings);
    telemetrytest::reset_world();
  }
  // The one frame published on the topic.
  Bytes published(const std::string &topic) {
    Bytes out;
    int n = 0;
    for (const auto &p : cloudtest::pubs()) {
      if (p.topic != topic) continue;
      ++n;
      out = bytes(spaced(p.text));
    }
    EXPECT_GE(n, 1) << "nothing published on " << topic;
    return out;
  }
  static std::string spaced(const std::string &hex) {
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s += hex.substr(i, 2) + " ";
    return s;
  }
};
Unit &unit() {
  // Report helpers may still run when the test ends: the unit is never
  // destroyed, but its sandbox folder goes at exit.
  static Unit *u = [] {
    Unit *p = new Unit;
    static std::string root = p->sb.root();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(root, ec);
    });
    return p;
  }();
  return *u;
}

// Position ("lat lon alt snr") or serving cell ("mcc mnc lac cell") of an example.
void place(telemetrytest::World &w, const Example &e) {
  auto it = e.fields.find("position");
  if (it != e.fields.end()) {
    auto p = words(it->second);
    ASSERT_EQ(p.size(), 4u);
    w.fix = 1;
    w.pos = telemetry::Position{std::stod(p[0]), std::stod(p[1]), std::stof(p[2]), int32_t(val(p[3]))};
    return;
  }
  auto c = vals(e.fields.at("cell"));
  ASSERT_EQ(c.size(), 4u);
  w.fix = 0;
  w.mcc = int(c[0]);
  w.mnc = int(c[1]);
  w.lac = int(c[2]);
  w.cell = int(c[3]);
}

// Battery i's fields: "soc voltage_mV current_mA temperature charging error capacity".
void battery(battery_info_t &b, int i, const std::string &text) {
  auto v = vals(text);
  ASSERT_EQ(v.size(), 7u);
  uint8_t *soc[3] = {&b.BatterySoC, &b.Battery2SoC, &b.Battery3SoC};
  *soc[i] = uint8_t(v[0]);
  b.BatteryPackageVoltage[i] = uint16_t(v[1]);
  b.BatteryCurrent[i] = int16_t(v[2]);
  b.BatteryTemperature[i] = uint16_t(v[3]);
  b.BatteryCharging[i] = uint8_t(v[4]);
  b.BatteryErrorCode[i] = uint16_t(v[5]);
  b.BatteryCapacity[i] = uint16_t(v[6]);
}

void check(const Example &e) {
  SCOPED_TRACE("docs/wire-formats.md:" + std::to_string(e.line) + " (" + e.kind + ")");
  auto f = [&](const char *k) {
    auto it = e.fields.find(k);
    EXPECT_NE(it, e.fields.end()) << "field " << k << " missing";
    return it == e.fields.end() ? std::string() : it->second;
  };
  const Bytes hex = bytes(f("hex"));
  ASSERT_FALSE(hex.empty());
  if (e.kind == "cloud-request") {
    ASSERT_GE(hex.size(), 13u);
    EXPECT_EQ(le32(hex, 4), num(f("msg_id")));
    EXPECT_EQ(hex[8], num(f("target")));
    EXPECT_EQ(le16(hex, 9), num(f("cmd")));
    EXPECT_EQ(body_at(hex, 11), bytes(f("body")));
    EXPECT_EQ(size_t(le16(hex, 11)) + 13, hex.size());
    text_round_trip(hex);
  } else if (e.kind == "cloud-response") {
    const Bytes req = bytes(f("request")), body = bytes(f("body"));
    Bytes out(13 + body.size());
    uint16_t n = 0;
    ASSERT_EQ(build_cmd_response(req.data(), body.data(), int(body.size()), out.data(), &n), 1);
    out.resize(n);
    EXPECT_EQ(out, hex);
  } else if (e.kind == "ota-request") {
    ASSERT_GE(hex.size(), 11u);
    EXPECT_EQ(le32(hex, 4), num(f("msg_id")));
    EXPECT_EQ(hex[8], num(f("target")));
    Bytes url = body_at(hex, 9);
    ReverseTab(url.data(), unsigned(url.size()));
    EXPECT_EQ(std::string(url.begin(), url.end()), f("url"));
  } else if (e.kind == "serial-frame") {
    const Bytes payload = bytes(f("payload"));
    uint8_t out[300];
    int n = serial::build_frame(out, sizeof out, uint8_t(num(f("dst"))), uint8_t(num(f("src"))),
                                uint16_t(num(f("id"))), payload.data(), int(payload.size()));
    EXPECT_EQ(Bytes(out, out + n), hex);
    EXPECT_EQ(check_tarlo_msg_valid(hex.data(), int(hex.size())), 1);
    auto v = serial::view_frame(hex.data(), int(hex.size()));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->dst(), num(f("dst")));
    EXPECT_EQ(v->src(), num(f("src")));
    EXPECT_EQ(v->msg_id(), num(f("id")));
    EXPECT_EQ(Bytes(v->payload(), v->payload() + v->payload_len()), payload);
  } else if (e.kind == "phone-package") {
    const Bytes frame = bytes(f("frame"));
    uint8_t out[300];
    int n = serial::wrap_phone_package(out, sizeof out, frame.data(), int(frame.size()));
    EXPECT_EQ(Bytes(out, out + n), hex);
  } else if (e.kind == "caret-frame") {
    const Bytes params = bytes(f("params"));
    uint8_t out[300];
    int n = serial::build_caret_frame(out, sizeof out, uint8_t(num(f("cmd"))), params.data(), int(params.size()));
    EXPECT_EQ(Bytes(out, out + n), hex);
  } else if (e.kind == "ota-response") {
    const Bytes req = bytes(f("request"));
    uint8_t out[32];
    uint16_t n = 0;
    ASSERT_EQ(build_ota_response(req.data(), int(val(f("result"))), out, &n), 1);
    expect_hex(Bytes(out, out + n), hex);
  } else if (e.kind == "tidy-report" || e.kind == "common-report") {
    const bool tidy = e.kind == "tidy-report";
    unit().reset({"WorkingMode=1", std::string(tidy ? "TidyDataInterval=" : "ReportingInterval=") + f("interval")});
    telemetrytest::with_world([&](telemetrytest::World &w) {
      place(w, e);
      w.csq = uint8_t(val(f("csq")));
      w.mc.odo = uint32_t(val(f("odo")));
      w.mc.odorange = uint16_t(val(f("range")));
      w.backup_mv = uint16_t(val(f("backup_mv")));
      w.bits = uint8_t(val(f("bits")));
      if (tidy) {
        for (long c : vals(f("errors"))) w.errors.push_back(int16_t(c));
      } else {
        auto m = vals(f("motor"));  // error status, motor power, human power, speed, cadence, level
        ASSERT_EQ(m.size(), 6u);
        w.mc.ErrorStatus = uint32_t(m[0]);
        w.mc.MotorPowerOut = uint16_t(m[1]);
        w.mc.HumanPower = uint16_t(m[2]);
        w.mc.BikeSpeed = uint16_t(m[3]);
        w.mc.Candence = uint16_t(m[4]);
        w.mc.CurrentSupportLevel = uint8_t(m[5]);
        w.alarm = uint8_t(val(f("alarm")));
        w.bat = battery_info_t{};
        w.bat.BatteryNumber = uint8_t(val(f("batteries")));
        for (int i = 0; i < 3; ++i) battery(w.bat, i, f(("battery" + std::to_string(i + 1)).c_str()));
      }
    });
    EXPECT_EQ(tidy ? post_iot_tidy_data_message() : post_iot_common_data_message(), 1);
    expect_hex(unit().published(f("topic")), hex);
  } else if (e.kind == "battery-report") {
    unit().reset({"WorkingMode=1", "BatteryReportInterval=" + f("interval")});
    const int i = int(val(f("battery"))) - 1;
    ASSERT_TRUE(i >= 0 && i < 3);
    telemetrytest::with_world([&](telemetrytest::World &w) {
      w.bat = battery_info_t{};
      w.bat.BatteryNumber = uint8_t(i + 1);  // the one asked is the last one published
      uint8_t *node[3] = {&w.bat.Battery1Address, &w.bat.Battery2Address, &w.bat.Battery3Address};
      *node[i] = uint8_t(val(f("node")));
      battery(w.bat, i, f("fields"));
    });
    EXPECT_EQ(post_iot_battery_data_message(), i + 1);
    expect_hex(unit().published(f("topic")), hex);
  } else if (e.kind == "event-report") {
    unit().reset({"WorkingMode=1", "LowPowerThreshold=" + f("threshold")});
    EXPECT_EQ(post_iot_event_trigger_message(int(val(f("code")))), 1);
    expect_hex(unit().published(f("topic")), hex);
  } else if (e.kind == "extra-reply") {
    unit().reset({"WorkingMode=1", "OrderNumber=" + f("order"), "BackupBatteryModel=" + f("bms_model"),
                  "BackupBatteryCapacity=" + f("bms_capacity")});
    telemetrytest::with_world([&](telemetrytest::World &w) {
      w.bike_on = int(val(f("bike_on")));
      w.iccid = f("iccid");
      w.modem_info = f("modem");
    });
    const Bytes req = bytes(f("request"));
    EXPECT_EQ(post_iot_extra_message("7", req.data(), int(req.size())), 1);
    expect_hex(unit().published(f("topic")), hex);
  } else if (e.kind == "battery-reply") {
    unit().reset({"WorkingMode=1"});
    const uint8_t index = uint8_t(val(f("battery")) - 1);
    telemetrytest::with_world([&](telemetrytest::World &w) {
      w.bat.BatteryNumber = uint8_t(index + 1);
      uint8_t *node[3] = {&w.bat.Battery1Address, &w.bat.Battery2Address, &w.bat.Battery3Address};
      *node[index] = uint8_t(val(f("node")));
    });
    const Bytes req = bytes(f("request"));
    Bytes out(BATTERY_REPLY_SIZE);
    uint16 n = 0;
    ASSERT_EQ(build_battery_response(req.data(), &index, out.data(), &n), 1);
    out.resize(n);
    expect_hex(out, hex);
  } else if (e.kind == "bootloader") {
    static const std::map<std::string, boot::Msg> msgs = {
        {"version", boot::Msg::kVersion}, {"enter", boot::Msg::kEnter},   {"state", boot::Msg::kState},
        {"erase", boot::Msg::kErase},     {"write", boot::Msg::kWrite},   {"verify", boot::Msg::kVerify},
        {"start", boot::Msg::kStartApp},  {"display", boot::Msg::kDisplayMode}};
    ASSERT_TRUE(msgs.count(f("msg"))) << f("msg");
    const Bytes block = bytes(e.fields.count("block") ? e.fields.at("block") : "");
    uint8_t out[2100];
    int n = boot::build_message(f("target").c_str(), msgs.at(f("msg")),
                                uint32_t(e.fields.count("arg") ? val(e.fields.at("arg")) : 0), block.data(),
                                int(block.size()), out, sizeof out);
    expect_hex(Bytes(out, out + n), hex);
    EXPECT_EQ(check_tarlo_msg_valid(hex.data(), int(hex.size())), 1);
  } else if (e.kind == "library-update") {
    // The unit's side of the transfer: what it answers, and what it keeps.
    static std::vector<Bytes> replies;
    replies.clear();
    ota::reset_self_update_for_tests();
    ota::set_serial_reply_for_tests([](const char *d, int n) {
      replies.emplace_back(d, d + n);
      return n;
    });
    for (const char *k : {"start", "chunk"}) {
      if (!e.fields.count(k)) continue;
      const Bytes req = bytes(e.fields.at(k));
      EXPECT_EQ(check_tarlo_msg_valid(req.data(), int(req.size())), 1) << k;
      EXPECT_EQ(handle_opencpu_upgrade_task(1, req.data(), int(req.size())), 1) << k;
    }
    if (e.fields.count("kept")) {
      const Bytes kept = bytes(f("kept"));
      const firmware_info_t *fw = get_firmware_info();
      ASSERT_EQ(fw->received, kept.size());
      EXPECT_EQ(Bytes(fw->data, fw->data + fw->received), kept);
    }
    Bytes got;
    for (const Bytes &r : replies) got.insert(got.end(), r.begin(), r.end());
    expect_hex(got, hex);
    ota::set_serial_reply_for_tests(nullptr);
    ota::reset_self_update_for_tests();
  } else if (e.kind == "dfu-slip") {
    const Bytes raw = bytes(f("raw"));
    uint8_t out[DFU_SLIP_MAX];
    uint32_t n = 0;
    ASSERT_EQ(encode_slip(out, sizeof out, &n, raw.data(), uint32_t(raw.size())), 0);
    expect_hex(Bytes(out, out + n), hex);
    uint8_t back[DFU_SLIP_MAX];
    uint32_t bn = 0;
    ASSERT_EQ(decode_slip(back, sizeof back, &bn, hex.data(), uint32_t(hex.size())), 0);
    EXPECT_EQ(Bytes(back, back + bn), raw);
  } else {
    ADD_FAILURE() << "no check for this kind of example";
  }
  // A fixed layout's table covers the frame exactly, field after field.
  static const std::set<std::string> fixed = {"tidy-report",  "battery-report", "event-report", "common-report",
                                              "extra-reply",  "battery-reply",  "ota-response"};
  if (fixed.count(e.kind)) {
    ASSERT_FALSE(e.table.empty()) << "no offset table before the example";
    unsigned at = 0;
    for (auto [off, width] : e.table) {
      EXPECT_EQ(off, at) << "table row at offset " << off;
      at = off + width;
    }
    EXPECT_EQ(at, hex.size()) << "the table covers " << at << " bytes";
  }
}

TEST(WireFormats, EveryExampleMatchesTheCode) {
  const auto examples = read_examples();
  std::set<std::string> kinds;
  for (const auto &e : examples) {
    kinds.insert(e.kind);
    check(e);
  }
  for (const char *k : {"cloud-request", "cloud-response", "ota-request", "ota-response", "tidy-report", "battery-report",
                        "event-report", "common-report", "extra-reply", "battery-reply", "serial-frame",
                        "phone-package", "caret-frame", "bootloader", "library-update", "dfu-slip"})
    EXPECT_TRUE(kinds.count(k)) << "docs/wire-formats.md has no " << k << " example";
}

}  // namespace
