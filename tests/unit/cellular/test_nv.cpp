// The NV self-check against the simulated modem's NV items, EFS files and
// data contexts, over its AT pseudo-terminal.
#include <thread>

#include "cell_fixture.h"
#include "cellular/nv_handle.h"
#include "modem/modem_sim.h"

namespace {

// The modem as the unit wants it: every item right, one context per profile.
constexpr const char *kGoodModem = R"([modem]
nvburs = 0
[profiles]
1 = 1,IP,3gnet
[nv]
850 = 0001
5596 = 0000
50003 = 1000
50004 = 1000
50005 = 0000
[efs]
/nv/item_files/modem/mmode/ue_usage_setting = 01
/nv/item_files/ims/IMS_enable = 00
)";

class NvTest : public CellTest {
 protected:
  void TearDown() override {
    if (modem) modem->stop();
    modem.reset();
    plat::set_time_scale(1.0);
    CellTest::TearDown();
  }
  // Starts the modem with the good contents and then the extra scenario lines.
  void start_modem(const std::string &extra = "") {
    modemsim::Options o;
    o.root = sb.root();
    o.scenario_text = std::string(kGoodModem) + extra;
    modem = std::make_unique<modemsim::ModemSim>(o);
    std::string err;
    ASSERT_TRUE(modem->start(&err)) << err;
  }
  // AT commands the unit sent that write something.
  std::vector<std::string> writes() const {
    std::vector<std::string> w;
    for (const auto &c : modem->at_commands()) {
      if (c.rfind("at+nvrw=1", 0) == 0 || c.rfind("at+efsrw=1", 0) == 0 || c == "at+nvburs=0" ||
          c.rfind("at+cgdcont=", 0) == 0)
        w.push_back(c);
    }
    return w;
  }
  bool sent(const std::string &cmd) const {
    for (const auto &c : modem->at_commands())
      if (c == cmd) return true;
    return false;
  }
  // Runs the check thread's body here; a restart it asks for comes 5 s later
  // (sped up), is recorded in the journal, and its AT reset is awaited.
  // The scale leaves the modem time to answer (AT waits of 200 ms); where no
  // answer can come, a caller may shrink every wait further.
  void run_check(double scale = 10.0) {
    plat::set_time_scale(scale);
    nv_check_loop(nullptr);
  }
  bool restart_recorded() {
    for (int i = 0; i < 300; i++) {
      if (count_in_journal("\"act\":\"reboot\"") > 0 && sb.console().find("at+RESET") != std::string::npos)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool no_restart() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // 100 s of the sped-up delay
    return count_in_journal("\"act\":\"reboot\"") == 0;
  }

  std::unique_ptr<modemsim::ModemSim> modem;
};

}  // namespace

TEST_F(NvTest, EverythingRightNothingWrittenNoRestart) {
  start_modem();
  run_check();
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(no_restart()) << journal_text();
  std::string con = sb.console();
  for (const char *line : {" re check_nvburs ok.", " re check_cgdcont ok.", " gps ldm ok .", " re check_ps ok.",
                           " re check_data_qos ok.", " re check_ims ok.",
                           "check  NV success, don't need reboot system."})
    EXPECT_NE(std::string::npos, con.find(line)) << line;
  EXPECT_EQ(5000, pauses.front());  // the thread waits 5 s first
}

struct ItemCase {
  const char *name;
  const char *scenario;
  const char *write;  // the one write the unit must send
  bool restart;
  std::function<bool(modemsim::ModemSim &)> fixed;
};

class NvItemTest : public NvTest, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(NvItemTest, RewrittenAndRestartOnlyWhereItMatters) {
  const ItemCase &c = GetParam();
  start_modem(c.scenario);
  run_check();
  EXPECT_EQ(std::vector<std::string>{c.write}, writes());
  EXPECT_TRUE(c.fixed(*modem));
  if (c.restart) {
    EXPECT_TRUE(restart_recorded()) << journal_text();
    EXPECT_NE(std::string::npos, sb.console().find("set NV reboot system."));
  } else {
    EXPECT_TRUE(no_restart()) << journal_text();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Items, NvItemTest,
    ::testing::Values(
        ItemCase{"Nv850Holds0002", "[nv]\n850 = 0002\n", "at+nvrw=1,850,\"0001\"", true,
                 [](auto &m) { return m.nv("850") == "0001"; }},
        ItemCase{"UsageSetting00", "[efs]\n/nv/item_files/modem/mmode/ue_usage_setting = 00\n",
                 "at+efsrw=1,0,\"/nv/item_files/modem/mmode/ue_usage_setting\",\"01\"", true,
                 [](auto &m) { return m.efs("/nv/item_files/modem/mmode/ue_usage_setting") == "01"; }},
        ItemCase{"ImsOn", "[efs]\n/nv/item_files/ims/IMS_enable = 01\n",
                 "at+efsrw=1,0,\"/nv/item_files/ims/IMS_enable\",\"00\"", true,
                 [](auto &m) { return m.efs("/nv/item_files/ims/IMS_enable") == "00"; }},
        // NV 5596 rewritten does not by itself lead to a restart
        ItemCase{"Nv5596Holds0001", "[nv]\n5596 = 0001\n", "at+nvrw=1,5596,\"0000\"", false,
                 [](auto &m) { return m.nv("5596") == "0000"; }},
        // the backup setting: written, verified by the next run, no restart
        ItemCase{"BackupOn", "[modem]\nnvburs = 1\n", "at+nvburs=0", false, [](auto &) { return true; }}),
    [](const ::testing::TestParamInfo<ItemCase> &i) { return std::string(i.param.name); });

TEST_F(NvTest, ContextListedTwiceDeletesTheSecondAndRestarts) {
  start_modem("[profiles]\n2 = 1,IP,cmnet\n");
  run_check();
  EXPECT_EQ(std::vector<std::string>{"at+cgdcont=2"}, writes());
  EXPECT_TRUE(restart_recorded()) << journal_text();
  EXPECT_NE(std::string::npos, sb.console().find("check_cgdcont ----check failed,call [at+cgdcont=2\r\n]--- \r\n"));
  // the thread ends there: the later items are not read
  EXPECT_FALSE(sent("at+nvrw=0,5596"));
  EXPECT_FALSE(sent("at+nvrw=0,850"));
  bool waited4 = false;
  for (int p : pauses) waited4 |= p == 4000;
  EXPECT_TRUE(waited4);
  for (const auto &p : modem->profiles()) EXPECT_NE(2, p.index);
}

TEST_F(NvTest, CheckNvZeroTestsOnlyBackupContextsAndGpsItem) {
  start_modem("[nv]\n850 = 0002\n");
  settings({"checknv=0"});
  run_check();
  EXPECT_TRUE(sent("at+nvburs=2"));
  EXPECT_TRUE(sent("at+cgdcont?"));
  EXPECT_TRUE(sent("at+nvrw=0,5596"));
  EXPECT_FALSE(sent("at+nvrw=0,850"));
  EXPECT_FALSE(sent("at+efsrw=0,0,\"/nv/item_files/ims/IMS_enable\""));
  EXPECT_EQ("0002", modem->nv("850"));
  EXPECT_TRUE(writes().empty());
  EXPECT_TRUE(no_restart()) << journal_text();
  EXPECT_NE(std::string::npos, sb.console().find("check NV Flag zero, don't need check NV."));
}

// A modem that only echoes, or says nothing at all: nothing is rewritten and
// the unit is not restarted (every check finds no usable answer).
TEST_F(NvTest, EchoOnlyOrSilentModemNeverRewrites) {
  for (const char *mode : {"echo_only", "silent"}) {
    SCOPED_TRACE(mode);
    start_modem(std::string("[at]\nmode = ") + mode + "\n[nv]\n850 = 0002\n");
    plat::set_time_scale(40.0);  // no answer comes: each exchange waits out 50 ms
    EXPECT_EQ(0, check_nvburs());
    EXPECT_EQ(0, check_cgdcont());
    EXPECT_EQ(0, check_ps());
    EXPECT_EQ(0, check_data_qos());
    EXPECT_EQ(0, disable_ims());
    run_check(1000.0);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ("0002", modem->nv("850"));
    EXPECT_TRUE(no_restart()) << journal_text();
    modem->stop();
    modem.reset();
  }
}

TEST_F(NvTest, SingleChecksAndTheirResults) {
  start_modem("[nv]\n50004 = 0000\n");
  EXPECT_EQ(2, check_ps());
  EXPECT_EQ(1, enable_ps());  // NV 850 to 0002, confirmed by the read-back
  EXPECT_EQ("0002", modem->nv("850"));
  EXPECT_EQ(1, check_ps());
  EXPECT_EQ("0001", modem->nv("850"));
  EXPECT_EQ(1, enable_data_qos());
  EXPECT_EQ("00", modem->efs("/nv/item_files/modem/mmode/ue_usage_setting"));
  EXPECT_EQ(1, enable_ims());
  EXPECT_EQ(1, disable_ims());
  EXPECT_EQ(2, check_gps_ldm());
  EXPECT_EQ(2, check_nvburs());
  EXPECT_EQ(2, check_cgdcont());

  // calibration and PCBA flags: the character at offset 26 of the answer
  EXPECT_EQ(1, check_lte_calibration());  // 50003 = 1000
  EXPECT_EQ(0, check_PCBA_test1());       // 50004 = 0000
  EXPECT_EQ(0, check_PCBA_test2());       // 50005 = 0000
  ASSERT_TRUE(modem->ok("nv 50003 F000"));
  EXPECT_EQ(1, check_lte_calibration());
  ASSERT_TRUE(modem->ok("nv 50003 0000"));
  EXPECT_EQ(0, check_lte_calibration());
  ASSERT_TRUE(modem->ok("nv 50004 1000"));
  EXPECT_EQ(1, check_PCBA_test1());
}

TEST_F(NvTest, ItemTheModemDoesNotKnowIsNotWritten) {
  start_modem();
  ASSERT_TRUE(modem->ok("at clear"));
  // the modem answers ERROR for an item it does not hold: no token, no value shown
  check_nv_common("6666", "0001");
  EXPECT_TRUE(writes().empty());
  EXPECT_NE(std::string::npos, sb.console().find("set NV 6666 failed."));
}

TEST_F(NvTest, GenericChecks) {
  start_modem("[nv]\n850 = 0002\n[efs]\n/nv/item_files/ims/IMS_enable = 01\n");
  check_nv_common("850", "0001");
  EXPECT_EQ("0001", modem->nv("850"));
  check_efs_common("/nv/item_files/ims/IMS_enable", "00");
  EXPECT_EQ("00", modem->efs("/nv/item_files/ims/IMS_enable"));
  ASSERT_TRUE(modem->ok("at clear"));
  check_nv_common("850", "0001");  // already right: read only
  EXPECT_TRUE(writes().empty());
  ASSERT_TRUE(modem->ok("at clear"));
  // texts that would end the quoted field or the command are refused before any exchange
  check_nv_common("850\r\nAT+CFUN=0", "0001");
  check_nv_common("850", "00\"01");
  check_efs_common("/x\",\"00\"\r\nAT+RESET", "00");
  check_nv_common(nullptr, "0001");
  EXPECT_TRUE(modem->at_commands().empty());
}

// The check runs on a worker: one at a time, and a stop during its first
// pause ends it at once, with no AT command sent and no restart.
TEST_F(NvTest, CheckThreadStopsDuringItsPause) {
  start_modem();
  cellular::set_sleep_for_tests(nullptr);  // the real, stoppable pauses
  ASSERT_EQ(1, check_default_nv());
  EXPECT_TRUE(cellular::nv_check_running());
  EXPECT_EQ(1, check_default_nv());
  auto t0 = std::chrono::steady_clock::now();
  cellular::nv_reset_state();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  EXPECT_FALSE(cellular::nv_check_running());
  EXPECT_TRUE(modem->at_commands().empty());
  EXPECT_TRUE(no_restart()) << journal_text();
}
