// The state files outside the settings file, the IMEI and the identity list.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "config_fixture.h"

// Doubles of the cellular and BLE identity sources.
namespace {
// These values are process-wide and outlive a test, so SetUp empties the strings, drops the MAC
// flag and zeroes the call count. The bytes of g_mac stay, but they are handed out only while
// g_has_mac is true.
std::string g_imei, g_iccid, g_sn;
bool g_has_mac = false;
uint8 g_mac[6] = {};
std::atomic<int> g_imei_calls{0};

// Copies the terminator too but does not count it: "123" writes four bytes and returns 3. The
// caller's buffer must therefore hold one byte more than the text. A null destination gives 0 with
// nothing copied.
int copy_out(char *dst, const std::string &v) {
  if (!dst) return 0;
  memcpy(dst, v.c_str(), v.size() + 1);
  return int(v.size());
}
}  // namespace

// The count goes up before the copy, so an attempt that yields an empty or short IMEI is counted
// as well.
extern "C" int get_imei(char *dst) {
  ++g_imei_calls;
  return copy_out(dst, g_imei);
}
extern "C" int get_iccid(char *dst) { return copy_out(dst, g_iccid); }
extern "C" int get_sn(char *dst) { return copy_out(dst, g_sn); }
// The named-command entry and the motion-sensor level, as the runtime core
// hands them on (its own tests cover them).
int g_sensor_level = -1;
// The prefix "set_imei_" has nine characters, so name + 9 is the argument:
// "set_imei_860123456789012" hands "860123456789012" to set_imei. Other names have no effect here.
// The result is the name pointer itself, hence null for null.
extern "C" void *execute_command(const char *name) {
  if (name && strncmp(name, "set_imei_", 9) == 0) set_imei(name + 9);
  return const_cast<char *>(name);
}
extern "C" int iot_set_measure_gsensor(int level, int, int) {
  g_sensor_level = level;
  return 1;
}

// Without a MAC the destination is left untouched and the result is 0; otherwise six raw bytes are
// copied.
extern "C" int get_bt_mac_info(uint8 *mac) {
  if (!g_has_mac) return 0;
  memcpy(mac, g_mac, 6);
  return 1;
}

namespace {

class StateFiles : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    g_imei.clear();
    g_iccid.clear();
    g_sn.clear();
    g_has_mac = false;
    g_imei_calls = 0;
  }
};

struct LibCase {
  const char *name;
  // The marker keeps a file that does not exist apart from one that exists but is empty.
  std::string content;  // "<none>": no file
  int ret;
  const char *path;
};

TEST_F(StateFiles, LibraryRecord) {
  const LibCase cases[] = {
      {"alternate with line break", "/iot/lib/libIotSvrEx.so\n", 1, "/iot/lib/libIotSvrEx.so"},
      {"main, no line break", "/iot/lib/libIotSvr.so", 1, "/iot/lib/libIotSvr.so"},
      {"CRLF", "/iot/lib/libIotSvr.so\r\n", 1, "/iot/lib/libIotSvr.so"},
      {"five bytes", "12345", 0, ""},
      {"missing", "<none>", 0, ""},
      // only the two library files are a record
      {"other file", "/tmp/evil.so\n", 0, ""},
      {"longer name", "/iot/lib/libIotSvr.so.bak", 0, ""},
      {"relative", "iot/lib/libIotSvr.so", 0, ""},
  };
  for (const auto &c : cases) {
    // The record of the previous case is removed before each round; otherwise "missing" would
    // still find the "12345" of the case before it.
    SCOPED_TRACE(c.name);
    ::unlink(sb.path("/iot/conf/libiot.ini").c_str());
    if (c.content != "<none>") sb.write("/iot/conf/libiot.ini", c.content);
    // Starts as an empty string, so a refused record compares equal to "" even if the call leaves
    // the buffer alone.
    char out[64] = "";
    EXPECT_EQ(c.ret, get_so_libiot(out));
    EXPECT_STREQ(c.path, out);
    char out2[64] = "";
    EXPECT_EQ(c.ret, get_so_filename(out2));
    EXPECT_STREQ(c.path, out2);
  }
  EXPECT_STREQ("/iot/conf/libiot.ini", libiot_ini_path);
  // The record is written without a line break, one of the forms the reading cases above accept.
  ASSERT_EQ(1, set_so_libiot("/iot/lib/libIotSvrEx.so"));
  EXPECT_EQ("/iot/lib/libIotSvrEx.so", sb.read("/iot/conf/libiot.ini"));
  // A path that is not one of the two libraries, or null, is refused before the stored record
  // changes, which the read afterwards confirms.
  EXPECT_EQ(0, set_so_libiot("/tmp/evil.so"));
  EXPECT_EQ(0, set_so_libiot(nullptr));
  EXPECT_EQ("/iot/lib/libIotSvrEx.so", sb.read("/iot/conf/libiot.ini"));
  ::unlink(sb.path("/iot/conf/libiot.ini").c_str());
  ::rmdir(sb.path("/iot/conf").c_str());
  // The path is valid, but its directory was just removed, so the file cannot be created. The
  // unlink had to come first because rmdir works only on an empty directory.
  EXPECT_EQ(0, set_so_libiot("/iot/lib/libIotSvr.so"));  // cannot be written
  EXPECT_NE(std::string::npos, sb.console().find(" fp == NULL \r"));
}

TEST_F(StateFiles, SmallNumberFiles) {
  EXPECT_EQ(0, get_usb_debug());
  // The stored number is not the flag: 1 is written as 9 and 0 as 12, and the getter returns that
  // stored number. Only a missing file reads as 0.
  ASSERT_EQ(1, set_usb_debugauth(1));
  EXPECT_EQ("9", sb.read("/etc/mode.cfg"));
  EXPECT_EQ(9, get_usb_debug());
  ASSERT_EQ(1, set_usb_debugauth(0));
  EXPECT_EQ("12", sb.read("/etc/mode.cfg"));
  EXPECT_EQ(12, get_usb_debug());

  EXPECT_EQ(0, get_lte_ftm_mode());
  // An empty file counts like a missing one, and the line break after the digit below does not
  // disturb the number.
  sb.write("/media/ram/iotdebug.ini", "");
  EXPECT_EQ(0, get_lte_ftm_mode());
  sb.write("/media/ram/iotdebug.ini", "1\n");
  EXPECT_EQ(1, get_lte_ftm_mode());
  EXPECT_EQ(1, get_modem_ftm_mode());

  // The setters look at whether the pointer is null, not at what it points to: &dummy points at 0
  // and still stores "1".
  int dummy = 0;
  struct {
    int (*set)(const void *);
    int (*get)(void);
    const char *path;
  } tags[] = {{set_foc_status, get_foc_status, "/iot/conf/foc.tag"},
              {set_led_status, get_led_status, "/iot/conf/led.tag"},
              {set_bottom_led_status, get_bottom_led_status, "/iot/conf/btnled.tag"}};
  for (const auto &t : tags) {
    EXPECT_EQ(0, t.get()) << t.path;
    ASSERT_EQ(1, t.set(&dummy));
    EXPECT_EQ("1", sb.read(t.path));
    EXPECT_EQ(1, t.get());
    ASSERT_EQ(1, t.set(nullptr));
    EXPECT_EQ("0", sb.read(t.path));
    EXPECT_EQ(0, t.get());
  }
}

TEST_F(StateFiles, AuthenticationDataIsOwnerOnly) {
  EXPECT_EQ(0, load_auth_data_from_file());
  EXPECT_EQ(0, save_auth_data(nullptr, 3));
  // The text holds a zero byte, so the length 5 must be passed explicitly. The literal is split
  // after \xff because a hex escape swallows every hex digit that follows, and "c" is one.
  ASSERT_EQ(5, save_auth_data("a\0b\xff" "c", 5));
  EXPECT_EQ(std::string("a\0b\xff" "c", 5), sb.read("/iot/conf/auth.bin"));
  EXPECT_EQ(0600u, mode("/iot/conf/auth.bin"));
  char buf[8] = {};
  // A buffer shorter than the record receives only its own length, here 2 of 5 bytes, and the
  // result is the number copied.
  EXPECT_EQ(2, load_auth_data(buf, 2));
  EXPECT_EQ(0, memcmp(buf, "a\0", 2));
  EXPECT_EQ(5, load_auth_data(buf, sizeof buf));
  EXPECT_EQ(0, load_auth_data(nullptr, 8));
  ::chmod(sb.path("/iot/conf/auth.bin").c_str(), 0644);
  // The mode was widened to 0644 just above; loading still returns all five bytes and narrows the
  // file to 0600 again.
  EXPECT_EQ(5, load_auth_data_from_file());
  EXPECT_EQ(0600u, mode("/iot/conf/auth.bin"));
}

TEST_F(StateFiles, ImeiIsLoadedThroughTheNamedCommand) {
  EXPECT_EQ(0, getimei());
  g_imei = "123";
  // Three characters are not accepted as an IMEI, so the source is asked three times and the
  // stored number stays 0.
  EXPECT_EQ(0, load_imei());
  EXPECT_EQ(3, g_imei_calls.load());  // three immediate attempts
  EXPECT_EQ(0, getimei());
  g_imei = "860123456789012";
  EXPECT_EQ(1, load_imei());
  EXPECT_EQ(860123456789012LL, getimei());
  EXPECT_NE(std::string::npos,
            sb.console().find("imei --------- [860123456789012] ------[860123456789012]-\r\n"));
  // A null text is refused and does not clear the number stored before.
  EXPECT_EQ(0, set_imei(nullptr));
  EXPECT_EQ(860123456789012LL, getimei());
}

struct SnCase {
  const char *name;
  const char *iccid, *sn, *imei;
  bool mac;
  // Four fields in the order ICCID, serial number, IMEI, MAC, each closed by a semicolon. A field
  // that is left out keeps its semicolon, so the positions never shift.
  const char *list;
};

TEST_F(StateFiles, IdentityList) {
  const SnCase cases[] = {
      {"no SIM, no BLE MAC", "", "SKX0E1234567", "860123456789012", false, ";SKX0E1234567;860123456789012;;"},
      {"everything", "89860012345678901234", "SKX0A7654321", "860123456789012", true,
       "89860012345678901234;SKX0A7654321;860123456789012;0A:1B:2C:3D:4E:FF;"},
      {"short fields are left out", "12345", "ABCDE", "1", true, ";;;0A:1B:2C:3D:4E:FF;"},
      {"nothing", "", "", "", false, ";;;;"},
  };
  const uint8 mac[6] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0xFF};
  memcpy(g_mac, mac, 6);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_iccid = c.iccid;
    g_sn = c.sn;
    g_imei = c.imei;
    g_has_mac = c.mac;
    ASSERT_EQ(1, load_sn_info());
    // Comparing the whole file also shows that each load replaces the list instead of appending to
    // it.
    EXPECT_EQ(c.list, sb.read("/iot/conf/sn_list.txt"));
  }
  // the serial number read last is kept as the module information
  config::reset_for_tests();
  g_sn = "SKX0E1234567";
  ASSERT_EQ(1, load_sn_info());
  char info[config::kModemInfoSize];
  config::modem_info_copy(info);
  EXPECT_EQ(0, memcmp(info, "SKX0E1234567", 12));
  // Behind the twelve characters the rest of the fixed-size record must be zero bytes.
  for (int i = 12; i < config::kModemInfoSize; ++i) EXPECT_EQ(0, info[i]) << i;
}

}  // namespace
