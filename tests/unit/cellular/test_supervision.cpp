// The once-a-second LTE supervision, called directly and counted (nothing is
// slept), with the call down and no modem answering; the registration and
// connection-state handlers' effect on it.
#include <set>

#include "cell_fixture.h"

namespace {

struct Step {
  unsigned before;  // invalid_count before the call
  bool redial;
  bool toggle;
};

class SupervisionTest : public CellTest {
 protected:
  // No modem answers here: the client retries' pauses shrink to nothing.
  void SetUp() override {
    CellTest::SetUp();
    plat::set_time_scale(1e6);
  }
  // Runs n supervision steps and records what each one did.
  std::vector<Step> run(int n) {
    std::vector<Step> out;
    out.reserve(size_t(n));
    for (int i = 0; i < n; i++) {
      auto a = cellular::lte_counters();
      check_lte_network();
      auto b = cellular::lte_counters();
      out.push_back({a.invalid_count, b.redials > a.redials, b.radio_toggles > a.radio_toggles});
    }
    return out;
  }
  static std::vector<unsigned> redial_counts(const std::vector<Step> &s, unsigned upto) {
    std::vector<unsigned> v;
    for (const auto &x : s)
      if (x.redial && x.before <= upto) v.push_back(x.before);
    return v;
  }
  // Counts (after the increment) at which the radio was toggled.
  static std::vector<unsigned> toggle_counts(const std::vector<Step> &s) {
    std::vector<unsigned> v;
    for (const auto &x : s)
      if (x.toggle) v.push_back(x.before + 1);
    return v;
  }
};

}  // namespace

TEST_F(SupervisionTest, CallDownFromTheStartMqttNeverUp) {
  settings({"WorkingMode=1"});
  auto steps = run(10802);
  EXPECT_EQ((std::vector<unsigned>{3, 19, 39, 59, 79, 99}), redial_counts(steps, 100));
  // one re-dial per 20 s after the first ones, all the way up
  std::vector<unsigned> all = redial_counts(steps, 20000);
  EXPECT_EQ(1u + 10800 / 20, all.size());
  EXPECT_EQ((std::vector<unsigned>{300, 500, 800, 1100, 1400, 1700}), toggle_counts(steps));
  // the radio toggle: release, radio off, 2 s, radio on, 5 s
  int twos = 0, fives = 0;
  for (int p : pauses) twos += p == 2000, fives += p == 5000;
  EXPECT_EQ(6, twos);
  EXPECT_EQ(6, fives);
  // the count restarts after LteTimeout (10800): the call of count 10801 sets it to 0
  EXPECT_EQ(10800u, steps[10800].before);
  EXPECT_EQ(0u, steps[10801].before);
  std::string con = sb.console();
  EXPECT_NE(std::string::npos, con.find("lte:invalid_count 4\n"));
  EXPECT_NE(std::string::npos, con.find("lte:invalid_count 9\n"));
  EXPECT_EQ(std::string::npos, con.find("lte:invalid_count 5\n"));
  EXPECT_NE(std::string::npos, con.find("--registered isp success, dial network.\n"));
  EXPECT_NE(std::string::npos, con.find("-- airplane on off re init lte \n"));
}

TEST_F(SupervisionTest, ShorterLteTimeoutRestartsTheCount) {
  settings({"WorkingMode=1", "LteTimeout=400"});
  auto steps = run(900);
  EXPECT_EQ(400u, steps[399].before + 1);
  EXPECT_EQ(0u, steps[401].before);
  // 300 and then 300 again after the restart (count 401 -> 0, then 300 more calls)
  EXPECT_EQ((std::vector<unsigned>{300, 300}), toggle_counts(steps));
}

TEST_F(SupervisionTest, AfterTheFirstMqttSubscriptionTheCountRestartsAfter601) {
  settings({"WorkingMode=1"});
  set_dial_mqtt_success();
  auto steps = run(1900);
  EXPECT_EQ(600u, steps[600].before);
  EXPECT_EQ(0u, steps[601].before);  // the call at count 601 reset it
  std::vector<unsigned> t = toggle_counts(steps);
  // only 300 and 500 are ever reached; never 800
  for (unsigned c : t) EXPECT_TRUE(c == 300 || c == 500) << c;
  EXPECT_EQ((std::vector<unsigned>{300, 500, 300, 500, 300, 500}), t);
}

TEST_F(SupervisionTest, NotActivatedWaitsButStillRefreshesSignal) {
  settings({"WorkingMode=0"});
  auto steps = run(33);
  for (const auto &s : steps) EXPECT_FALSE(s.redial || s.toggle);
  auto c = cellular::lte_counters();
  EXPECT_EQ(0u, c.invalid_count);
  EXPECT_EQ(3, c.csq_loads);  // calls 11, 22, 33
  std::string con = sb.console();
  size_t n = 0;
  for (size_t p = con.find(" waiting activity"); p != std::string::npos; p = con.find(" waiting activity", p + 1)) n++;
  EXPECT_EQ(33u, n);
  EXPECT_EQ(std::string::npos, con.find("dial network"));
}

TEST_F(SupervisionTest, TestModeCountsLikeWorkingMode) {
  settings({"WorkingMode=0"});
  set_TestMode(1);
  auto steps = run(20);
  EXPECT_EQ((std::vector<unsigned>{3, 19}), redial_counts(steps, 100));
  EXPECT_NE(std::string::npos, sb.console().find(" test mode"));
  EXPECT_EQ(std::string::npos, sb.console().find(" waiting activity"));
  set_TestMode(0);
}

TEST_F(SupervisionTest, RegistrationReportTriggersOneRedialAndCallUpStopsCounting) {
  settings({"WorkingMode=1"});
  run(7);
  ASSERT_EQ(7u, cellular::lte_counters().invalid_count);
  // roaming (5) counts as registered: the next step re-dials and marks it dialled
  RegStateHandlerFunc(E_KS_WWAN_REG_ROAMING);
  EXPECT_EQ(1, cellular::lte_counters().reg_cs_ok);
  auto s = run(1);
  EXPECT_TRUE(s[0].redial);
  EXPECT_EQ(2, cellular::lte_counters().reg_cs_ok);
  EXPECT_FALSE(run(1)[0].redial);  // no second re-dial for the same report
  RegStateHandlerFunc(E_KS_WWAN_REG_REGISTERED_HOME_NETWORK);
  EXPECT_EQ(1, cellular::lte_counters().reg_cs_ok);
  // searching (2) releases the call and clears the mark
  RegStateHandlerFunc(E_KS_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW);
  EXPECT_EQ(0, cellular::lte_counters().reg_cs_ok);
  EXPECT_FALSE(run(1)[0].redial);
  EXPECT_NE(std::string::npos, sb.console().find("state: 2,\treg_cs_ok:0 \n"));

  // the call comes up: the count is cleared and nothing is dialled while it stays up
  ASSERT_GT(cellular::lte_counters().invalid_count, 0u);
  ks_wwan_connstate_cb_func(1, E_KS_WWAN_CALL_STATUS_CONNECTED, nullptr);
  EXPECT_EQ(1, get_lte_data_status());
  EXPECT_EQ(3, cellular::lte_counters().reg_cs_ok);
  auto up = run(40);
  for (const auto &x : up) EXPECT_FALSE(x.redial || x.toggle);
  EXPECT_EQ(0u, cellular::lte_counters().invalid_count);
  // and counts again once it is down
  ks_wwan_connstate_cb_func(1, E_KS_WWAN_CALL_STATUS_DISCONNECTING, nullptr);
  EXPECT_EQ(0, get_lte_data_status());
  run(4);
  EXPECT_EQ(4u, cellular::lte_counters().invalid_count);
}

TEST_F(CellTest, ConnectionStateHandlerSetsStatusAndBootCode) {
  ks_wwan_connstate_cb_func(1, E_KS_WWAN_CALL_STATUS_CONNECTING, nullptr);
  EXPECT_EQ(0, get_lte_data_status());
  ks_wwan_connstate_cb_func(1, E_KS_WWAN_CALL_STATUS_IDLE, nullptr);
  EXPECT_EQ(0, get_lte_data_status());
  EXPECT_EQ(0x02, cellular::sysboot_code());
  ks_wwan_connstate_cb_func(1, static_cast<E_KS_WWAN_CALL_STATUS_T>(7), nullptr);
  EXPECT_NE(std::string::npos, sb.console().find("######### APN1 status:7 !  ######\n"));
}
