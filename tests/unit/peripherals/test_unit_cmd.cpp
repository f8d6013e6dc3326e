// The unit's command set on both ports: frame in, frames out and settings.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>

#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "peripherals/mcu_bt_handle.h"
#include "peripherals/peripherals_deps.h"
#include "peripherals/unit_cmd_handle.h"
#include "unit/peripherals/ble_fixture.h"

using namespace periph_test;

namespace {

// Skips routing and calls the handler itself, so a case chooses between the two handlers that can
// serve one message id.
int call(frame_handler h, const Bytes &f) { return h(f.data(), int(f.size())); }
Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }
// Low byte first, as numbers travel in these payloads. Negative values are cast to unsigned before
// the call, so -2500 goes out as its two's complement.
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
// The first argument is taken by value and extended, which lets calls be nested to join three
// parts.
Bytes cat(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Asks the configuration for the server now in force, so a check sees what was really stored and
// not just what was echoed.
std::string host() {
  mqtt_conf c{};
  get_mqttinfo(&c);
  return std::string(c.hostip) + ":" + std::to_string(c.port);
}

// One step of a table test. An empty list is an expectation too: that port must stay silent. check
// looks at the stored state after the frames have been compared, and passes when a case gives
// none.
struct Case {
  const char *name;
  frame_handler h;
  Bytes in;
  std::vector<Bytes> vehicle;  // answers on the vehicle port
  std::vector<Bytes> ble;      // packages (or forwards) on the BLE port
  std::function<bool()> check = [] { return true; };
};

}  // namespace

// Runs tables of command frames through the handlers and compares what leaves on the vehicle port
// and on the BLE port, then the stored settings. Requests come from source 3 or source 4; direct
// answers swap source and destination and go to the vehicle port for 3 and, wrapped in a package,
// to the BLE port for 4. Settings last from one case to the next within a test, so the order of
// the cases is part of what is tested.
class UnitCmdTest : public BleTest {
 protected:
  void run(std::vector<Case> &cases) {
    for (auto &c : cases) {
      // Output left from the case before would otherwise be compared with this one.
      clear_out();
      call(c.h, c.in);
      EXPECT_EQ(c.vehicle, vehicle_out()) << c.name;
      EXPECT_EQ(c.ble, ble_out()) << c.name;
      EXPECT_TRUE(c.check()) << c.name;
      // Empties what was written to the vehicle pty, so that unread bytes do not pile up over a
      // long table.
      veh_pty_->read_available(5);
    }
  }
};

TEST_F(UnitCmdTest, QueriesOnBothPorts) {
  readings().have_position = true;
  readings().lon = -0.5;
  readings().lat = 133.093585;
  readings().satellites = 9;
  const Bytes version = {1, 3, 0, 0x0D};
  std::vector<Case> cases = {
      {"version, byte exact", handle_cmd_app_version, frame(6, 3, 0xF418, {}),
       {frame(3, 6, 0xF418, version)}, {}},
      {"version with a payload refused on the vehicle port", handle_cmd_app_version, frame(6, 3, 0xF418, {1}), {}, {}},
      {"version with a payload answered over BLE", handle_app_version, frame(6, 4, 0xF418, {1}), {},
       {wrap(frame(4, 6, 0xF418, version))}},
      {"model over BLE: a 24-byte package", handle_model_msg, frame(6, 4, 0xF41B, {}), {},
       {wrap(frame(4, 6, 0xF41B, text("Qubo20")))}},
      {"IMEI", handle_cmd_imei_msg, frame(6, 3, 0xF400, {}), {frame(3, 6, 0xF400, text("866123045678901"))}, {}},
      {"position: unsigned, -0.5 gives 0; latitude rounded", handle_cmd_gps_longitude_latitude,
       frame(6, 3, 0xF40A, {}), {frame(3, 6, 0xF40A, cat(le32(0), le32(133093585)))}, {}},
      {"position over BLE: signed", handle_gps_longitude_latitude, frame(6, 4, 0xF40A, {}), {},
       {wrap(frame(4, 6, 0xF40A, cat(le32(0xFFF85EE0u), le32(133093585))))}},
      {"satellites", handle_satellites_count, frame(6, 3, 0xF420, {}), {frame(3, 6, 0xF420, {9, 0})}, {}},
      {"signal sum", handle_cmd_gps_signal, frame(6, 3, 0xF409, {}), {frame(3, 6, 0xF409, {77, 0})}, {}},
      {"CSQ", handle_cmd_4g_signal, frame(6, 3, 0xF40B, {}), {frame(3, 6, 0xF40B, {23})}, {}},
      {"MCC and MNC", handle_lte_network, frame(6, 4, 0xF419, {}), {}, {wrap(frame(4, 6, 0xF419, {0xCC, 1, 1, 0}))}},
      {"ICCID", handle_iccid_msg, frame(6, 4, 0xF408, {}), {}, {wrap(frame(4, 6, 0xF408, text("89860012345678901234")))}},
      {"serial number", handle_cmd_sn_msg, frame(6, 3, 0xF417, {}), {frame(3, 6, 0xF417, text("SN-SIM-0001"))}, {}},
      {"gyroscope on the vehicle port", handle_cmd_gyroscope, frame(6, 3, 0xF40C, {}),
       {frame(3, 6, 0xF40C, cat(cat(le32(1250), le32(uint32_t(-2500))), le32(5000)))}, {}},
      {"accelerometer under 0xF40C over BLE", handle_gyroscope, frame(6, 4, 0xF40C, {}), {},
       {wrap(frame(4, 6, 0xF40C, cat(cat(le32(625), le32(5000)), le32(uint32_t(-10000)))))}},
      {"order number never set", handle_order_number, frame(6, 4, 0x0158, {}), {},
       {wrap(frame(4, 6, 0x0158, text("unknown")))}},
      {"frame one byte short of its length refused", handle_cmd_app_version,
       [] {
         Bytes f = frame(6, 3, 0xF418, {});
         f.pop_back();
         return f;
       }(),
       {}, {}},
  };
  EXPECT_EQ(hex("02 03 06 18 F4 04 00 01 03 00 0D"), Bytes(cases[0].vehicle[0].begin(), cases[0].vehicle[0].end() - 3));
  run(cases);

  // Coordinates whose product with 1e6 lies just below the written value:
  // the answer carries the written micro-degrees, not a truncation.
  const struct {
    double lat;
    uint32_t micro;
  } near[] = {{133.093585, 133093585}, {1.000001, 1000001}, {8.2, 8200000}};
  for (const auto &n : near) {
    readings().lat = n.lat;
    clear_out();
    call(handle_cmd_gps_longitude_latitude, frame(6, 3, 0xF40A, {}));
    EXPECT_EQ(std::vector<Bytes>{frame(3, 6, 0xF40A, cat(le32(0), le32(n.micro)))}, vehicle_out()) << n.lat;
    veh_pty_->read_available(5);
  }
}

TEST_F(UnitCmdTest, UnreadableValues) {
  // An empty string stands for a failed read. The ports then differ: the vehicle port answers with
  // an empty payload, BLE does not answer at all.
  readings().imei = "";
  readings().iccid = "";
  readings().cell_ok = false;
  // The bad axes are judged one by one. These two are answered as 0, while the third keeps its
  // normal 5000.
  readings().gyro[0] = std::numeric_limits<float>::quiet_NaN();
  readings().gyro[1] = 1e7f;  // times 10000 exceeds 32 bits
  g_ota_mode = 0;
  std::vector<Case> cases = {
      {"IMEI unreadable: empty answer on the vehicle port", handle_cmd_imei_msg, frame(6, 3, 0xF400, {}),
       {frame(3, 6, 0xF400, {})}, {}},
      {"IMEI unreadable: no answer over BLE", handle_imei_msg, frame(6, 4, 0xF400, {}), {}, {}},
      {"ICCID unreadable: no answer over BLE", handle_iccid_msg, frame(6, 4, 0xF408, {}), {}, {}},
      {"cell unreadable: FFFF FFFF", handle_cmd_lte_network, frame(6, 3, 0xF419, {}),
       {frame(3, 6, 0xF419, {0xFF, 0xFF, 0xFF, 0xFF})}, {}},
      {"no position: zeros", handle_cmd_gps_longitude_latitude, frame(6, 3, 0xF40A, {}), {frame(3, 6, 0xF40A, Bytes(8, 0))}, {}},
      {"NaN and overflowing readings answer 0", handle_cmd_gyroscope, frame(6, 3, 0xF40C, {}),
       {frame(3, 6, 0xF40C, cat(Bytes(8, 0), le32(5000)))}, {}},
  };
  run(cases);
  // The IMEI is still unreadable here, which outside an update brought an empty answer; now no
  // frame at all may leave. The version is answered in both states.
  g_ota_mode = 1;
  std::vector<Case> ota = {
      {"IMEI refused during an update", handle_cmd_imei_msg, frame(6, 3, 0xF400, {}), {}, {}},
      {"version still answered during an update", handle_cmd_app_version, frame(6, 3, 0xF418, {}),
       {frame(3, 6, 0xF418, {1, 3, 0, 0x0D})}, {}},
  };
  run(ota);
  g_ota_mode = 0;
}

TEST_F(UnitCmdTest, SettingsAndEchoes) {
  std::vector<Case> cases = {
      {"interval stored and echoed", handle_cmd_common_interval, frame(6, 3, 0xF428, {0x3C, 0}),
       {frame(3, 6, 0xF428, {0x3C, 0})}, {}, [] { return get_mqtt_report_interval() == 60; }},
      {"then its query", handle_cmd_common_interval, frame(6, 3, 0xF428, {}), {frame(3, 6, 0xF428, {0x3C, 0})}, {}},
      {"one byte is not a value (vehicle)", handle_cmd_tidy_interval, frame(6, 3, 0xF429, {0x05}), {}, {},
       [] { return get_tidyData_report_interval() != 5; }},
      {"one byte is not a value (BLE)", handle_battery_interval, frame(6, 4, 0xF430, {0x05}), {}, {},
       [] { return get_battery_report_interval() != 5; }},
      {"BLE interval echoed as a package", handle_tidy_interval, frame(6, 4, 0xF429, {0x78, 0}), {},
       {wrap(frame(4, 6, 0xF429, {0x78, 0}))}, [] { return get_tidyData_report_interval() == 120; }},
      {"threshold from the app", handle_sleep_interval, frame(6, 4, 0xF42C, {0x10, 0}), {},
       {wrap(frame(4, 6, 0xF42C, {0x10, 0}))}, [] { return get_lowpower_threshold() == 16; }},
      {"threshold answer from the BLE MCU is not a setting", handle_sleep_interval, frame(6, 7, 0xF42C, {0x20, 0}), {},
       {}, [] { return get_lowpower_threshold() == 16; }},
      {"capacity", handle_cmd_backup_bms_capacity, frame(6, 3, 0xF42D, {0xE8, 0x03}), {frame(3, 6, 0xF42D, {0xE8, 0x03})},
       {}, [] { return get_backupbattery_capacity() == 1000; }},
      {"order number of 20 stored", handle_cmd_order_number, frame(6, 3, 0x0158, text("ORD-0123456789ABCDEF")),
       {frame(3, 6, 0x0158, text("ORD-0123456789ABCDEF"))}, {},
       [] {
         char b[64] = {};
         get_order_number(b);
         return std::string(b) == "ORD-0123456789ABCDEF";
       }},
      {"order number of 21 not stored: the stored one answers", handle_order_number,
       frame(6, 4, 0x0158, text("ORD-0123456789ABCDEFG")), {}, {wrap(frame(4, 6, 0x0158, text("ORD-0123456789ABCDEF")))},
       [] {
         char b[64] = {};
         get_order_number(b);
         return std::string(b) == "ORD-0123456789ABCDEF";
       }},
      {"model with a NUL not stored: answered \"unknown\"", handle_cmd_backup_bms_model, frame(6, 3, 0xF42B, {'A', 0, 'B'}),
       {frame(3, 6, 0xF42B, text("unknown"))}, {},
       [] {
         char b[64] = {};
         return get_backup_bms_model(b) == 0;  // never stored
       }},
      {"model of 11 refused", handle_backup_bms_model, frame(6, 4, 0xF42B, text("ABCDEFGHIJK")), {},
       {wrap(frame(4, 6, 0xF42B, text("unknown")))},
       [] {
         char b[64] = {};
         return get_backup_bms_model(b) == 0;
       }},
      {"PCBA test echo", handle_pcba_can_test, frame(6, 3, 0xF425, {0x11, 0x22}), {frame(3, 6, 0xF425, {0x11, 0x22})}, {}},
      {"PCBA test with one byte: never read past the frame", handle_pcba_can_test, frame(6, 3, 0xF425, {0x11}),
       {frame(3, 6, 0xF425, {0x11})}, {}},
      {"activation 00 on the vehicle port", handle_cmd_activation, frame(6, 3, 0xF401, {0}), {frame(3, 6, 0xF401, {2, 0})},
       {}, [] { return get_workingMode() == 1 && g_restarts == 0; }},
      {"activation over BLE stores 0, no restart", handle_ctal_qubo_activation, frame(6, 4, 0xF401, {0}), {},
       {wrap(frame(4, 6, 0xF401, {0, 0}))}, [] { return get_workingMode() == 0 && g_restarts == 0; }},
      {"test mode before activation", handle_test_mode, frame(6, 4, 0xF41D, {1}), {}, {wrap(frame(4, 6, 0xF41D, {1, 0}))},
       [] { return get_TestMode() == 1; }},
      {"activation 01 on the vehicle port restarts", handle_cmd_activation, frame(6, 3, 0xF401, {1}),
       {frame(3, 6, 0xF401, {1, 0})}, {}, [] { return get_workingMode() == 1 && g_restarts == 1; }},
      {"test mode after activation ignored", handle_test_mode, frame(6, 4, 0xF41D, {0}), {},
       {wrap(frame(4, 6, 0xF41D, {0, 0}))}, [] { return get_TestMode() == 1; }},
      {"test mode on the vehicle port", handle_cmd_test_mode, frame(6, 3, 0xF41D, {0}), {frame(3, 6, 0xF41D, {0, 0})}, {},
       [] { return get_TestMode() == 0; }},
  };
  run(cases);
}

namespace {
// Makes the next settings write fail: a directory stands where the file is renamed to.
std::string g_ini_real;
void block_ini_write() {
  std::rename(g_ini_real.c_str(), (g_ini_real + ".held").c_str());
  ::mkdir(g_ini_real.c_str(), 0700);
}
}  // namespace

// What the store refused is never answered as done: the asker gets the value in force.
TEST_F(UnitCmdTest, RefusedStoresAreNotAnsweredAsDone) {
  ASSERT_EQ(1, set_mqtt_report_interval(60));
  ASSERT_EQ(1, set_order_number("ORD-1"));
  ASSERT_EQ(1, set_workingMode(0));
  g_ini_real = sb_->path("/iot/conf/iot.ini");
  auto mqtt = [] {
    mqtt_conf c{};
    get_mqttinfo(&c);
    return std::string(c.hostip) + ":" + std::to_string(c.port);
  };
  const std::string before = mqtt();
  std::vector<Case> cases = {
      {"interval", handle_cmd_common_interval, frame(6, 3, 0xF428, {0x78, 0}), {frame(3, 6, 0xF428, {0x3C, 0})}, {},
       [] { return get_mqtt_report_interval() == 60; }},
      {"interval over BLE", handle_common_interval, frame(6, 4, 0xF428, {0x78, 0}), {},
       {wrap(frame(4, 6, 0xF428, {0x3C, 0}))}, [] { return get_mqtt_report_interval() == 60; }},
      {"threshold always stored", handle_cmd_sleep_interval, frame(6, 3, 0xF42C, {0x10, 0}),
       {frame(3, 6, 0xF42C, {0, 0})}, {}},
      {"order number", handle_cmd_order_number, frame(6, 3, 0x0158, text("ORD-2")), {frame(3, 6, 0x0158, text("ORD-1"))},
       {}},
      {"order number over BLE", handle_order_number, frame(6, 4, 0x0158, text("ORD-2")), {},
       {wrap(frame(4, 6, 0x0158, text("ORD-1")))}},
      {"activation on the vehicle port: no answer of success, no restart", handle_cmd_activation,
       frame(6, 3, 0xF401, {1}), {frame(3, 6, 0xF401, {0, 0})}, {},
       [] { return get_workingMode() == 0 && g_restarts == 0; }},
      {"activation over BLE", handle_ctal_qubo_activation, frame(6, 4, 0xF401, {1}), {},
       {wrap(frame(4, 6, 0xF401, {0, 0}))}, [] { return get_workingMode() == 0; }},
      {"server kind", handle_cmd_url, frame(6, 3, 0xF41E, {1}), {frame(3, 6, 0xF41E, {2, 0})}, {},
       [&] { return mqtt() == before; }},
      {"server text over BLE: no restart", handle_url_msg, frame(6, 4, 0xF42E, text("new.example:1883")), {},
       {wrap(frame(4, 6, 0xF42E, text(before)))}, [&] { return mqtt() == before && g_restarts == 0; }},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    clear_out();
    config::set_write_hook_for_tests(block_ini_write);
    call(c.h, c.in);
    config::set_write_hook_for_tests(nullptr);
    ::rmdir(g_ini_real.c_str());
    std::rename((g_ini_real + ".held").c_str(), g_ini_real.c_str());
    EXPECT_EQ(c.vehicle, vehicle_out());
    EXPECT_EQ(c.ble, ble_out());
    EXPECT_TRUE(c.check());
    veh_pty_->read_available(5);
  }
}

TEST_F(UnitCmdTest, ForwardsToTheNodeThatKnows) {
  // A forward changes only the destination: source 3 or 4 stays in the frame, so the node that
  // answers can see who asked. Node 7 is reached over the BLE port and node 8 over the vehicle
  // port. Of an ACC payload from the vehicle side the first two bytes are passed on, so 1, 0, 9
  // becomes 1, 0, and a single byte is refused.
  std::vector<Case> cases = {
      {"ACC query to node 7 on the BLE port", handle_cmd_acc_io_status, frame(6, 3, 0xF403, {}), {},
       {frame(7, 3, 0xF403, {})}},
      {"ACC with a payload: bytes 0 and 1", handle_cmd_acc_io_status, frame(6, 3, 0xF403, {1, 0, 9}), {},
       {frame(7, 3, 0xF403, {1, 0})}},
      {"ACC with one byte refused", handle_cmd_acc_io_status, frame(6, 3, 0xF403, {1}), {}, {}},
      {"charging", handle_cmd_battery_charging, frame(6, 3, 0xF41A, {}), {}, {frame(7, 3, 0xF41A, {})}},
      {"voltage", handle_cmd_battery_voltage, frame(6, 3, 0xF402, {}), {}, {frame(7, 3, 0xF402, {})}},
      {"BLE version", handle_cmd_ble_app_version, frame(6, 3, 0xF413, {}), {}, {frame(7, 3, 0xF413, {})}},
      {"MAC", handle_cmd_ble_mac, frame(6, 3, 0xF414, {}), {}, {frame(7, 3, 0xF414, {})}},
      {"connection", handle_cmd_ble_connect, frame(6, 3, 0xF416, {}), {}, {frame(7, 3, 0xF416, {})}},
      {"stored data", handle_cmd_ble_eeprom, frame(6, 3, 0xF415, {}), {}, {frame(7, 3, 0xF415, {})}},
      {"app's ACC query", handle_acc_io_status, frame(6, 4, 0xF403, {}), {}, {frame(7, 4, 0xF403, {})}},
      {"app's ACC frame with a payload: nothing", handle_acc_io_status, frame(6, 4, 0xF403, {1, 0}), {}, {}},
      {"app's MAC query", handle_ble_mac, frame(6, 4, 0xF414, {}), {}, {frame(7, 4, 0xF414, {})}},
      {"app's vehicle-MCU version query to node 8", handle_gd_app_version, frame(6, 4, 0xF40D, {}),
       {frame(8, 4, 0xF40D, {})}, {}},
  };
  run(cases);
}

TEST_F(UnitCmdTest, ServerSelection) {
  ASSERT_EQ("192.168.10.20:1883", host());  // 13 characters: an address
  std::vector<Case> cases = {
      {"kind query", handle_cmd_url, frame(6, 3, 0xF41E, {}), {frame(3, 6, 0xF41E, {0, 0})}, {}},
      {"switch to the official server", handle_cmd_url, frame(6, 3, 0xF41E, {1}), {frame(3, 6, 0xF41E, {1, 0})}, {},
       [] { return host() == "mqtt.official-server.example:8883" && g_restarts == 0; }},
      {"again: no change", handle_cmd_url, frame(6, 3, 0xF41E, {1}), {frame(3, 6, 0xF41E, {1, 0})}, {},
       [] { return host() == "mqtt.official-server.example:8883"; }},
      {"back to the test server", handle_cmd_url, frame(6, 3, 0xF41E, {0}), {frame(3, 6, 0xF41E, {0, 0})}, {},
       [] { return host() == "10.0.0.1:1884"; }},
      {"BLE query: the server text", handle_url_msg, frame(6, 4, 0xF42E, {}), {}, {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))}},
      {"same text: echoed, no restart", handle_url_msg, frame(6, 4, 0xF42E, text("10.0.0.1:1884")), {},
       {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))}, [] { return g_restarts == 0; }},
      {"a prefix is not equal, and has no port: the server in force answers", handle_url_msg,
       frame(6, 4, 0xF42E, text("10.0")), {}, {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))}, [] { return host() == "10.0.0.1:1884" && g_restarts == 0; }},
      {"'*' before the colon: nothing stored", handle_url_msg, frame(6, 4, 0xF42E, text("evil*.example:1883")), {},
       {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))},
       [] { return host() == "10.0.0.1:1884" && g_restarts == 0; }},
      {"port 0 refused", handle_url_msg, frame(6, 4, 0xF42E, text("a.example:0")), {},
       {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))}, [] { return host() == "10.0.0.1:1884"; }},
      {"port text not ending the payload refused", handle_url_msg, frame(6, 4, 0xF42E, text("a.example:1883x")), {},
       {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))}, [] { return host() == "10.0.0.1:1884"; }},
      {"host of 47 refused", handle_url_msg, frame(6, 4, 0xF42E, text(std::string(47, 'h') + ":1883")), {},
       {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))}, [] { return host() == "10.0.0.1:1884"; }},
      {"'~' in the host refused", handle_url_msg, frame(6, 4, 0xF42E, text("a~b.example:1883")), {}, {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))},
       [] { return host() == "10.0.0.1:1884" && g_restarts == 0; }},
      {"a control character refused", handle_url_msg, frame(6, 4, 0xF42E, text("a\tb.example:1883")), {}, {wrap(frame(4, 6, 0xF42E, text("10.0.0.1:1884")))},
       [] { return host() == "10.0.0.1:1884" && g_restarts == 0; }},
      {"five digits: the whole port", handle_url_msg, frame(6, 4, 0xF42E, text("new.example:18830")), {},
       {wrap(frame(4, 6, 0xF42E, text("new.example:18830")))},
       [] {
         mqtt_conf o{};
         get_official_mqttinfo(&o);
         return host() == "new.example:18830" && std::string(o.hostip) == "new.example" && o.port == 18830 &&
                g_restarts == 1;
       }},
  };
  run(cases);

  char h[47], p[6];
  EXPECT_EQ(1, get_lock_url_info("broker.example:1883", h, p));
  EXPECT_EQ(std::string("broker.example"), h);
  EXPECT_EQ(std::string("1883"), p);
  EXPECT_EQ(0, get_lock_url_info("broker.example:65536", h, p));
  EXPECT_EQ(0, get_lock_url_info("no-colon", h, p));
  EXPECT_EQ(0, get_lock_url_info(":1883", h, p));
  EXPECT_EQ(std::string(), h);
}

TEST_F(UnitCmdTest, UnreadableServerAnswers02) {
  // The file has a working mode but no server entries, so reading the server fails. Both ports
  // then answer 02 00, and the BLE setting is turned away even though its text is well formed.
  sb_->write("/iot/conf/iot.ini", "[IotCfg]\nWorkingMode=1\n");
  // Loads the replaced file; the cases must not run on the configuration read before it.
  init_iotconfig();
  std::vector<Case> cases = {
      {"vehicle query", handle_cmd_url, frame(6, 3, 0xF41E, {}), {frame(3, 6, 0xF41E, {2, 0})}, {}},
      {"BLE setting", handle_url_msg, frame(6, 4, 0xF42E, text("a.example:1883")), {}, {wrap(frame(4, 6, 0xF42E, {2, 0}))},
       [] { return g_restarts == 0; }},
  };
  run(cases);
}

TEST_F(UnitCmdTest, LongestServerTextAnswered) {
  // Longer than the 46 characters a BLE setting may store, so such a host can come only from the
  // file. With ":65535" the answer carries 60 payload bytes in a 70-byte frame, and it must arrive
  // uncut.
  const std::string h(54, 'h');  // the longest host an INI line holds
  sb_->write("/iot/conf/iot.ini", "[IotCfg]\nMqttHost=" + h +
                                      "\nMqttPort=65535\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\nWorkingMode=1\n");
  init_iotconfig();
  std::vector<Case> cases = {
      {"query", handle_url_msg, frame(6, 4, 0xF42E, {}), {}, {wrap(frame(4, 6, 0xF42E, text(h + ":65535")))}},
  };
  run(cases);
}
