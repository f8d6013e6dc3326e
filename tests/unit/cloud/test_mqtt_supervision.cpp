// MQTT supervision without a broker: the gates, the counters, the re-creation
// rhythm and the cellular reset on every fifth re-creation.
#include <gtest/gtest.h>

#include "cloud/mqtt_handle.h"
#include "cloud/tarlo_handle.h"
#include "config/iot_config.h"
#include "support/sandbox.h"
#include "unit/cloud/cloud_fakes.h"

using cloudtest::fakes;

namespace {

class Supervision : public ::testing::Test {
 protected:
  // The sleep is replaced by an empty function so that waits cost no time, and the console is
  // cleared last so that printed() sees just what the test itself caused.
  void SetUp() override {
    cloud::mqtt_reset_for_tests();
    cloud::mqtt_set_sleep_for_tests([](int) {});
    cloudtest::reset_fakes();
    cloudtest::install_table();
    cloudtest::write_settings({"WorkingMode=1"});  // activated, no server record
    set_TestMode(0);
    sb.clear_console();
  }
  void TearDown() override { cloud::mqtt_reset_for_tests(); }
  bool printed(const char *s) { return sb.console().find(s) != std::string::npos; }
  testsupport::Sandbox sb;
};

TEST_F(Supervision, GatesAttemptNothing) {
  fakes().factory_mode = 1;
  EXPECT_EQ(check_mqqt_connected(), 0);
  fakes().factory_mode = 0;
  cloudtest::write_settings({"WorkingMode=0"});
  EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_TRUE(printed(" waiting activity"));
  cloudtest::write_settings({"WorkingMode=1"});
  fakes().lte_up = 0;
  EXPECT_EQ(check_mqqt_connected(), 0);
  EXPECT_FALSE(printed("get_mqttinfo_failed"));
  // The counter is still at its starting value: a cycle stopped at a gate neither counts as a
  // failure nor attempts a creation.
  EXPECT_EQ(cloud::mqtt_counters().failed_count, 26);
  EXPECT_EQ(cloud::mqtt_counters().reload_total, 0);
  // Test mode opens the activation gate.
  cloudtest::write_settings({"WorkingMode=0"});
  set_TestMode(1);
  fakes().lte_up = 1;
  // -1 is a failed attempt, while the 0 above is a cycle that never tried.
  EXPECT_EQ(check_mqqt_connected(), -1);
  EXPECT_TRUE(printed(" test mode"));
  EXPECT_TRUE(printed("connect_mqtt get_mqttinfo_failed"));
  set_TestMode(0);
}

TEST_F(Supervision, WithoutServerRecordRetriesAndResetsCellularEveryFifthTime) {
  // The first cycle re-creates at once (counter 26 at start); then every 21st.
  int resets_at = 0;
  // Creations fall on cycles 1, 22, 43, 64 and 85, so the loop ends exactly on the fifth, the one
  // that resets the cellular side and puts retry_count back to 0 while reload_total keeps 5.
  for (int cycle = 1; cycle <= 1 + 21 * 4; cycle++) {
    EXPECT_EQ(check_mqqt_connected(), -1);
    if (fakes().release_lte.load() == 1 && resets_at == 0) resets_at = cycle;
  }
  EXPECT_EQ(resets_at, 1 + 21 * 4);
  EXPECT_EQ(fakes().release_lte.load(), 1);
  EXPECT_EQ(fakes().airplane_on.load(), 1);
  EXPECT_EQ(fakes().airplane_off.load(), 1);
  EXPECT_EQ(cloud::mqtt_counters().retry_count, 0);
  EXPECT_EQ(cloud::mqtt_counters().reload_total, 5);
  EXPECT_FALSE(cloud::mqtt_counters().client);
}

TEST_F(Supervision, RedialRequestRecreatesOnTheNextCycle) {
  EXPECT_EQ(check_mqqt_connected(), -1);  // first creation attempt
  EXPECT_EQ(cloud::mqtt_counters().reload_total, 1);
  // This cycle leaves the total at 1, which shows that the next one creates because of the request
  // and not by the rhythm. The request is used up: force_redial is 0 again afterwards.
  EXPECT_EQ(check_mqqt_connected(), -1);
  EXPECT_EQ(cloud::mqtt_counters().reload_total, 1);
  set_mqtt_Reregister(1);
  EXPECT_EQ(check_mqqt_connected(), -1);
  EXPECT_EQ(cloud::mqtt_counters().reload_total, 2);
  EXPECT_EQ(cloud::mqtt_counters().force_redial, 0);
}

TEST_F(Supervision, PublishingWhileNotSubscribedIsDropped) {
  char topic[] = "t";
  char data[] = "00";
  // Calls the function directly, since the table's slot would record the message and return 1.
  EXPECT_EQ(opencpu_mqtt_post(topic, data, 2), 0);
  EXPECT_TRUE(printed("opencpu_mqtt_post:---> save_offline_mqtt_data \r\n"));
  EXPECT_EQ(get_mqqt_connected(), 0);
  EXPECT_EQ(get_mqtt_status(), 0);
}

TEST_F(Supervision, NoClientWithoutImei) {
  fakes().imei = "123456789";
  mqtt_conf conf{};
  snprintf(conf.hostip, sizeof conf.hostip, "127.0.0.1");
  conf.port = 1;
  EXPECT_EQ(opencpu_mqtt_connect(&conf), -1);
  EXPECT_FALSE(cloud::mqtt_counters().client);
}

}  // namespace
