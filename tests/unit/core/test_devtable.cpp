/*
 * Checks the forwarding table for device calls, the fixed answers of the SDK entry points, the
 * daily cleaning counter and the named commands. The table is process-wide, so the DevTable
 * fixture resets it on both sides of a test; calls are forwarded only between registration and
 * unregistration, and give 0 otherwise. The two fake post functions return different values, so a
 * result tells which table was used. The other tests use no fixture and create a sandbox only
 * where files or console text matter.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/iot_svr_internal.h"
#include "iot/iot_svr.h"
#include "iot/iotsdk.h"
#include "support/sandbox.h"

namespace {
int g_posts;
int fake_post(char *, char *, int len) {
  g_posts++;
  return len;
}
int fake_post2(char *, char *, int) { return -7; }

struct DevTable : ::testing::Test {
  testsupport::Sandbox sb;
  void SetUp() override { core::reset_device_table_for_tests(); }
  void TearDown() override { core::reset_device_table_for_tests(); }
};
}  // namespace

TEST_F(DevTable, ForwardingBeforeRegistrationDoesNothing) {
  char topic[] = "t", data[] = "00";
  EXPECT_EQ(0, dev_mqtt_post(topic, data, 2));
  EXPECT_EQ(0, dev_send_to_GD32("x", 1));
  EXPECT_EQ(0, dev_opencpu_init());
}

TEST_F(DevTable, SecondRegistrationKeepsTheFirstTable) {
  dev_opencpu_t first{}, second{};
  first.opencpu_mqtt_post = fake_post;
  second.opencpu_mqtt_post = fake_post2;
  EXPECT_EQ(1, dev_opencpu_register(&first));
  EXPECT_EQ(0, dev_opencpu_register(&second));
  char topic[] = "t", data[] = "0102";
  g_posts = 0;
  EXPECT_EQ(4, dev_mqtt_post(topic, data, 4));
  EXPECT_EQ(1, g_posts);
  // The braces left this slot of the registered table null, and an empty slot answers 0 instead of
  // being called.
  EXPECT_EQ(0, dev_mqtt_pub(data, 4));  // empty slot
  EXPECT_EQ(1, dev_opencpu_unregister());
  EXPECT_EQ(0, dev_mqtt_post(topic, data, 4));
}

TEST(SdkFacade, VersionTexts) {
  struct Case {
    int sel;
    int ret;
    const char *text;
    // Also the index of the first byte that must still be '#'. "tarlo_v1.0.0" has 12 characters
    // and a terminator, so 13; selector 4 writes "NA" without a terminator (2), selector 7 with
    // one (3).
    size_t written;  // bytes the call may touch
  } cases[] = {
      {1, 1, "tarlo_v1.0.0", 13}, {2, 1, "", 0},  {3, 1, "iot_tarlo_V1.2.2.1-2023.04.10", 30},
      {4, 1, "NA", 2},            {5, 1, "NA", 2}, {6, 1, "rq218_main_V1.0.0", 18},
      {7, 1, "NA", 3},            {9, 1, "NA", 3}, {10, 0, "", 0}, {0, 0, "", 0},
  };
  for (const auto &c : cases) {
    char buf[40];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(c.ret, iot_get_ver(c.sel, buf)) << c.sel;
    EXPECT_EQ(0, memcmp(buf, c.text, c.written)) << c.sel;
    EXPECT_EQ('#', buf[c.written]) << "selector " << c.sel << " wrote past its text";
  }
}

namespace {
int g_events;
void on_event(const char *, const char *) { g_events++; }
}  // namespace

TEST(SdkFacade, PowerSwitchesCallbacksAndFixedAnswers) {
  EXPECT_EQ(0, iot_onoff_pwr(1, 1));
  EXPECT_EQ(1, iot_onoff_pwr(0, 0));
  for (int s : {0, 1, 4, 6, 10}) EXPECT_EQ(0, iot_get_onoff_pwr(s)) << s;
  EXPECT_EQ(1, iot_get_onoff_pwr(5));
  EXPECT_EQ(1, iot_get_onoff_pwr(9));
  iot_cb_t cb{nullptr, on_event};
  EXPECT_EQ(1, init_cb(&cb));
  g_events = 0;
  // An event needs both strings; with either one null the callback is not reached and the counter
  // stays 0.
  cb_event_msg("gsensor", nullptr);
  cb_event_msg(nullptr, "motion");
  EXPECT_EQ(0, g_events);
  cb_event_msg("gsensor", "motion");
  EXPECT_EQ(1, g_events);
  cb_bt_msg("x", 1);  // no BLE callback stored: nothing happens
  EXPECT_EQ(0, iot_get_battery_info());
  EXPECT_EQ(1, iot_get_bt_mac(nullptr));
}

TEST(SdkFacade, PmicReasons) {
  testsupport::Sandbox sb;
  const std::string on = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/on_reason";
  const std::string off = "/sys/bus/spmi/drivers/qcom,qpnp-power-on/off_reason";
  // A missing file gives -1, while an empty one gives 0.
  EXPECT_EQ(-1, check_on_reson());
  sb.write(on, "");
  EXPECT_EQ(0, check_on_reson());
  sb.write(on, "12\n");
  EXPECT_EQ(12, check_on_reson());
  sb.write(off, "123456789");  // only 8 bytes are read
  EXPECT_EQ(12345678, check_off_reson());
}

TEST(Supervision, DailyCleaningCounter) {
  // The loop adds one per round, starting at 1.
  int counter = 1, rounds = 0, cleanings = 0, first = 0, second = 0;
  while (cleanings < 2) {
    counter++;
    rounds++;
    if (core::daily_clean_due(&counter)) {
      cleanings++;
      (cleanings == 1 ? first : second) = rounds;
    }
  }
  // Starting from 1, the counter stands at 86401 after 86400 rounds and is then due. The second
  // cleaning takes 86401 rounds, so the counter must restart from 0, not 1.
  EXPECT_EQ(86400, first);
  EXPECT_EQ(86400 + 86401, second);
}

TEST(NamedCommands, NullAndUnknownNames) {
  testsupport::Sandbox sb;
  EXPECT_EQ(nullptr, execute_command(nullptr));
  execute_command("execute_start");
  std::string c = sb.console();
  size_t n = 0;
  // Moving on by one character after each hit finds the next occurrence. The console is read after
  // both calls above, so the 2 covers the null name and "execute_start" together.
  for (size_t p = 0; (p = c.find("/execute_command -----------------\r\n", p)) != std::string::npos; p++) n++;
  EXPECT_EQ(2u, n) << c;
  EXPECT_NE(nullptr, execute_command("no_such_command"));
}
