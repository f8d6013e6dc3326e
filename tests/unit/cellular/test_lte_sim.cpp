// LTE bring-up, routing and DNS, registration and the getters, end to end with
// the simulated modem (its QMI/DSI services and its AT pseudo-terminal).
#include <algorithm>
#include <cstdio>
#include <functional>
#include <thread>

#include "cell_fixture.h"
#include "modem/modem_sim.h"

namespace {

// Short delays keep registration and dialling well inside the 3 s that wait_for allows. The text
// ends inside [data], so whatever a test appends has to open its own section first. The two DNS
// addresses are the ones the resolv.conf checks expect.
constexpr const char *kFastModem = R"([network]
reg_delay_ms = 20
[data]
connect_delay_ms = 20
dns4_primary = 10.64.0.53
dns4_secondary = 10.64.0.54
)";

class LteSimTest : public CellTest {
 protected:
  void TearDown() override {
    if (modem) modem->stop();
    modem.reset();
    CellTest::TearDown();
  }
  void start_modem(const std::string &extra = "", bool registered = true) {
    modemsim::Options o;
    o.root = sb.root();
    o.scenario_text = std::string(kFastModem) + extra;
    modem = std::make_unique<modemsim::ModemSim>(o);
    std::string err;
    ASSERT_TRUE(modem->start(&err)) << err;
    // registered before the unit looks, so no late report races the test
    if (registered) {
      ASSERT_TRUE(wait_for([&] { return modem->control("status").find("effective_reg=1") != std::string::npos; }));
    }
  }
  // Back to a fresh modem and unit within the same test.
  void restart_all() {
    release_lte();
    modem->stop();
    modem.reset();
    std::remove(sb.path("/modem/store.ini").c_str());
    qmisim::reset_for_tests();
    ks::reset_for_tests();
    plat::set_time_scale(5.0);
    cellular::reset_for_tests();
    sb.write("/etc/resolv.conf", "");
    sb.write("/run/platform.journal", "");
    sb.clear_console();
  }
  static bool wait_for(const std::function<bool()> &cond, int ms = 3000) {
    for (int i = 0; i < ms / 5; i++) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return cond();
  }
  // The handler prints its status line last: n connect events fully handled.
  bool wait_connected(int n = 1) {
    return wait_for([&] {
      std::string con = sb.console();
      int seen = 0;
      for (size_t p = con.find(kConnected); p != std::string::npos; p = con.find(kConnected, p + 1)) seen++;
      return seen >= n;
    });
  }
  // (the log copy of the line carries a prefix, the console line stands alone)
  static constexpr const char *kConnected = "\n######### APN1 status:2 !  ######\n";
  std::string apn_of_profile1() const {
    for (const auto &p : modem->profiles())
      if (p.index == 1) return p.apn;
    return "<none>";
  }
  modemsim::StoredProfile profile1() const {
    for (const auto &p : modem->profiles())
      if (p.index == 1) return p;
    return {};
  }
  // Journal lines of the tools run, in order.
  std::vector<std::string> tools() const {
    std::vector<std::string> t;
    for (const auto &l : sb.journal())
      if (l.find("\"act\":\"tool\"") != std::string::npos) t.push_back(l);
    return t;
  }
  static std::string route_add(const std::string &via, const std::string &dev) {
    return "\"argv\":[\"ip\",\"route\",\"add\",\"default\",\"via\",\"" + via + "\",\"dev\",\"" + dev + "\"]";
  }
  static constexpr const char *kRouteDel = "\"argv\":[\"ip\",\"route\",\"del\",\"default\"]";

  std::unique_ptr<modemsim::ModemSim> modem;
};

}  // namespace

TEST_F(LteSimTest, UnicomSimDialsItsApnAndSetsRouteAndDns) {
  // Profile 1 starts with old.apn, so finding 3gnet later proves that the unit replaced it for
  // this IMSI.
  start_modem("[sim]\nimsi = 460012345678901\n[profiles]\n1 = 1,IP,old.apn\n");
  settings({"WorkingMode=1"});
  init_lte_common();
  ASSERT_EQ(1, init_lte());
  // init_lte returns before the connect event is handled. The status line is printed last, so once
  // it is seen the route and resolv.conf are finished and can be checked without more waiting.
  ASSERT_TRUE(wait_connected()) << sb.console();
  EXPECT_EQ("3gnet", apn_of_profile1());
  auto t = tools();
  ASSERT_EQ(1u, t.size()) << journal_text();
  EXPECT_NE(std::string::npos, t[0].find(route_add("10.64.0.2", "rmnet_data0"))) << t[0];
  EXPECT_EQ("nameserver 10.64.0.53\nnameserver 10.64.0.54\n", sb.read("/etc/resolv.conf"));
  std::string con = sb.console();
  EXPECT_NE(std::string::npos, con.find("Interface IPV4 address =10.64.0.2\n"));
  EXPECT_NE(std::string::npos, con.find("Primary DNS address  =10.64.0.53\n"));
  EXPECT_NE(std::string::npos, con.find("Secondary DNS address=10.64.0.54\n\n"));
  EXPECT_NE(std::string::npos, con.find("######### APN1 status:2 !  ######\n"));
}

TEST_F(LteSimTest, UnknownOperatorOrNotActivatedKeepsTheStoredApn) {
  // Each case breaks one condition: the first has an IMSI with no known APN on an activated unit,
  // the second a known IMSI with WorkingMode=0.
  struct Case {
    const char *imsi;
    const char *working;
  } cases[] = {{"310260123456789", "WorkingMode=1"}, {"460012345678901", "WorkingMode=0"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.imsi);
    start_modem(std::string("[sim]\nimsi = ") + c.imsi + "\n[profiles]\n1 = 1,IP,stored.apn\n");
    settings({c.working});
    init_lte_common();
    ASSERT_EQ(1, init_lte());
    EXPECT_TRUE(wait_connected());
    EXPECT_EQ("stored.apn", apn_of_profile1());
    // Not even an attempt to set the APN may show, since writing the same value back would leave
    // the profile looking untouched.
    EXPECT_EQ(std::string::npos, sb.console().find("KS_WWAN_SetAPN"));
    restart_all();
  }
}

TEST_F(LteSimTest, OperatorAccountFromSettingsNeverPrinted) {
  // first the built-in account, then the one of the settings
  start_modem("[sim]\nimsi = 460031234567890\n");
  settings({"WorkingMode=1"});
  init_lte_common();
  ASSERT_EQ(1, init_lte());
  // No wait is needed here: the account is in the profile by the time init_lte returns.
  auto p = profile1();
  EXPECT_EQ("ctnet", p.apn);
  EXPECT_EQ("ctnet@mycdma.cn", p.user);
  EXPECT_EQ("pw7x.q2rk", p.password);

  settings({"WorkingMode=1", "ApnUserName=fleet@example.org", "ApnPassword=s3cret.Pw"});
  // The new account reaches the modem with the next init_lte, so the call is released and set up
  // again.
  release_lte();
  ASSERT_EQ(1, init_lte());
  p = profile1();
  EXPECT_EQ("fleet@example.org", p.user);
  EXPECT_EQ("s3cret.Pw", p.password);
  // The console was not cleared between the two rounds, so these checks cover both accounts.
  std::string con = sb.console();
  EXPECT_EQ(std::string::npos, con.find("s3cret.Pw"));
  EXPECT_EQ(std::string::npos, con.find("pw7x.q2rk"));
  EXPECT_EQ(std::string::npos, con.find("fleet@example.org"));
}

TEST_F(LteSimTest, NoImsiNoCall) {
  // Without a card the modem never registers, hence no wait for it.
  start_modem("[sim]\nstate = absent\n", false);
  settings({"WorkingMode=1"});
  init_lte_common();
  EXPECT_EQ(0, init_lte());
  EXPECT_NE(std::string::npos, sb.console().find("--get_imsi:0/ failed\n"));
  // Three reads have two gaps, so two pauses of 1000 ms. They are recorded and not slept, and
  // counting by value ignores pauses of other lengths.
  EXPECT_EQ(2, std::count(pauses.begin(), pauses.end(), 1000));  // three reads, 1 s apart
  EXPECT_EQ(0, get_lte_data_status());
}

TEST_F(LteSimTest, RegistrationReportsFromTheModem) {
  start_modem();
  settings({"WorkingMode=1"});
  init_lte_common();
  ASSERT_EQ(1, init_lte());
  ASSERT_TRUE(wait_connected());
  // roaming (5) counts as registered
  ASSERT_TRUE(modem->ok("reg roaming"));
  // Reports arrive on another thread, so the counter is polled. It goes to 1 on a registered
  // report, to 0 on searching and to 3 once the call is up.
  EXPECT_TRUE(wait_for([] { return cellular::lte_counters().reg_cs_ok == 1; }));
  EXPECT_NE(std::string::npos, sb.console().find("state: 5,\treg_cs_ok:1 \n"));
  // searching (2) releases the call
  ASSERT_TRUE(modem->ok("reg searching"));
  EXPECT_TRUE(wait_for([] { return cellular::lte_counters().reg_cs_ok == 0 && get_lte_data_status() == 0; }));
  // The leading space keeps a longer key that ends in "connected" from matching.
  EXPECT_TRUE(wait_for([&] { return modem->control("status").find(" connected=0") != std::string::npos; }));
  // registered again: the next supervision step dials
  ASSERT_TRUE(modem->ok("reg registered"));
  EXPECT_TRUE(wait_for([] { return cellular::lte_counters().reg_cs_ok == 1; }));
  check_lte_network();
  // One supervision step is enough here, as the unit has been told it is registered again.
  EXPECT_EQ(1, cellular::lte_counters().redials);
  // The first connect line is still on the console, so the redial is the second.
  EXPECT_TRUE(wait_connected(2));
  EXPECT_EQ(3, cellular::lte_counters().reg_cs_ok);
}

TEST_F(LteSimTest, DroppedCallIsRedialledAndTheOldRouteDeletedFirst) {
  start_modem();
  settings({"WorkingMode=1"});
  init_lte_common();
  ASSERT_EQ(1, init_lte());
  ASSERT_TRUE(wait_connected());
  modem->drop_call();
  // The drop is reported asynchronously; supervising before it arrives would still see a live
  // call.
  ASSERT_TRUE(wait_for([] { return get_lte_data_status() == 0; }));
  EXPECT_EQ(0x02, cellular::sysboot_code() & 0x02);  // the idle event marks the boot code
  // the supervision re-dials when the down-count reaches 3
  for (int i = 0; i < 4 && cellular::lte_counters().redials == 0; i++) check_lte_network();
  // The loop stops at the first redial and gives up after four steps.
  EXPECT_EQ(1, cellular::lte_counters().redials);
  ASSERT_TRUE(wait_connected(2));
  EXPECT_EQ(1, get_lte_data_status());
  EXPECT_EQ(3, cellular::lte_counters().reg_cs_ok);
  auto t = tools();
  // The first connect runs one tool, the route add. The second runs two, deleting the old default
  // route and then adding the new one, which makes three.
  ASSERT_EQ(3u, t.size()) << journal_text() << sb.console();
  EXPECT_NE(std::string::npos, t[0].find(route_add("10.64.0.2", "rmnet_data0")));
  EXPECT_NE(std::string::npos, t[1].find(kRouteDel));
  EXPECT_NE(std::string::npos, t[2].find(route_add("10.64.0.2", "rmnet_data0")));
  // With the call up again, a further step must leave the down-count at zero.
  check_lte_network();
  EXPECT_EQ(0u, cellular::lte_counters().invalid_count);
}

TEST_F(LteSimTest, BothAddressSetsInOneResolvConf) {
  // Adds to the [data] section of kFastModem; the IPv4 name servers still come from there.
  start_modem("[data]\nipv6 = fd00::2\ndns6_primary = fd00::53\ndns6_secondary = fd00::54\n");
  settings({"WorkingMode=1"});
  init_lte_common();
  ASSERT_EQ(0, KS_WWAN_Initialize());
  // The IP version is set after the library is initialised and before init_lte dials, so that the
  // call asks for both families.
  ASSERT_EQ(0, KS_WWAN_SetIPVersion(1, E_KS_IP_VERSION_4_6));
  ASSERT_EQ(1, init_lte());
  ASSERT_TRUE(wait_connected());
  EXPECT_EQ("nameserver 10.64.0.53\nnameserver 10.64.0.54\nnameserver fd00::53\nnameserver fd00::54\n",
            sb.read("/etc/resolv.conf"));
  auto t = tools();
  // One default route for each family, IPv4 first.
  ASSERT_EQ(2u, t.size()) << journal_text();
  EXPECT_NE(std::string::npos, t[1].find(route_add("fd00::2", "rmnet_data0")));
  EXPECT_NE(std::string::npos, sb.console().find("Interface IPV6 address =fd00::2\n"));
  // one write of the file, not one per line
  EXPECT_EQ(1, count_in_journal("\"path\":\"/etc/resolv.conf\""));
}

TEST_F(LteSimTest, InterfaceNameThatIsNotOneIsRefused) {
  // The first name holds a ';'. The second has 16 characters, one more than the 15 a Linux
  // interface name can have.
  for (const char *name : {"rmnet;reboot", "rmnet_data012345", "-rf"}) {
    SCOPED_TRACE(name);
    start_modem(std::string("[data]\niface = ") + name + "\n");
    settings({"WorkingMode=1"});
    init_lte_common();
    ASSERT_EQ(1, init_lte());
    ASSERT_TRUE(wait_connected());
    bool bad_name = std::string(name) != "-rf";
    if (bad_name) {
      // A refused name costs just the route: the call still connects, and the name servers below
      // are still written.
      EXPECT_TRUE(tools().empty()) << journal_text();
    } else {
      // letters and '-' only: a valid name, passed as one argument
      ASSERT_EQ(1u, tools().size());
      EXPECT_NE(std::string::npos, tools()[0].find(route_add("10.64.0.2", "-rf")));
    }
    EXPECT_EQ("nameserver 10.64.0.53\nnameserver 10.64.0.54\n", sb.read("/etc/resolv.conf"));
    restart_all();
  }
}

TEST_F(LteSimTest, Getters) {
  start_modem();
  char buf[64];
  // The identity getters return the number of characters, 15 here and 20 for the ICCID, and 0 on
  // failure.
  EXPECT_EQ(15, get_imei(buf));
  EXPECT_STREQ("866123045678901", buf);
  EXPECT_EQ(15, get_imsi(buf));
  EXPECT_STREQ("460012345678901", buf);
  EXPECT_EQ(20, get_iccid(buf));
  EXPECT_STREQ("89860121801097564807", buf);
  EXPECT_EQ(15, get_sn(buf));
  EXPECT_STREQ("SKX0E2412000123", buf);
  EXPECT_EQ(0, get_imei(nullptr));

  EXPECT_EQ(23, load_csq());
  uint8 csq = 0;
  // Returns the pointer it was given, with the value stored through it.
  EXPECT_EQ(&csq, get_lte_csq(&csq));
  EXPECT_EQ(23, csq);
  int rssi = -1, ber = -1;
  // Success is 0 here, while get_lte_cellinfo and get_lte_mccmnc below return 1.
  EXPECT_EQ(0, get_csq(&rssi, &ber));
  EXPECT_EQ(23, rssi);

  int mcc = -1, mnc = -1, cell = -1, lac = -1, rsrp = 0;
  EXPECT_EQ(1, get_lte_cellinfo(&mcc, &mnc, &cell, &lac, &rsrp));
  EXPECT_EQ(460, mcc);
  EXPECT_EQ(1, mnc);
  EXPECT_EQ(0x0B4C2D1, cell);
  EXPECT_EQ(0x2A1F, lac);
  EXPECT_EQ(-95, rsrp);
  // Cleared so that values left by the call above can't satisfy the checks.
  mcc = mnc = -1;
  EXPECT_EQ(1, get_lte_mccmnc(&mcc, &mnc));
  EXPECT_EQ(460, mcc);
  EXPECT_EQ(1, mnc);

  EXPECT_EQ(1, check_modem());
  struct Rat {
    const char *psrat;
    int want;
  } rats[] = {{"FDD LTE", 3}, {"TDSCDMA", 3}, {"HSPA+", 2}, {"WCDMA", 2}, {"EDGE", 1}, {"CDMA&EVDO", 1}, {"NR5G", 0}};
  // Switches the modem's reported technology and asks again each time. NR5G falls in none of the
  // three classes and gives 0, the same as no service.
  for (const auto &r : rats) {
    ASSERT_TRUE(modem->ok(std::string("psrat ") + r.psrat));
    EXPECT_EQ(r.want, get_standard()) << r.psrat;
  }
  ASSERT_TRUE(modem->ok("reg searching"));
  EXPECT_EQ(0, get_standard());  // "+PSRAT:NONE"

  EXPECT_EQ(0, network_set_airplane_on());
  // Asks the modem as well, since the return value alone would not show that the radio changed.
  EXPECT_NE(std::string::npos, modem->control("status").find("radio=off"));
  EXPECT_EQ(0, network_set_airplane_off());
  EXPECT_NE(std::string::npos, modem->control("status").find("radio=on"));
  EXPECT_EQ(1, lte_restart());

  // module variant and information from the serial number kept at start-up
  load_sn_info();
  char info[35];
  // The 0x55 filling shows which bytes get_modem_info writes: 0 to 14 take the serial number, 15
  // keeps the filling, and 32 to 34 become zero.
  memset(info, 0x55, sizeof info);
  EXPECT_EQ(0, get_modem_info(info));
  EXPECT_EQ(0, memcmp(info, "SKX0E2412000123", 15));
  EXPECT_EQ(0x55, uint8(info[15]));  // no terminator is copied
  EXPECT_EQ(0, info[32] | info[33] | info[34]);
  EXPECT_EQ(1, get_skx090_version());
  EXPECT_EQ(1, post_lte_version_info());

  // the ICCID packed two digits a byte into the hex dump
  EXPECT_EQ(1, get_lte_iccid());
  EXPECT_NE(std::string::npos, sb.console().find("--->>> ccid_buf <<<---"));
  // Twenty digits make ten bytes, "89" becoming 0x89 and so on; the dump leaves a wider gap after
  // the eighth.
  EXPECT_NE(std::string::npos, sb.console().find("89 86 01 21 80 10 97 56    48 07")) << sb.console();

  // Comes last because the getters above need the card.
  modem->remove_sim();
  EXPECT_EQ(0, check_modem());
  EXPECT_NE(std::string::npos, sb.console().find("check_modem check cpin failed.\n"));
  EXPECT_EQ(0, get_iccid(buf));
}

TEST_F(LteSimTest, RadioSwitchesWithoutModem) {
  // No modem was started. The switches report failure as -1, while the checks and lte_restart
  // report it as 0.
  EXPECT_EQ(-1, network_set_airplane_on());
  EXPECT_EQ(-1, network_set_airplane_off());
  EXPECT_NE(std::string::npos, sb.console().find("network_set_airplane_on exec at failed.\n"));
  EXPECT_EQ(0, lte_restart());
  EXPECT_EQ(0, check_modem());
  EXPECT_EQ(0, get_standard());
  EXPECT_EQ(-1, lte_connect_ctl(1));
  EXPECT_EQ(-1, lte_connect_ctl(0));
}

TEST_F(LteSimTest, SimCheckRebootsOnlyWhenTheCardStaysAway) {
  start_modem();
  // With the card present the first ICCID read succeeds, so neither the radio switch nor the
  // reboot is reached.
  check_sim_handle(nullptr);
  EXPECT_NE(std::string::npos, sb.console().find("check_sim_handle get_iccid.1 success .\n"));
  EXPECT_EQ(0, count_in_journal("\"act\":\"reboot\""));

  modem->remove_sim();
  // With the card gone the unit first tries airplane mode, then reboots. The reboot is only a
  // journal record here, so the call returns and the test goes on.
  check_sim_handle(nullptr);
  std::string con = sb.console();
  EXPECT_NE(std::string::npos, con.find("check_sim_handle start airplane on.\n"));
  EXPECT_NE(std::string::npos, con.find("check_sim_handle get iccid failed. reboot now.\n"));
  EXPECT_EQ(1, count_in_journal("\"act\":\"reboot\"")) << journal_text();
}

TEST_F(LteSimTest, OnlineStatusAndRadioControl) {
  // The text starts non-empty to show that check_iot_online appends to it.
  char text[64] = "x;";
  EXPECT_EQ(0, get_iot_online_status());  // no call, no session
  EXPECT_NE(std::string::npos, sb.console().find("WanIP_Failed \r"));
  EXPECT_NE(std::string::npos, sb.console().find("MQTT_Connected_Failed \r"));
  check_iot_online(text);
  EXPECT_STREQ("x;WanIP_Failed;MQTT_Failed", text);

  start_modem();
  settings({"WorkingMode=1"});
  init_lte_common();
  ASSERT_EQ(1, init_lte());
  ASSERT_TRUE(wait_connected());
  // Cleared after the connect wait, which counts console lines, and before the next check, which
  // the earlier WanIP_Failed would spoil.
  sb.clear_console();
  // A working call alone is not enough: without the MQTT session the status stays 0.
  EXPECT_EQ(0, get_iot_online_status());  // the session is not up
  EXPECT_EQ(std::string::npos, sb.console().find("WanIP_Failed"));
  // The function appends, so the old text has to be emptied first.
  text[0] = '\0';
  check_iot_online(text);
  EXPECT_STREQ("WanIP_OK;MQTT_Failed", text);

  // power management's switch: off releases the call and turns the radio off
  EXPECT_EQ(0, lte_connect_ctl(0));
  // The call already counts as down when the switch returns, so nothing is polled.
  EXPECT_EQ(0, get_lte_data_status());
  EXPECT_NE(std::string::npos, modem->control("status").find("radio=off"));
  EXPECT_EQ(0, lte_connect_ctl(1));
  EXPECT_NE(std::string::npos, modem->control("status").find("radio=on"));
}
