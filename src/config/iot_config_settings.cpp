// The settings catalogue: every key of section "IotCfg" with its default,
// conversion and range rule, the MQTT server records and the in-memory flags.
//
// Every setter reports what the store did: 1 when the file was rewritten, 0
// when nothing was stored, so a caller never takes a lost setting for a saved one.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "config/iot_config.h"
#include "config/iot_config_internal.h"
#include "core/instance.h"
#include "core/iot_log.h"
#include "iot/iotsdk.h"
#include "platform/platform.h"

namespace config {
namespace {

struct Flags {
  std::atomic<int> test_mode{0};
  std::atomic<int> factory_booting{0};
  std::atomic<int> bt_token{0};
};

core::Instance<Flags> &flags_instance() {
  static auto *i = new core::Instance<Flags>;  // never destroyed, as every module's state
  return *i;
}
Flags &flags() { return flags_instance().get(); }

constexpr int kLookup = 64;  // the catalogue's lookup buffer
constexpr const char *kDashes = "----------------------------------------\r\n";

// Numeric getter: the key's text, or the default when it is missing or empty.
int get_num(const char *key, int dflt) {
  char d[16];
  snprintf(d, sizeof d, "%d", dflt);
  char buf[kLookup];
  iniGetString(kSection, key, buf, sizeof buf, d);
  return buf[0] ? to_int(buf) : dflt;
}

// Report intervals: an empty text is looked up again, up to three times.
int get_interval(const char *key, int dflt) {
  char d[16];
  snprintf(d, sizeof d, "%d", dflt);
  for (int i = 0; i < 3; ++i) {
    char buf[kLookup];
    iniGetString(kSection, key, buf, sizeof buf, d);
    if (buf[0]) return to_int(buf);
  }
  return 10;
}

int set_num(const char *key, int v) {
  char buf[kLookup];
  snprintf(buf, sizeof buf, "%d", v);
  return iniSetString(kSection, key, buf);
}

// Text setters store the whole text or nothing: a text longer than its field
// is refused, never cut into another value.
int set_text(const char *key, const char *text, size_t max, const char *fail) {
  if (!text || strlen(text) > max || !iniSetString(kSection, key, text)) {
    plat::console_write(fail);
    return 0;
  }
  return 1;
}

int set_port(const char *key, int port, const char *fail) {
  if (port < 0 || port > 65535 || !set_num(key, port)) {
    plat::console_write(fail);
    return 0;
  }
  return 1;
}

// Copies a text known to fit (checked by the caller) into a field.
void copy_field(char *dst, size_t size, const char *src) {
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

enum class Got { ok, missing, empty };

// One server key into buf (kLookup bytes); prints the key's failure line when
// it is missing or does not fit the field of max characters.
Got get_server_key(const char *key, char *buf, size_t max) {
  if (!iniGetString(kSection, key, buf, kLookup, nullptr) || strlen(buf) > max) {
    plat::console_printf("read_%s_failed  \n", key);
    return Got::missing;
  }
  return buf[0] ? Got::ok : Got::empty;
}

// Host and port of one server; 1 when both were read.
int get_host_port(mqtt_conf *conf, const char *host_key, const char *port_key) {
  if (!conf) return 0;
  conf->hostip[0] = 0;
  char buf[kLookup];
  if (get_server_key(host_key, buf, sizeof conf->hostip - 1) != Got::ok) return 0;
  copy_field(conf->hostip, sizeof conf->hostip, buf);
  plat::console_write(kDashes);
  plat::console_printf("mqtt_conf->hostip: %s\r\n", conf->hostip);
  plat::console_write(kDashes);
  if (get_server_key(port_key, buf, kLookup - 1) != Got::ok) return 0;
  int port = to_int(buf);
  if (port < 0 || port > 65535) {  // would name another port once cut to 16 bits
    plat::console_printf("read_%s_failed  \n", port_key);
    return 0;
  }
  conf->port = uint16(port);
  plat::console_printf("\n mqtt_conf->port:%d\n", int(conf->port));
  return 1;
}

int get_text(const char *key, char *out) {
  char buf[kLookup + 1];
  if (!out || !iniGetString(kSection, key, buf, sizeof buf, "unknown") || !buf[0]) return 0;
  copy_field(out, kLookup, buf);
  return 1;
}

}  // namespace

void flags_reset_for_tests() { flags_instance().renew(); }

void reset_for_tests() {
  ini_reset_for_tests();
  flags_reset_for_tests();
  files_reset_for_tests();
}

}  // namespace config

using namespace config;

extern "C" {

IOT_API int init_iotconfig(void) {
  iniFileFree();
  if (!iniFileLoad(kIniPath)) {
    plat::console_printf("%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    mlog(MLOG_ERROR, "%d/%s iniFileLoad failed.\n", __LINE__, __func__);
    return 0;
  }
  plat::console_printf("%d/%s \n", __LINE__, __func__);
  // A file provisioned with wider permissions is narrowed: it holds the credentials.
  std::string real = plat::path(kIniPath);
  struct stat sb;
  if (::stat(real.c_str(), &sb) == 0 && (sb.st_mode & 0777) != 0600) ::chmod(real.c_str(), 0600);
  flags().factory_booting = get_enable_check_nv();
  return 1;
}

IOT_API int check_factory_booting(void) { return flags().factory_booting.load(); }
IOT_API int get_TestMode(void) { return flags().test_mode.load(); }
IOT_API int set_TestMode(int mode) {
  flags().test_mode = mode;
  return 1;
}
IOT_API int mp_testing(void) { return 0; }
IOT_API int bt_token_ctl(int value) {
  flags().bt_token = value;
  return value;
}

// ---- MQTT servers ----

IOT_API int get_mqttinfo(mqtt_conf *conf) {
  if (!get_host_port(conf, "MqttHost", "MqttPort")) return 0;
  char buf[kLookup];
  if (get_server_key("MqttPing", buf, kLookup - 1) != Got::ok) return 0;
  conf->keepalive = to_int(buf);
  if (get_server_key("MqttUserName", buf, sizeof conf->user_name - 1) != Got::ok) return 0;
  copy_field(conf->user_name, sizeof conf->user_name, buf);
  if (get_server_key("MqttUserPass", buf, sizeof conf->user_pass - 1) != Got::ok) return 0;
  copy_field(conf->user_pass, sizeof conf->user_pass, buf);  // never printed
  explicit_bzero(buf, sizeof buf);
  return 1;
}

IOT_API int get_test_mqttinfo(mqtt_conf *conf) { return get_host_port(conf, "MqttTestHost", "MqttTestPort"); }
IOT_API int get_official_mqttinfo(mqtt_conf *conf) {
  return get_host_port(conf, "MqttOfficialHost", "MqttOfficialPort");
}

IOT_API int set_domain_name(const char *host) {
  return set_text("MqttHost", host, 63, "set_MqttHost_failed  \r");
}
IOT_API int set_port_number(int port) { return set_port("MqttPort", port, "set_MqttPort_failed  \r"); }
IOT_API int set_user_name(const char *name) {
  return set_text("MqttUserName", name, 31, "set_MqttUserName_failed  \r");
}
IOT_API int set_user_pass(const char *pass) {
  return set_text("MqttUserPass", pass, 31, "set_MqttUserPass_failed  \r");
}
IOT_API int set_test_domain_name(const char *host) {
  return set_text("MqttTestHost", host, 63, "set_MqttTestHost_failed  \r");
}
IOT_API int set_test_port_number(int port) {
  return set_port("MqttTestPort", port, "set_MqttTestPort_failed  \r");
}
IOT_API int set_official_domain_name(const char *host) {
  return set_text("MqttOfficialHost", host, 63, "set_MqttOfficialHost_failed  \r");
}
IOT_API int set_official_port_number(int port) {
  return set_port("MqttOfficialPort", port, "set_MqttOfficialPort_failed  \r");
}

IOT_API int set_mqtt_server(const char *host, int port, const char *user, const char *pass) {
  if (!host || strlen(host) > 63 || port < 0 || port > 65535 || (user && strlen(user) > 31) ||
      (pass && strlen(pass) > 31)) {
    plat::console_write("set_mqtt_server_failed  \r");
    return 0;
  }
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", port);
  const char *keys[4] = {"MqttHost", "MqttPort", "MqttUserName", "MqttUserPass"};
  const char *values[4] = {host, port_text, user, pass};
  int n = 2;
  if (user) n = 3;
  if (user && pass) n = 4;
  if (!user && pass) {  // a password without a user name: keys and values shift by one
    keys[2] = "MqttUserPass";
    values[2] = pass;
    n = 3;
  }
  if (!iniSetStrings(kSection, keys, values, n)) {
    plat::console_write("set_mqtt_server_failed  \r");
    return 0;
  }
  return 1;
}

IOT_API int set_current_and_official_server(const char *host, int port) {
  if (!host || strlen(host) > 63 || port < 0 || port > 65535) {
    plat::console_write("set_mqtt_server_failed  \r");
    return 0;
  }
  char port_text[16];
  snprintf(port_text, sizeof port_text, "%d", port);
  const char *keys[4] = {"MqttHost", "MqttPort", "MqttOfficialHost", "MqttOfficialPort"};
  const char *values[4] = {host, port_text, host, port_text};
  if (!iniSetStrings(kSection, keys, values, 4)) {
    plat::console_write("set_mqtt_server_failed  \r");
    return 0;
  }
  return 1;
}

// ---- numbers ----

IOT_API int get_mqtt_report_interval(void) { return get_interval("ReportingInterval", 3600); }
IOT_API int set_mqtt_report_interval(int s) { return set_num("ReportingInterval", s); }
IOT_API int get_tidyData_report_interval(void) { return get_interval("TidyDataInterval", 30); }
IOT_API int set_tidyData_report_interval(int s) { return set_num("TidyDataInterval", s); }
IOT_API int get_battery_report_interval(void) { return get_interval("BatteryReportInterval", 3600); }
IOT_API int set_battery_report_interval(int s) { return set_num("BatteryReportInterval", s); }
IOT_API int get_lowpower_threshold(void) { return get_num("LowPowerThreshold", 0); }
IOT_API int set_lowpower_threshold(int v) { return set_num("LowPowerThreshold", v); }

IOT_API unsigned get_sensor_level(void) { return unsigned(get_num("SensorLevel", 1)); }
IOT_API int set_sensor_level(int level) {
  int r = set_num("SensorLevel", level);
  if (level >= 0 && level <= 9) iot_set_measure_gsensor(level, 10, 60);
  return r;
}

IOT_API int get_gps_interval(void) { return get_num("GPSInterval", 10); }
IOT_API int set_gps_interval(int s) { return set_num("GPSInterval", s); }
IOT_API int get_sleep_interval(void) { return get_num("SleepInterval", 180); }
IOT_API int set_sleep_interval(int s) { return set_num("SleepInterval", s); }
IOT_API int get_backupbattery_interval(void) { return get_num("BackupBatteryInterval", 200); }
IOT_API int set_backupbattery_interval(int v) { return set_num("BackupBatteryInterval", v); }
IOT_API int get_backupbattery_capacity(void) { return get_num("BackupBatteryCapacity", 0); }
IOT_API int set_backupbattery_capacity(int v) { return set_num("BackupBatteryCapacity", v); }

IOT_API int get_backup_bms_model(char *out) { return get_text("BackupBatteryModel", out); }
IOT_API int set_backup_bms_model(const char *model) {
  return set_text("BackupBatteryModel", model, 63, "set_BackupBatteryModel_failed  \r");
}
IOT_API int get_order_number(char *out) { return get_text("OrderNumber", out); }
IOT_API int set_order_number(const char *number) {
  return set_text("OrderNumber", number, 63, "set_OrderNumber_failed  \r");
}

IOT_API int get_workingMode(void) { return get_num("WorkingMode", 10); }
IOT_API int set_workingMode(int mode) { return set_num("WorkingMode", mode); }

IOT_API unsigned get_lte_reboot_timeout(void) { return unsigned(get_num("LteTimeout", 10800)); }
IOT_API int set_lte_reboot_timeout(int s) { return set_num("LteTimeout", s < 300 ? 300 : s); }

IOT_API int get_enable_check_nv(void) { return get_num("checknv", 1) == 1 ? 1 : 0; }
IOT_API int set_enable_check_nv(void) {
  char buf[kLookup];
  if (iniGetString(kSection, "checknv", buf, sizeof buf, nullptr) && to_int(buf) == 1) return 0;
  return iniSetString(kSection, "checknv", "1");
}

IOT_API int get_bt_auth_timeout(void) { return get_num("BTAuthTimeout", 5); }
IOT_API int set_bt_auth_timeout(unsigned s) { return set_num("BTAuthTimeout", (s < 2 || s > 15) ? 5 : int(s)); }

// "BleAuth" holds both the BLE authorisation and the system-backup request.
IOT_API int get_bleauth(void) { return get_num("BleAuth", 1) == 0 ? 0 : 1; }
IOT_API int get_bt_auth(void) { return get_bleauth(); }
IOT_API int set_bt_auth(unsigned v) { return set_num("BleAuth", v > 1 ? 1 : int(v)); }
IOT_API int get_systerm_backup(void) { return get_num("BleAuth", 10); }
IOT_API int set_systerm_backup(int v) { return set_num("BleAuth", v); }

}  // extern "C"
