// The settings catalogue: defaults, conversions, range rules, the server
// records and the in-memory flags.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config_fixture.h"

// The declaration has to stand outside the unnamed namespace. Inside it would name a separate
// variable with internal linkage, not the one that the double sets.
extern int g_sensor_level;  // recorded by the motion-sensor double

namespace {

using Settings = ConfigTest;

// Getters and setters with int and unsigned types share one table through long long, which holds
// both ranges without loss. stored and read_back differ from input where a setter corrects the
// number before writing it.
struct CatalogueRow {
  const char *key;
  std::function<long long()> get;
  long long dflt;
  std::function<int(long long)> set;
  long long input;
  const char *stored;  // text the setter writes for input
  long long read_back;
};

TEST_F(Settings, CatalogueDefaultsSettersAndRangeRules) {
  // LteTimeout has a floor: 100 is stored as 300, while 301 is kept. BTAuthTimeout does not clamp
  // to the nearest bound: both 1 and 16 fall back to 5, and 15 is accepted. BleAuth turns 7 into
  // 1. The same key has two defaults, 1 through get_bt_auth and get_bleauth but 10 through
  // get_systerm_backup.
  const CatalogueRow rows[] = {
      {"ReportingInterval", [] { return get_mqtt_report_interval(); }, 3600,
       [](long long v) { return set_mqtt_report_interval(int(v)); }, 60, "60", 60},
      {"TidyDataInterval", [] { return get_tidyData_report_interval(); }, 30,
       [](long long v) { return set_tidyData_report_interval(int(v)); }, 15, "15", 15},
      {"BatteryReportInterval", [] { return get_battery_report_interval(); }, 3600,
       [](long long v) { return set_battery_report_interval(int(v)); }, 600, "600", 600},
      {"LowPowerThreshold", [] { return get_lowpower_threshold(); }, 0,
       [](long long v) { return set_lowpower_threshold(int(v)); }, 36, "36", 36},
      {"SensorLevel", [] { return (long long)get_sensor_level(); }, 1,
       [](long long v) { return set_sensor_level(int(v)); }, 12, "12", 12},
      {"GPSInterval", [] { return get_gps_interval(); }, 10, [](long long v) { return set_gps_interval(int(v)); },
       5, "5", 5},
      {"SleepInterval", [] { return get_sleep_interval(); }, 180,
       [](long long v) { return set_sleep_interval(int(v)); }, 90, "90", 90},
      {"BackupBatteryInterval", [] { return get_backupbattery_interval(); }, 200,
       [](long long v) { return set_backupbattery_interval(int(v)); }, 30, "30", 30},
      {"BackupBatteryCapacity", [] { return get_backupbattery_capacity(); }, 0,
       [](long long v) { return set_backupbattery_capacity(int(v)); }, 1800, "1800", 1800},
      {"WorkingMode", [] { return get_workingMode(); }, 10, [](long long v) { return set_workingMode(int(v)); }, 1,
       "1", 1},
      {"LteTimeout", [] { return (long long)get_lte_reboot_timeout(); }, 10800,
       [](long long v) { return set_lte_reboot_timeout(int(v)); }, 100, "300", 300},
      {"LteTimeout", [] { return (long long)get_lte_reboot_timeout(); }, 10800,
       [](long long v) { return set_lte_reboot_timeout(int(v)); }, 301, "301", 301},
      {"BTAuthTimeout", [] { return get_bt_auth_timeout(); }, 5,
       [](long long v) { return set_bt_auth_timeout(unsigned(v)); }, 16, "5", 5},
      {"BTAuthTimeout", [] { return get_bt_auth_timeout(); }, 5,
       [](long long v) { return set_bt_auth_timeout(unsigned(v)); }, 1, "5", 5},
      {"BTAuthTimeout", [] { return get_bt_auth_timeout(); }, 5,
       [](long long v) { return set_bt_auth_timeout(unsigned(v)); }, 15, "15", 15},
      {"BleAuth", [] { return get_bt_auth(); }, 1, [](long long v) { return set_bt_auth(unsigned(v)); }, 7, "1", 1},
      {"BleAuth", [] { return get_bleauth(); }, 1, [](long long v) { return set_bt_auth(unsigned(v)); }, 0, "0", 0},
      {"BleAuth", [] { return get_systerm_backup(); }, 10, [](long long v) { return set_systerm_backup(int(v)); },
       1, "1", 1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::string(r.key) + " <- " + std::to_string(r.input));
    // Each row starts from a file without keys, so the getter must give its default first. The new
    // line then lands directly behind the header, which makes the whole file predictable.
    load("; provisioned\n[IotCfg]\n");
    EXPECT_EQ(r.dflt, r.get());
    EXPECT_EQ(1, r.set(r.input));
    EXPECT_EQ("; provisioned\n[IotCfg]\n" + std::string(r.key) + "=" + r.stored + "\n", file());
    EXPECT_EQ(r.read_back, r.get());
  }
}

TEST_F(Settings, StoredTextConversion) {
  // Text that is present is converted even if it makes little sense, and a default applies when
  // the key is missing or has nothing after '='. So "abc" gives 0 and not the default 30, and the
  // empty quotes give 10 and not the default 3600.
  load("[IotCfg]\nTidyDataInterval=abc\nGPSInterval= 12abc\nSleepInterval=-5\nLowPowerThreshold=+7\n"
       "ReportingInterval=''\nBatteryReportInterval=\nSensorLevel=-1\nWorkingMode=99999999999\n"
       "BleAuth=5\nchecknv=2\n");
  EXPECT_EQ(0, get_tidyData_report_interval());   // not a number
  EXPECT_EQ(12, get_gps_interval());              // leading digits
  EXPECT_EQ(-5, get_sleep_interval());
  EXPECT_EQ(7, get_lowpower_threshold());
  EXPECT_EQ(10, get_mqtt_report_interval());      // empty quotes, three times
  EXPECT_EQ(3600, get_battery_report_interval());  // empty value is a missing key
  // The level is unsigned, so a stored -1 wraps to the largest 32-bit number.
  EXPECT_EQ(4294967295u, get_sensor_level());
  // A number too large for int stops at the maximum. Keeping just the low 32 bits would give
  // 1215752191 here.
  EXPECT_EQ(2147483647, get_workingMode());
  EXPECT_EQ(1, get_bt_auth());       // anything but 0 and 1 reads as 1
  EXPECT_EQ(5, get_systerm_backup());  // the same key, as stored
  // A stored 2 does not switch the check on, although a missing key does.
  EXPECT_EQ(0, get_enable_check_nv());
}

TEST_F(Settings, SharedBleAuthKey) {
  // Both pairs of functions work on the key BleAuth, so writing the backup setting also changes
  // the Bluetooth one. A caller that sets one must expect the other to follow.
  load("[IotCfg]\n");
  ASSERT_EQ(1, set_systerm_backup(1));
  EXPECT_EQ(1, get_bt_auth());
  EXPECT_EQ(1, get_systerm_backup());
  ASSERT_EQ(1, set_systerm_backup(0));
  EXPECT_EQ(0, get_bt_auth());
  EXPECT_EQ(0, get_systerm_backup());
}

TEST_F(Settings, NvCheckSettingIsWrittenOnlyWhenNotAlreadyOne) {
  load("[IotCfg]\nchecknv=1 ; on\n");
  // Here 0 means that nothing had to be written, not that a write failed. The file, with its
  // trailing comment, stays untouched.
  EXPECT_EQ(0, set_enable_check_nv());
  EXPECT_EQ("[IotCfg]\nchecknv=1 ; on\n", file());
  load("[IotCfg]\nchecknv=0\n");
  EXPECT_EQ(1, set_enable_check_nv());
  EXPECT_EQ("[IotCfg]\nchecknv=1\n", file());
  load("[IotCfg]\n");
  EXPECT_EQ(1, get_enable_check_nv());  // default
  // The getter already reports 1 for the missing key, yet the setter writes it. It goes by what is
  // stored, not by the default.
  EXPECT_EQ(1, set_enable_check_nv());
  EXPECT_EQ("[IotCfg]\nchecknv=1\n", file());
}

TEST_F(Settings, InitCapturesTheNvCheckSettingOnceAndNarrowsTheFileMode) {
  // The file is written without loading it, because init_iotconfig does the load itself and the
  // test is about what it picks up on the way.
  sb.write(kIni, "[IotCfg]\nchecknv=0\n");
  ::chmod(sb.path(kIni).c_str(), 0644);
  ASSERT_EQ(1, init_iotconfig());
  EXPECT_NE(std::string::npos, sb.console().find("init_iotconfig \n"));
  EXPECT_EQ(0600u, mode(kIni));
  EXPECT_EQ(0, check_factory_booting());
  // The getter follows the store at once, while check_factory_booting keeps the number taken
  // during init_iotconfig. The two may therefore disagree until the next load.
  ASSERT_EQ(1, set_enable_check_nv());
  EXPECT_EQ(1, get_enable_check_nv());
  EXPECT_EQ(0, check_factory_booting());  // taken at load only

  ::unlink(sb.path(kIni).c_str());
  // With the file gone the load fails, and init_iotconfig passes the failure on as 0.
  EXPECT_EQ(0, init_iotconfig());
  EXPECT_NE(std::string::npos, sb.console().find("init_iotconfig iniFileLoad failed.\n"));
}

TEST_F(Settings, WithoutSettingsFileGettersGiveDefaultsAndSettersStoreNothing) {
  // The sandbox has no settings file, so every call below runs against an empty store. Getters
  // fall back to their defaults, but a server record has none and is refused.
  ASSERT_EQ(0, init_iotconfig());
  EXPECT_EQ(30, get_tidyData_report_interval());
  EXPECT_EQ(10, get_workingMode());
  EXPECT_EQ(1, get_enable_check_nv());
  mqtt_conf c{};
  EXPECT_EQ(0, get_mqttinfo(&c));
  EXPECT_NE(std::string::npos, sb.console().find("read_MqttHost_failed  \n"));
  // a lost setting is never reported as saved
  EXPECT_EQ(0, set_workingMode(1));
  EXPECT_EQ(0, set_user_name("u"));
  // The failure lines of the setters end in "\r", those of the readers in "\n", so the two texts
  // are not interchangeable in a search.
  EXPECT_NE(std::string::npos, sb.console().find("set_MqttUserName_failed  \r"));
  EXPECT_EQ(0, set_domain_name("h"));
  EXPECT_NE(std::string::npos, sb.console().find("set_MqttHost_failed  \r"));
  EXPECT_EQ(0, set_mqtt_report_interval(5));
  EXPECT_FALSE(sb.exists(kIni));
}

TEST_F(Settings, SensorLevelIsStoredAndLevelsUpToNineApplied) {
  load("[IotCfg]\n");
  ASSERT_EQ(1, set_sensor_level(5));
  EXPECT_EQ(5, g_sensor_level);
  // Level 12 is stored and reads back, but the sensor keeps 5, since a level above nine is not
  // passed on.
  ASSERT_EQ(1, set_sensor_level(12));
  EXPECT_EQ(5, g_sensor_level);
  EXPECT_EQ(12u, get_sensor_level());
  // The double is set to a number no call here passes, so the 0 found below proves that the level
  // was applied after the store had refused it.
  g_sensor_level = -1;
  iniFileFree();
  EXPECT_EQ(0, set_sensor_level(0));  // not stored, still applied
  EXPECT_EQ(0, g_sensor_level);
}

TEST_F(Settings, TextGettersLeaveTheBufferAloneWithoutAValue) {
  // Empty quotes count as no value for the text getters, just like a key that is absent. In both
  // cases the caller's buffer keeps its contents, so a caller may fill in a fallback beforehand.
  load("[IotCfg]\nBackupBatteryModel=\"\"\n");
  char out[64];
  strcpy(out, "keep");
  EXPECT_EQ(0, get_order_number(out));
  EXPECT_STREQ("keep", out);
  EXPECT_EQ(0, get_backup_bms_model(out));
  EXPECT_STREQ("keep", out);
  ASSERT_EQ(1, set_order_number("ORD-2024-0001"));
  // The quotes go into the file and are taken off by the getter, which returns the bare text with
  // its blank.
  ASSERT_EQ(1, set_backup_bms_model("'BMS X1'"));
  EXPECT_EQ(1, get_order_number(out));
  EXPECT_STREQ("ORD-2024-0001", out);
  EXPECT_EQ(1, get_backup_bms_model(out));
  EXPECT_STREQ("BMS X1", out);
  // iniSetString deletes a key when the value is null, so this setter has to stop a null before it
  // gets there. The order number stored above is still readable afterwards.
  EXPECT_EQ(0, set_order_number(nullptr));  // never a deletion
  EXPECT_EQ(1, get_order_number(out));
  EXPECT_NE(std::string::npos, sb.console().find("set_OrderNumber_failed  \r"));
}

TEST_F(Settings, TestModeTokenAndMpFlags) {
  // Nothing is loaded in this test: these calls work without the INI store.
  EXPECT_EQ(0, get_TestMode());
  EXPECT_EQ(1, set_TestMode(1));
  EXPECT_EQ(1, get_TestMode());
  EXPECT_EQ(3, bt_token_ctl(3));
  EXPECT_EQ(0, mp_testing());
}

// ---- MQTT server records ----

std::string log_text(const testsupport::Sandbox &sb) {
  std::string all;
  // The walker calls itself, so it needs a named std::function that it can capture by reference; a
  // lambda declared with auto could not refer to itself here.
  std::function<void(const std::string &)> walk = [&](const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened adds nothing, so a run without logs gives an empty string
    // instead of a failure.
    if (!d) return;
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      // Following "." would walk the same directory without end, and ".." would leave the log
      // tree.
      if (n == "." || n == "..") continue;
      std::string p = dir + "/" + n;
      if (e->d_type == DT_DIR) {
        walk(p);
      } else {
        std::ifstream f(p, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        all += ss.str();
      }
    }
    closedir(d);
  };
  walk(sb.path("/iot/log"));
  return all;
}

// The normal, test and official records carry different hosts and ports, so a reader that takes a
// key from the wrong record is noticed.
const char *kServerFile =
    "[IotCfg]\nMqttHost=broker.example.net\nMqttPort=1883\nMqttPing=60\nMqttUserName=unit-42\n"
    "MqttUserPass=S3cr3t-pw\nMqttTestHost=test.example.net\nMqttTestPort=2883\n"
    "MqttOfficialHost=prod.example.net\nMqttOfficialPort=8883\n";

TEST_F(Settings, ServerRecordsAndThePasswordIsNeverShown) {
  load(kServerFile);
  mqtt_conf c;
  // The record starts out full of non-zero bytes. The string comparisons then pass only if
  // get_mqttinfo writes the terminators itself.
  memset(&c, 0x55, sizeof c);
  ASSERT_EQ(1, get_mqttinfo(&c));
  EXPECT_STREQ("broker.example.net", c.hostip);
  EXPECT_EQ(1883, c.port);
  EXPECT_EQ(60, c.keepalive);
  EXPECT_STREQ("unit-42", c.user_name);
  EXPECT_STREQ("S3cr3t-pw", c.user_pass);
  EXPECT_NE(std::string::npos, sb.console().find("mqtt_conf->hostip: broker.example.net\r\n"));
  EXPECT_NE(std::string::npos, sb.console().find("\n mqtt_conf->port:1883\n"));

  // This one starts zeroed for the opposite reason: keepalive staying 0 shows that the short
  // record does not take the MqttPing of 60.
  mqtt_conf t{};
  ASSERT_EQ(1, get_test_mqttinfo(&t));
  EXPECT_STREQ("test.example.net", t.hostip);
  EXPECT_EQ(2883, t.port);
  EXPECT_EQ(0, t.keepalive);  // host and port only
  ASSERT_EQ(1, get_official_mqttinfo(&t));
  EXPECT_STREQ("prod.example.net", t.hostip);
  EXPECT_EQ(8883, t.port);
  EXPECT_EQ(0, get_mqttinfo(nullptr));

  ASSERT_EQ(1, set_user_pass("N3w-pw"));
  ASSERT_EQ(1, get_mqttinfo(&c));
  EXPECT_STREQ("N3w-pw", c.user_pass);
  // An unquoted '#' would begin a comment in the file, so the setter refuses the password, and the
  // one stored before stays.
  EXPECT_EQ(0, set_user_pass("pw#with-comment"));  // would read back as "pw"
  // The searches come after every read and write above, so they cover the old, the new and the
  // refused password. The console is not cleared in between.
  EXPECT_EQ(std::string::npos, sb.console().find("S3cr3t-pw"));
  EXPECT_EQ(std::string::npos, sb.console().find("N3w-pw"));
  EXPECT_EQ(std::string::npos, sb.console().find("pw#with"));
  // The log files are collected last for the same reason: text written by any of the calls has to
  // be in them.
  std::string logs = log_text(sb);
  EXPECT_EQ(std::string::npos, logs.find("S3cr3t-pw"));
  EXPECT_EQ(std::string::npos, logs.find("N3w-pw"));
}

// A row with a null line expects the record to be refused without any "_failed" message, which is
// the case for a host that is present but empty.
struct RecordCase {
  const char *name;
  std::string file;
  const char *line;  // expected console line, or nullptr for none
};

TEST_F(Settings, IncompleteServerRecordsAreRefused) {
  const std::string base = "[IotCfg]\nMqttHost=h.example\nMqttPort=1883\n";
  // Port 70000 cut to 16 bits would be 4464. The user name of 32 characters makes a line of 45 and
  // so passes the reader; it is refused because the field takes 31 characters at most.
  const RecordCase cases[] = {
      {"no ping, user, password", base, "read_MqttPing_failed  \n"},
      {"no user", base + "MqttPing=60\nMqttUserPass=p\n", "read_MqttUserName_failed  \n"},
      {"no password", base + "MqttPing=60\nMqttUserName=u\n", "read_MqttUserPass_failed  \n"},
      {"no port", "[IotCfg]\nMqttHost=h\nMqttPing=60\nMqttUserName=u\nMqttUserPass=p\n", "read_MqttPort_failed  \n"},
      {"empty host", "[IotCfg]\nMqttHost=\"\"\nMqttPort=1\nMqttPing=6\nMqttUserName=u\nMqttUserPass=p\n", nullptr},
      // a port that 16 bits cannot hold would name another port
      {"port too large", "[IotCfg]\nMqttHost=h\nMqttPort=70000\nMqttPing=6\nMqttUserName=u\nMqttUserPass=p\n",
       "read_MqttPort_failed  \n"},
      // a user name longer than its field would be another name
      {"user name too long",
       base + "MqttPing=6\nMqttUserName=" + std::string(32, 'u') + "\nMqttUserPass=p\n",
       "read_MqttUserName_failed  \n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    load(c.file);
    // The message of an earlier case would otherwise satisfy the search or spoil the check for
    // silence.
    sb.clear_console();
    mqtt_conf conf{};
    EXPECT_EQ(0, get_mqttinfo(&conf));
    if (c.line) {
      EXPECT_NE(std::string::npos, sb.console().find(c.line)) << sb.console();
    } else {
      EXPECT_EQ(std::string::npos, sb.console().find("_failed")) << sb.console();
    }
  }
  load("[IotCfg]\nMqttTestHost=t\n");
  sb.clear_console();
  mqtt_conf t{};
  // The short records need both host and port. Here the test record lacks its port and the
  // official one its host, and each failure names the full key.
  EXPECT_EQ(0, get_test_mqttinfo(&t));
  EXPECT_NE(std::string::npos, sb.console().find("read_MqttTestPort_failed  \n"));
  EXPECT_EQ(0, get_official_mqttinfo(&t));
  EXPECT_NE(std::string::npos, sb.console().find("read_MqttOfficialHost_failed  \n"));
}

struct SetterCase {
  const char *name;
  std::function<int()> call;
  int ret;
  const char *line;  // failure line printed
};

TEST_F(Settings, ServerSettersStoreWholeValuesOrNothing) {
  const std::string host54(54, 'h');  // "MqttHost=" + 54 = 63 characters
  const std::string host55(55, 'h');
  // One length can pass for one key and fail for another, because the limit is on the whole line:
  // "MqttOfficialHost=" takes 17 characters, so the 54 that fit behind "MqttHost=" make 71. Names
  // and passwords of 32 would fit the line but exceed their fields.
  const SetterCase cases[] = {
      {"host at the limit", [&] { return set_domain_name(host54.c_str()); }, 1, nullptr},
      {"host too long", [&] { return set_domain_name(host55.c_str()); }, 0, "set_MqttHost_failed  \r"},
      {"null host", [] { return set_domain_name(nullptr); }, 0, "set_MqttHost_failed  \r"},
      {"test host", [] { return set_test_domain_name("t.example"); }, 1, nullptr},
      {"official host too long", [&] { return set_official_domain_name(host54.c_str()); }, 0,
       "set_MqttOfficialHost_failed  \r"},
      {"port", [] { return set_port_number(8883); }, 1, nullptr},
      {"port out of range", [] { return set_port_number(65536); }, 0, "set_MqttPort_failed  \r"},
      {"negative test port", [] { return set_test_port_number(-1); }, 0, "set_MqttTestPort_failed  \r"},
      {"official port", [] { return set_official_port_number(443); }, 1, nullptr},
      {"user name 31", [] { return set_user_name(std::string(31, 'u').c_str()); }, 1, nullptr},
      {"user name 32", [] { return set_user_name(std::string(32, 'u').c_str()); }, 0,
       "set_MqttUserName_failed  \r"},
      {"password 32", [] { return set_user_pass(std::string(32, 'p').c_str()); }, 0,
       "set_MqttUserPass_failed  \r"},
      {"order number with line break", [] { return set_order_number("A\nMqttHost=evil"); }, 0,
       "set_OrderNumber_failed  \r"},
      {"model", [] { return set_backup_bms_model("M1"); }, 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    load("[IotCfg]\nMqttHost=old.example\n");
    sb.clear_console();
    // The text is taken before the call so that a refused value can be shown to leave the file as
    // it was, with the old host still in it.
    std::string before = file();
    EXPECT_EQ(c.ret, c.call());
    if (c.ret == 0) {
      EXPECT_EQ(before, file());
      EXPECT_NE(std::string::npos, sb.console().find(c.line));
    }
  }
  load("[IotCfg]\nMqttHost=old.example\n");
  ASSERT_EQ(1, set_domain_name(host54.c_str()));
  ASSERT_EQ(1, set_port_number(1883));
  ASSERT_EQ(1, set_user_name("u"));
  ASSERT_EQ(1, set_user_pass("p"));
  // get_mqttinfo refuses a record without MqttPing, and none of the setters called above writes
  // that key, so it is stored directly.
  ASSERT_EQ(1, iniSetString("IotCfg", "MqttPing", "30"));
  mqtt_conf conf{};
  ASSERT_EQ(1, get_mqttinfo(&conf));
  // The longest host that can be stored must also fit the record's field whole, since a shortened
  // name would be another host.
  EXPECT_EQ(host54, conf.hostip);
}

// The whole server record is one write: every key or none of them.
TEST_F(Settings, ServerRecordIsStoredAllOrNothing) {
  // Each key of the record has an old value here, so a write that stops halfway would leave a
  // visible mix of old and new.
  const std::string base = "[IotCfg]\nMqttHost=old.example\nMqttPort=1883\nMqttUserName=old\nMqttUserPass=old-pw\n";
  const std::string pass32(32, 'p');
  // A null user or password leaves the stored one in place, as the second row shows. This differs
  // from iniSetString, where null deletes. The list in has names lines to be found after a
  // successful write.
  struct Case {
    const char *name;
    const char *host;
    int port;
    const char *user, *pass;
    int ret;
    std::vector<std::string> has;
  } cases[] = {
      {"full record", "new.example", 8883, "bob", "pw-1", 1,
       {"MqttHost=new.example", "MqttPort=8883", "MqttUserName=bob", "MqttUserPass=pw-1"}},
      {"host and port only", "new.example", 8883, nullptr, nullptr, 1,
       {"MqttHost=new.example", "MqttPort=8883", "MqttUserName=old", "MqttUserPass=old-pw"}},
      {"password with ';'", "new.example", 8883, "bob", "pw;x", 0, {}},
      {"password with '#'", "new.example", 8883, "bob", "pw#x", 0, {}},
      {"password ending in a blank", "new.example", 8883, "bob", "pw ", 0, {}},
      {"user name with '#'", "new.example", 8883, "b#b", "pw", 0, {}},
      {"host with a line break", "new\nMqttPort=1", 8883, nullptr, nullptr, 0, {}},
      {"port out of range", "new.example", 65536, "bob", "pw", 0, {}},
      {"password too long", "new.example", 8883, "bob", pass32.c_str(), 0, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    load(base);
    EXPECT_EQ(c.ret, set_mqtt_server(c.host, c.port, c.user, c.pass));
    if (c.ret == 0) {
      // File and memory copy are compared separately, because a change made to the copy before the
      // refusal would not show in the file.
      EXPECT_EQ(base, file());
      EXPECT_EQ(base, config::store_snapshot().value_or(""));
    }
    // The added line break pins the end of the value: "MqttPort=8883" alone would also be found in
    // a longer number.
    for (auto &h : c.has) EXPECT_NE(std::string::npos, file().find(h + "\n")) << h << "\n" << file();
  }
  // A failed file write stores nothing either.
  load(base);
  // The values are acceptable this time, so the refusal comes from the failed write. The memory
  // copy must not run ahead of the file, or getters would report settings that are lost at the
  // next load.
  plat::inject_atomic_write_failure(1);
  EXPECT_EQ(0, set_mqtt_server("new.example", 8883, "bob", "pw"));
  EXPECT_EQ(base, file());
  EXPECT_EQ(base, config::store_snapshot().value_or(""));
}

TEST_F(Settings, SeveralKeysInOneWrite) {
  load("[IotCfg]\nA=1 ; kept\nB=2\n");
  const char *keys[] = {"A", "B", "C"};
  // The arrays are matched by position, and a null value deletes its key. Replacing A keeps its
  // comment, B disappears, and C is added behind the last key left.
  const char *values[] = {"10", nullptr, "30"};  // replace, delete, insert
  ASSERT_EQ(1, iniSetStrings("IotCfg", keys, values, 3));
  EXPECT_EQ("[IotCfg]\nA=10 ; kept\nC=30\n", file());
  // a later change sees the earlier ones of the same write
  const char *k2[] = {"D", "D"};
  const char *v2[] = {"1", "2"};
  // The first change inserts D and the second must find and replace it. If both looked at the
  // original text, two D lines would result.
  ASSERT_EQ(1, iniSetStrings("IotCfg", k2, v2, 2));
  EXPECT_EQ("[IotCfg]\nA=10 ; kept\nC=30\nD=2\n", file());
  const char *bad_keys[] = {"A", "B"};  // deleting a missing key refuses the whole write
  const char *bad_values[] = {"11", nullptr};
  // B was deleted by the first write, so deleting it again fails. The change of A to 11 comes
  // before it in the list and must be dropped too.
  EXPECT_EQ(0, iniSetStrings("IotCfg", bad_keys, bad_values, 2));
  // A count of 0 is answered with 0 and changes nothing.
  EXPECT_EQ(0, iniSetStrings("IotCfg", keys, values, 0));
  EXPECT_EQ("[IotCfg]\nA=10 ; kept\nC=30\nD=2\n", file());
}

}  // namespace
