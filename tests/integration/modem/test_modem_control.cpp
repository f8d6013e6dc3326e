// Driving the simulated modem from a test: the service's handlers see the
// data call dropped, the SIM removed, registration roaming and searching; the
// modem's store survives a restart; a modem that goes away ends the calls.
#include <algorithm>

#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

// Records the call and registration events that the service's handlers receive, so a test can
// change the simulated modem and check which events follow. The handlers append to g_seen under
// its mutex, and calls() and regs() return copies taken under the same lock. Events arrive some
// time after the step that causes them, so tests first wait for a list to reach the expected
// length and only then look at its last entry.
struct Seen {
  std::mutex mu;
  std::vector<int> calls, regs;
};
Seen g_seen;

// Packs profile and status into one number: profile 1 gives 10 plus the status, which is the form
// the tests compare with.
void on_call(int profile, E_KS_WWAN_CALL_STATUS_T st, void *) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  g_seen.calls.push_back(profile * 10 + st);
}
void on_reg(E_KS_WWAN_NET_REG_STATE_T st) {
  std::lock_guard<std::mutex> g(g_seen.mu);
  g_seen.regs.push_back(st);
}
std::vector<int> calls() {
  std::lock_guard<std::mutex> g(g_seen.mu);
  return g_seen.calls;
}
std::vector<int> regs() {
  std::lock_guard<std::mutex> g(g_seen.mu);
  return g_seen.regs;
}

class Control : public kstest::KsTest {
 protected:
  // The record is global and outlives a test, so it is emptied first. The inner block frees the
  // mutex before the layer starts, since the handlers take it too. Both handlers are added before
  // KS_WWAN_Initialize, so no early event is lost.
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_seen.mu);
      g_seen.calls.clear();
      g_seen.regs.clear();
    }
    KsTest::SetUp();
    ASSERT_EQ(KS_WWAN_AddConnStateEventHandler(on_call, nullptr), 0);
    ASSERT_EQ(KS_NW_AddRegStateEventHandler(on_reg), 0);
    ASSERT_EQ(KS_WWAN_Initialize(), 0);
  }
  // Counts from the present length, so it also works for a second call in the same test. Exactly
  // one new event may arrive, and it must be profile 1 connected.
  void connect() {
    size_t n = calls().size();
    ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
    ASSERT_TRUE(wait_for([&] { return calls().size() == n + 1; }));
    ASSERT_EQ(calls().back(), 10 + E_KS_WWAN_CALL_STATUS_CONNECTED);
  }
};

TEST_F(Control, DropTheDataCall) {
  connect();
  modem_->drop_call();
  ASSERT_TRUE(wait_for([] { return calls().size() == 2; }));
  EXPECT_EQ(calls().back(), 10 + E_KS_WWAN_CALL_STATUS_IDLE);
  connect();  // and it can be dialled again
}

TEST_F(Control, RemoveAndInsertTheSim) {
  connect();
  modem_->remove_sim();
  // Removing the SIM causes two events in separate lists. Waiting for both leaves their order
  // open.
  ASSERT_TRUE(wait_for([] { return regs().size() == 1 && calls().size() == 2; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_NOT_REGISTERED);
  EXPECT_EQ(calls().back(), 10 + E_KS_WWAN_CALL_STATUS_IDLE);
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_NOT_INSERTED);
  char iccid[32];
  EXPECT_EQ(KS_SIM_GetICCID(iccid, sizeof iccid), -1);
  // A call started without a SIM comes back with no network.
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  // The start itself succeeds; the failure comes only later, as a third event with status idle.
  ASSERT_TRUE(wait_for([] { return calls().size() == 3; }));
  EXPECT_EQ(calls().back(), 10 + E_KS_WWAN_CALL_STATUS_IDLE);
  modem_->insert_sim();
  ASSERT_TRUE(wait_for([] { return regs().size() == 2; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_REGISTERED_HOME_NETWORK);
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_READY);
}

TEST_F(Control, RoamingAndSearching) {
  connect();
  modem_->set_registration("roaming");
  ASSERT_TRUE(wait_for([] { return regs().size() == 1; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_ROAMING);
  EXPECT_EQ(calls().size(), 1u);  // roaming keeps the call
  modem_->set_registration("searching");
  ASSERT_TRUE(wait_for([] { return regs().size() == 2 && calls().size() == 2; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW);
  EXPECT_EQ(calls().back(), 10 + E_KS_WWAN_CALL_STATUS_IDLE);  // lost with the network
  modem_->set_registration("registered");
  ASSERT_TRUE(wait_for([] { return regs().size() == 3; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_REGISTERED_HOME_NETWORK);
}

// The radio is switched by AT commands and not through the modem object, yet the same handler must
// report both changes. No call is up, so only registrations are checked.
TEST_F(Control, RadioOffAndOnOverTheAtPort) {
  char answer[ks::kAtAnswerSize];
  ASSERT_EQ(ks::ks_nw_at_send("AT+CFUN=0", answer, sizeof answer), 0);
  ASSERT_TRUE(wait_for([] { return regs().size() == 1; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_NOT_REGISTERED);
  ASSERT_EQ(ks::ks_nw_at_send("AT+CFUN=1", answer, sizeof answer), 0);
  ASSERT_TRUE(wait_for([] { return regs().size() == 2; }));
  EXPECT_EQ(regs().back(), E_KS_WWAN_REG_REGISTERED_HOME_NETWORK);
}

// Fills the store in several ways: the APN and the operator lock through the API, the NV item and
// the EFS file through AT commands. After the restart each must read back as written.
TEST_F(Control, StoreSurvivesARestart) {
  ASSERT_EQ(KS_WWAN_SetAPN(1, "3gnet", "user", "secret"), 0);
  char answer[ks::kAtAnswerSize];
  ASSERT_EQ(ks::ks_nw_at_send("at+nvrw=1,850,\"0001\"", answer, sizeof answer), 0);
  ASSERT_EQ(ks::ks_nw_at_send("at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"01\"", answer, sizeof answer), 0);
  ASSERT_EQ(KS_SIM_Operator_Lock(1, "46001"), 0);
  // The unit and the modem restart.
  kstest::reset_layer();
  // The service layer is reset before its modem goes. SetUp does not run again, so the test has to
  // call KS_WWAN_Initialize itself below.
  modem_->stop();
  start_modem();
  EXPECT_EQ(modem_->nv("850"), "0001");
  EXPECT_EQ(modem_->efs("/nv/item_files/ims/IMS_enable"), "01");
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  char apn[32], user[32], pwd[32];
  ASSERT_EQ(KS_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pwd, sizeof pwd), 0);
  EXPECT_STREQ(apn, "3gnet");
  EXPECT_STREQ(user, "user");
  EXPECT_STREQ(pwd, "secret");
  int locked = -1;
  ASSERT_EQ(KS_SIM_Get_Operator_Lockstate(&locked), 0);
  EXPECT_EQ(locked, 1);
  // The APN set through the API must also show on the AT port.
  ASSERT_EQ(ks::ks_nw_at_send("at+cgdcont?", answer, sizeof answer), 0);
  EXPECT_NE(std::string(answer).find("+CGDCONT: 1,\"IP\",\"3gnet\""), std::string::npos) << answer;
}

TEST_F(Control, ModemGoingAwayEndsTheCall) {
  connect();
  modem_->stop();
  ASSERT_TRUE(wait_for([] { return calls().size() == 2; }));
  EXPECT_EQ(calls().back(), 10 + E_KS_WWAN_CALL_STATUS_IDLE);
  // The log line is a separate effect and may come after the idle event, so it gets a wait of its
  // own.
  ASSERT_TRUE(wait_for([] { return logged("QMI nas client released with err code"); }));
}

// A bad scenario must make start return false, and the message must quote section, key and value
// so that the faulty line can be found.
TEST_F(Control, ScenarioErrorsAreReported) {
  modemsim::Options o;
  // A directory of its own keeps these modems away from the files of the one the fixture is
  // running.
  o.root = sb_.root() + "/other";
  o.scenario_text = "[sim]\nimsi = 4600x\n";
  modemsim::ModemSim m(o);
  std::string err;
  EXPECT_FALSE(m.start(&err));
  EXPECT_NE(err.find("[sim] imsi = 4600x"), std::string::npos) << err;
  o.scenario_text = "[nosuch]\nkey = 1\n";
  modemsim::ModemSim m2(o);
  EXPECT_FALSE(m2.start(&err));
  o.scenario_text = "";
  o.scenario_file = MODEM_SCENARIO_DIR "/default.ini";
  modemsim::ModemSim m3(o);
  EXPECT_TRUE(m3.start(&err)) << err;
  m3.stop();
}

}  // namespace
