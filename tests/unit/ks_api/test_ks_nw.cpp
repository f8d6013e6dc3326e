// Network API against the simulated modem.
#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

// Drives the network getters and the registration callback while ctl changes the simulated
// network. KS_NW_GetRegState merges several QMI answers with one from the AT port, so the tests
// vary or break one source at a time and check the merged result. The cell and name getters are
// checked for digit order, rounding, optional outputs and buffer cuts. Registration events arrive
// asynchronously and are collected in g_reg under g_reg_mu, which each handler test empties before
// it registers.
class Nw : public kstest::KsTest {
 protected:
  // Joins the captured lines for a failure message. It takes the log mutex itself, so it must not
  // be called with that lock held.
  static std::string dump_logs() {
    std::lock_guard<std::mutex> g(kstest::logs().mu);
    std::string out;
    for (auto &l : kstest::logs().lines) out += l.second;
    return out;
  }
};

// The starting values differ from the results the tests expect, so an output the call left
// unwritten shows up as a mismatch.
struct RegState {
  E_KS_NW_RADIO_ACCESS_TYPE_T rat = static_cast<E_KS_NW_RADIO_ACCESS_TYPE_T>(-1);
  E_KS_WWAN_NET_REG_STATE_T state = static_cast<E_KS_WWAN_NET_REG_STATE_T>(-1);
  int rssi = 0, ber = -1;
};

int get_reg(RegState &r) { return KS_NW_GetRegState(&r.rat, &r.state, &r.rssi, &r.ber); }

TEST_F(Nw, RegisteredOnLte) {
  RegState r;
  ASSERT_EQ(get_reg(r), 0);
  EXPECT_EQ(r.rat, E_KS_NW_RAT_E_UTRAN);
  EXPECT_EQ(r.state, E_KS_WWAN_REG_REGISTERED_HOME_NETWORK);
  EXPECT_EQ(r.rssi, -95);  // the LTE RSRP
  EXPECT_EQ(r.ber, 0);
  ctl("reg roaming");
  ASSERT_EQ(get_reg(r), 0);
  EXPECT_EQ(r.state, E_KS_WWAN_REG_ROAMING);
  ctl("reg searching");
  ASSERT_EQ(get_reg(r), 0);
  EXPECT_EQ(r.state, E_KS_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW);
  EXPECT_EQ(r.rat, E_KS_NW_RAT_NO_SVC);  // "+PSRAT:NONE"
}

// Only the text changes from row to row. One that matches nothing, such as SOMETHING, gives no
// service while the call still returns 0.
TEST_F(Nw, AccessTypeFromTheCellServiceText) {
  struct Case {
    const char *psrat;
    E_KS_NW_RADIO_ACCESS_TYPE_T rat;
  } cases[] = {
      {"CDMA&EVDO", E_KS_NW_RAT_GSM},  // the CDMA row is found first
      {"GSM", E_KS_NW_RAT_GSM},
      {"GPRS", E_KS_NW_RAT_GSMW_EGPRS},
      {"EDGE", E_KS_NW_RAT_GSMW_EGPRS},
      {"WCDMA", E_KS_NW_RAT_UTRAN},
      {"TDSCDMA", E_KS_NW_RAT_UTRAN},
      {"EVDO", E_KS_NW_RAT_UTRAN},
      {"EHRPD", E_KS_NW_RAT_UTRAN},
      {"HSDPA", E_KS_NW_RAT_UTRANW_HSDPA},
      {"HSUPA", E_KS_NW_RAT_UTRANW_HSUPA},
      {"HSPA+", E_KS_NW_RAT_UTRANW_HSDPA_AND_HSUPA},
      {"TDD LTE", E_KS_NW_RAT_E_UTRAN},
      {"FDD LTE", E_KS_NW_RAT_E_UTRAN},
      {"SOMETHING", E_KS_NW_RAT_NO_SVC},
  };
  for (const Case &c : cases) {
    ctl(std::string("psrat ") + c.psrat);
    // A fresh record for each row, because neighbouring rows expect the same type and a leftover
    // value would pass.
    RegState r;
    ASSERT_EQ(get_reg(r), 0) << c.psrat;
    EXPECT_EQ(r.rat, c.rat) << c.psrat;
  }
}

TEST_F(Nw, SignalIsTheStrengthOutsideLte) {
  // Both settings are needed: the system mode decides which signal figure is reported, here -67
  // instead of the RSRP, and the service text decides the access type.
  ctl("sysmode wcdma");
  ctl("psrat WCDMA");
  RegState r;
  ASSERT_EQ(get_reg(r), 0);
  EXPECT_EQ(r.rssi, -67);
  EXPECT_EQ(r.rat, E_KS_NW_RAT_UTRAN);
}

TEST_F(Nw, RegStateFailures) {
  E_KS_NW_RADIO_ACCESS_TYPE_T rat;
  int x;
  EXPECT_EQ(KS_NW_GetRegState(&rat, nullptr, &x, &x), -1);
  EXPECT_TRUE(logged("param error."));
  // Each row breaks one QMI request and names the message of the step that depends on it.
  struct Case {
    const char *fault;
    const char *message;
  } cases[] = {{"qmi fail nas 0x4D 3", "get sys_mode error."},
               {"qmi fail nas 0x24 3", "get reg_state error."},
               {"qmi fail nas 0x20 3", "get signal_strength error."}};
  for (const Case &c : cases) {
    clear_logs();
    ctl(c.fault);
    RegState r;
    EXPECT_EQ(get_reg(r), -1) << c.fault;
    EXPECT_TRUE(logged(c.message)) << c.fault;
    // Without this the fault would stay in force and could end the next row's call before it
    // reached its own step.
    ctl("qmi clear");
  }
  // The AT port that cannot be opened fails the cell-service step.
  ::unlink(sb_.path("/dev/smd7").c_str());
  // The QMI faults are cleared by now, so the missing AT port is the one thing left that can fail.
  RegState r;
  EXPECT_EQ(get_reg(r), -1);
  EXPECT_TRUE(logged("get cell_service error."));
}

TEST_F(Nw, NetworkNameAndPlmn) {
  char name[32], mcc[8], mnc[8];
  ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), 0);
  EXPECT_STREQ(name, "China Unicom");
  EXPECT_STREQ(mcc, "460");
  EXPECT_STREQ(mnc, "01");
  ctl("plmn 310 260 T-Mobile");
  // Each output is optional and skipped when null, but a call with all three null is refused
  // below.
  ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(nullptr, 0, nullptr, 0, mnc, sizeof mnc), 0);
  EXPECT_STREQ(mnc, "260");
  // Three bytes leave room for two characters, so T-Mobile is cut to "T-" and the call succeeds.
  char small[3];
  ASSERT_EQ(KS_NW_GetNetworkNameMccMnc(small, sizeof small, nullptr, 0, nullptr, 0), 0);
  EXPECT_STREQ(small, "T-");
  EXPECT_EQ(KS_NW_GetNetworkNameMccMnc(nullptr, 0, nullptr, 0, nullptr, 0), -1);
  EXPECT_TRUE(logged("param error."));
  // Not registered: no network to name (rather than "0" and "00").
  ctl("reg searching");
  EXPECT_EQ(KS_NW_GetNetworkNameMccMnc(name, sizeof name, mcc, sizeof mcc, mnc, sizeof mnc), -1);
}

TEST_F(Nw, CurrentCell) {
  ctl("plmn 460 00 China Mobile");  // PLMN bytes 64 F0 00
  ctl("cell tac=0x1234 cell_id=0x0ABCDEF");
  ctl("signal rsrp=-101");
  ks_cellinfo_s_type c{};
  ASSERT_EQ(KS_NW_GetCurrCellInfo(&c), 0);
  nas_get_cell_location_info_resp_t raw{};
  // The raw request borrows the layer's NAS client, so it has to follow an API call that needed
  // that client.
  ASSERT_EQ(qmi_client_send_msg_sync(get_qmi_nas_svc_client(), QMI_NAS_GET_CELL_LOCATION_INFO, nullptr, 0, &raw,
                                     sizeof raw, 1000),
            QMI_NO_ERR);
  // Each byte holds two digits, low half first: 64 gives 4 and 6, F0 gives 0 with F marking the
  // absent third MNC digit, and 00 gives 0 and 0, hence 460 and 00.
  EXPECT_EQ(std::vector<int>(raw.lte_intra.plmn, raw.lte_intra.plmn + 3), (std::vector<int>{0x64, 0xF0, 0x00}));
  EXPECT_STREQ(c.mcc, "460");
  EXPECT_STREQ(c.mnc, "00");
  EXPECT_EQ(c.lac_id, 0x1234);
  EXPECT_EQ(c.cell_id, 0x0ABCDEF);
  EXPECT_EQ(c.csq_rssi, -101);
  // A three-digit MNC keeps its digit order.
  ctl("plmn 310 260 T-Mobile");
  ASSERT_EQ(KS_NW_GetCurrCellInfo(&c), 0);
  EXPECT_STREQ(c.mcc, "310");
  EXPECT_STREQ(c.mnc, "260");
  // No LTE block: 0 and the record unchanged.
  ctl("lte_info off");
  ks_cellinfo_s_type keep{};
  // A marker value: success alone does not tell the caller that the record was filled.
  keep.cell_id = 77;
  ASSERT_EQ(KS_NW_GetCurrCellInfo(&keep), 0);
  EXPECT_EQ(keep.cell_id, 77);
  EXPECT_EQ(KS_NW_GetCurrCellInfo(nullptr), -1);
  EXPECT_TRUE(logged("param error, cell_info is null."));
  ctl("qmi fail nas 0x43 3");
  EXPECT_EQ(KS_NW_GetCurrCellInfo(&keep), -1);
  EXPECT_TRUE(logged("qmi_nas_get_cellinfo resp result=1, error=3"));
}

// The readings are the neighbours in the fixture's scenario, in tenths: -955 is -95.5 and becomes
// -96, -954 becomes -95, and 955 becomes 96.
TEST_F(Nw, NeighbourCellsRoundTenthsHalfAwayFromZero) {
  ks_cellinfo_s_type cells[4] = {};
  ks_cellinfo_s_type *p = cells;
  ASSERT_EQ(KS_NW_GetNgbrCellInfo(&p, 4), 3);
  EXPECT_EQ(cells[0].cell_id, 301);
  EXPECT_EQ(cells[0].csq_rssi, -96);  // -95.5
  EXPECT_EQ(cells[1].csq_rssi, -95);  // -95.4
  EXPECT_EQ(cells[2].csq_rssi, 96);
  ks_cellinfo_s_type one[1] = {};
  p = one;
  // Three neighbours exist, but the result counts the cells written, limited by the capacity
  // passed in.
  EXPECT_EQ(KS_NW_GetNgbrCellInfo(&p, 1), 1);
  EXPECT_EQ(KS_NW_GetNgbrCellInfo(nullptr, 4), -1);
  // The pointer behind the argument is checked as well as the argument itself.
  ks_cellinfo_s_type *none = nullptr;
  EXPECT_EQ(KS_NW_GetNgbrCellInfo(&none, 4), -1);
  EXPECT_TRUE(logged("param error, cell_info is null."));
  ctl("neighbours none");
  p = cells;
  // No neighbours is a success with a count of 0, distinct from the -1 of a failure.
  EXPECT_EQ(KS_NW_GetNgbrCellInfo(&p, 4), 0);
}

// The handler receives no context pointer, so its record has to be global; the mutex is there
// because events and test code run on different threads.
std::mutex g_reg_mu;
std::vector<int> g_reg;
void reg_handler(E_KS_WWAN_NET_REG_STATE_T s) {
  std::lock_guard<std::mutex> g(g_reg_mu);
  g_reg.push_back(s);
}
std::vector<int> reg_seen() {
  std::lock_guard<std::mutex> g(g_reg_mu);
  return g_reg;
}

TEST_F(Nw, RegistrationHandlerSeesEveryChange) {
  {
    // The inner block releases the lock before the handler is registered, since reg_handler takes
    // the same lock.
    std::lock_guard<std::mutex> g(g_reg_mu);
    g_reg.clear();
  }
  ASSERT_EQ(KS_NW_AddRegStateEventHandler(reg_handler), 0);
  ctl("reg roaming");
  // Each change is awaited before the next is made, which fixes the order of the events. A stray
  // event, for instance from the signal change, would upset the counts and the final list.
  ASSERT_TRUE(wait_for([] { return reg_seen().size() == 1; }));
  ctl("signal rsrp=-90");  // no change of registration: no event
  ctl("reg searching");
  ASSERT_TRUE(wait_for([] { return reg_seen().size() == 2; }));
  ctl("reg registered");
  ASSERT_TRUE(wait_for([] { return reg_seen().size() == 3; }));
  ctl("reg denied");
  ASSERT_TRUE(wait_for([] { return reg_seen().size() == 4; }));
  EXPECT_EQ(reg_seen(), (std::vector<int>{E_KS_WWAN_REG_ROAMING, E_KS_WWAN_REG_NOT_REGISTERED_SEARCHING_NOW,
                                          E_KS_WWAN_REG_REGISTERED_HOME_NETWORK, E_KS_WWAN_REG_DENIED}));
}

TEST_F(Nw, HandlerIsKeptOnlyWhenTheFirstQuerySucceeds) {
  {
    std::lock_guard<std::mutex> g(g_reg_mu);
    g_reg.clear();
  }
  // The trailing 1 limits the fault to one request. Later queries work again, so the silence
  // checked below comes from the handler not having been kept.
  ctl("qmi fail nas 0x24 3 1");
  EXPECT_EQ(KS_NW_AddRegStateEventHandler(reg_handler), -1);
  EXPECT_TRUE(logged("qmi_nas SERVING_SYSTEM resp result=1, error=3")) << dump_logs();
  ctl("reg searching");
  ctl("reg registered");
  // An event that must not come cannot be waited for, so a fixed pause gives it time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(reg_seen().empty());
}

TEST_F(Nw, NasClientThatCannotBeCreated) {
  // Stopped before the first network call, so that creating the client is what fails.
  modem_->stop();
  RegState r;
  EXPECT_EQ(get_reg(r), -1);
  EXPECT_TRUE(logged("qmi_client_init_instance error."));
  EXPECT_TRUE(logged("qmi nas init failed."));
}

}  // namespace
