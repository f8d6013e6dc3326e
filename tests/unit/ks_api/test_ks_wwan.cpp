// WWAN data-call API against the simulated modem.
#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "qmi/dsi_hooks.h"
#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

// Covers the WWAN data-call API: stored profiles, starting and stopping calls, addresses and the
// event callback. A status change reaches conn_handler, which asks the layer for the state at that
// moment and appends both to g_ev under its mutex; the tests wait for an event count and then look
// at the last entry. v and state_seen grow together, so one index describes one event. Wwan
// empties the record before the modem starts, because it is global and outlives a single test.
struct Events {
  std::mutex mu;
  // Profile id, status and context pointer, in the order of the handler's arguments.
  std::vector<std::tuple<int, int, void *>> v;
  // status at the moment the handler ran, as GetDataState reports it
  std::vector<int> state_seen;
};
Events g_ev;

// The state is read before the lock is taken, so g_ev.mu is not held across a call into the layer.
// That the handler can call the layer at all is part of what is tested.
void conn_handler(int profile, E_KS_WWAN_CALL_STATUS_T status, void *ctx) {
  E_KS_WWAN_CALL_STATUS_T now = E_KS_WWAN_CALL_STATUS_IDLE;
  KS_WWAN_GetDataState(profile, &now);
  std::lock_guard<std::mutex> g(g_ev.mu);
  g_ev.v.emplace_back(profile, status, ctx);
  g_ev.state_seen.push_back(now);
}

size_t event_count() {
  std::lock_guard<std::mutex> g(g_ev.mu);
  return g_ev.v.size();
}

// back() needs an entry, so call this only once event_count() has shown at least one.
std::tuple<int, int, void *> last_event() {
  std::lock_guard<std::mutex> g(g_ev.mu);
  return g_ev.v.back();
}

class Wwan : public kstest::KsTest {
 protected:
  void SetUp() override {
    {
      // The inner block frees the lock before the base class starts the modem.
      std::lock_guard<std::mutex> g(g_ev.mu);
      g_ev.v.clear();
      g_ev.state_seen.clear();
    }
    KsTest::SetUp();
  }
  E_KS_WWAN_CALL_STATUS_T state(int p) {
    // No test here expects DISCONNECTING, so an output the call left unwritten would fail the
    // comparison.
    E_KS_WWAN_CALL_STATUS_T s = E_KS_WWAN_CALL_STATUS_DISCONNECTING;
    EXPECT_EQ(KS_WWAN_GetDataState(p, &s), 0);
    return s;
  }
  // The start only requests the call; the connection follows later, so success also needs the
  // connected state to appear within the default wait of three seconds.
  bool connect(int p) {
    return KS_WWAN_StartDataCall(p) == 0 && wait_for([&] { return state(p) == E_KS_WWAN_CALL_STATUS_CONNECTED; });
  }
  // Only its address is used, to check that the context pointer comes back unchanged.
  int ctx_ = 0;
};

// Every operation that takes a profile id, called with an id.
std::vector<std::pair<const char *, std::function<int(int)>>> all_ops() {
  // Static because the callables capture nothing and run after this function has returned. They
  // all share these buffers, so the contents mean nothing to a test.
  static char buf[32], user[32], pwd[32];
  static KS_wwan_ip_addr_t addr;
  static E_KS_WWAN_CALL_STATUS_T st;
  return {
      {"GetAPN", [](int p) { return KS_WWAN_GetAPN(p, buf, 32, user, 32, pwd, 32); }},
      {"SetAPN", [](int p) { return KS_WWAN_SetAPN(p, "3gnet", nullptr, nullptr); }},
      {"SetIPVersion", [](int p) { return KS_WWAN_SetIPVersion(p, E_KS_IP_VERSION_4); }},
      {"SetAuthPref", [](int p) { return KS_WWAN_SetAuthPref(p, E_KS_AUTH_PREF_PAP_ONLY_ALLOWED); }},
      {"StartDataCall", [](int p) { return KS_WWAN_StartDataCall(p); }},
      {"StopDataCall", [](int p) { return KS_WWAN_StopDataCall(p); }},
      {"GetDataState", [](int p) { return KS_WWAN_GetDataState(p, &st); }},
      {"GetDeviceName", [](int p) { return KS_WWAN_GetDeviceName(p, buf, 32); }},
      {"GetIPAddr", [](int p) { return KS_WWAN_GetIPAddr(p, &addr); }},
      {"GetCurrentData_BearerTech", [](int p) { return KS_WWAN_GetCurrentData_BearerTech(p); }},
  };
}

TEST_F(Wwan, ProfileIdsZeroAndNineFailFirst) {
  // Not initialised either: the id check must come before that one.
  for (auto &op : all_ops()) {
    // The nearest ids outside the valid range of 1 to 8.
    for (int id : {0, 9}) {
      clear_logs();
      EXPECT_EQ(op.second(id), -1) << op.first << " " << id;
      EXPECT_TRUE(logged("profileId is invalid, must between 1-8.")) << op.first;
      // The layer is not initialised, so this line would appear if that check came first.
      EXPECT_FALSE(logged("need exec KS_WWAN_Initialize previous.")) << op.first;
    }
  }
}

TEST_F(Wwan, UseBeforeInitialisation) {
  for (auto &op : all_ops()) {
    // Reading the state needs no initialisation, as the end of the test shows.
    if (std::string(op.first) == "GetDataState") continue;
    clear_logs();
    EXPECT_EQ(op.second(1), -1) << op.first;
    EXPECT_TRUE(logged("need exec KS_WWAN_Initialize previous.")) << op.first;
  }
  // The state of an untouched profile reads before initialisation.
  EXPECT_EQ(state(3), E_KS_WWAN_CALL_STATUS_IDLE);
  EXPECT_EQ(modem_->request_count("wds", 0x2B), 0);  // nothing reached the modem
}

TEST_F(Wwan, InitialiseOnceOnly) {
  EXPECT_EQ(KS_WWAN_Initialize(), 0);
  EXPECT_EQ(KS_WWAN_Initialize(), -1);
  EXPECT_TRUE(logged("KS_WWAN_Initialize has been initialized!"));
  // The refused second call leaves the first initialisation intact.
  EXPECT_EQ(KS_WWAN_SetAPN(1, "3gnet", nullptr, nullptr), 0);  // still usable
}

TEST_F(Wwan, InitialiseWithoutModemFails) {
  modem_->stop();
  EXPECT_EQ(KS_WWAN_Initialize(), -1);
  EXPECT_TRUE(logged("dsi_init failed, result:-1."));
  // A failed initialisation does not mark the layer as ready, so later calls are refused as if it
  // had never been tried.
  EXPECT_EQ(KS_WWAN_SetAPN(1, "x", nullptr, nullptr), -1);
  EXPECT_TRUE(logged("need exec KS_WWAN_Initialize previous."));
}

class WwanStored : public Wwan {
 protected:
  // Profiles 1-8 stored, profile 2 under the wrong PDP context number.
  std::string scenario() const override {
    // In "2 = 5,IP,old" the key is the profile index and the first value its context number. Entry
    // 2 is the only one where the two differ.
    return Wwan::scenario() +
           "[profiles]\n1 = 1,IP,cmnet\n2 = 5,IP,old\n3 = 3,IP,c\n4 = 4,IP,d\n5 = 5,IP,e\n6 = 6,IP,f\n"
           "7 = 7,IP,g\n8 = 8,IP,h\n";
  }
};

TEST_F(WwanStored, ReconcilesAWrongContextNumberOnce) {
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  // Initialising does not touch the profiles. The first operation that needs them compares all
  // eight, whichever profile it was called for.
  EXPECT_EQ(KS_WWAN_SetAPN(1, "3gnet", nullptr, nullptr), 0);
  EXPECT_EQ(modem_->request_count("wds", 0x29), 1);  // profile 2 deleted
  EXPECT_EQ(modem_->request_count("wds", 0x27), 1);  // and created again
  auto profiles = modem_->profiles();
  ASSERT_EQ(profiles.size(), 8u);
  for (const auto &p : profiles) EXPECT_EQ(p.context, p.index);
  // The list counts from zero, so entry 1 is profile 2; its APN went with the deletion.
  EXPECT_EQ(profiles[1].apn, "");  // made anew
  EXPECT_EQ(profiles[2].apn, "c");  // the right ones are left alone
  // The count is taken after the first pass, so any later read of the profiles would raise it.
  int reads = modem_->request_count("wds", 0x2B);
  EXPECT_EQ(KS_WWAN_SetAPN(3, "other", nullptr, nullptr), 0);
  EXPECT_EQ(modem_->request_count("wds", 0x2B), reads);  // not read again
  EXPECT_EQ(modem_->request_count("wds", 0x29), 1);
}

TEST_F(Wwan, ReconciliationFailureRunsAgainNextTime) {
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ctl("qmi fail wds 0x27 3 1");  // the first creation fails
  // No profiles are stored here, so all eight must be created and the first failure fails the
  // whole operation.
  EXPECT_EQ(KS_WWAN_SetAPN(1, "3gnet", nullptr, nullptr), -1);
  EXPECT_TRUE(logged("create profile:1 failed."));
  EXPECT_TRUE(logged("dsi_srvc_hndl_init failed."));
  // The fault covered one request. Nothing was marked as done, so this call goes through the
  // profiles again and finishes.
  EXPECT_EQ(KS_WWAN_SetAPN(1, "3gnet", nullptr, nullptr), 0);
  EXPECT_EQ(modem_->profiles().size(), 8u);
}

TEST_F(Wwan, CreationWithExtendedErrorCountsAsFailed) {
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ctl("wds create_ext 7");
  // Starting a call also needs the profiles in order. The extended code alone makes the creation
  // fail, so the call is not started.
  EXPECT_EQ(KS_WWAN_StartDataCall(1), -1);
  EXPECT_TRUE(logged("qmi_wds_mod_pro_info extended_error_code: extended_error_code is 7"));
  EXPECT_TRUE(logged("create profile:1 failed."));
}

TEST_F(WwanStored, DeleteFailureEndsReconciliation) {
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ctl("qmi fail wds 0x29 3 1");
  // Profile 1 is correct, yet its operation fails because profile 2 could not be put right.
  EXPECT_EQ(KS_WWAN_SetAPN(1, "x", nullptr, nullptr), -1);
  EXPECT_TRUE(logged("delete profile:2 failed."));
}

TEST_F(Wwan, ApnRoundTripAndCuts) {
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ASSERT_EQ(KS_WWAN_SetAPN(1, "ctnet", "card@mycdma.cn", "vnet.mobi"), 0);
  char apn[20], user[20], pwd[20];
  ASSERT_EQ(KS_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pwd, sizeof pwd), 0);
  EXPECT_STREQ(apn, "ctnet");
  EXPECT_STREQ(user, "card@mycdma.cn");
  EXPECT_STREQ(pwd, "vnet.mobi");
  // Cut to the buffer, keeping room for the terminator.
  char a4[4], u4[4], p4[4];
  std::memset(a4, 'Z', 4);
  // Each four-byte buffer takes three characters and the terminator: "ctnet" becomes "ctn" and the
  // user name "car".
  ASSERT_EQ(KS_WWAN_GetAPN(1, a4, 4, u4, 4, p4, 4), 0);
  EXPECT_STREQ(a4, "ctn");
  EXPECT_STREQ(u4, "car");
  // A user name without a password writes APN and user name only.
  ASSERT_EQ(KS_WWAN_SetAPN(1, "3gnet", "user2", nullptr), 0);
  ASSERT_EQ(KS_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pwd, sizeof pwd), 0);
  EXPECT_STREQ(apn, "3gnet");
  EXPECT_STREQ(user, "user2");
  EXPECT_STREQ(pwd, "vnet.mobi");
  // No user name: the stored credentials stay.
  ASSERT_EQ(KS_WWAN_SetAPN(1, "cmnet", nullptr, "ignored"), 0);
  ASSERT_EQ(KS_WWAN_GetAPN(1, apn, sizeof apn, user, sizeof user, pwd, sizeof pwd), 0);
  EXPECT_STREQ(apn, "cmnet");
  EXPECT_STREQ(user, "user2");
  // The password passed without a user name was not written; this one still dates from the first
  // call.
  EXPECT_STREQ(pwd, "vnet.mobi");
}

TEST_F(Wwan, ParameterChecks) {
  char b[8];
  // Initialised first, so that a -1 below comes from the parameter and not from the missing
  // initialisation. Each message differs, so the log need not be cleared in between.
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  EXPECT_EQ(KS_WWAN_GetAPN(1, nullptr, 8, b, 8, b, 8), -1);
  EXPECT_TRUE(logged("parameter is invalid, apn is null."));
  EXPECT_EQ(KS_WWAN_GetAPN(1, b, 8, nullptr, 8, b, 8), -1);
  EXPECT_TRUE(logged("parameter is invalid, userName is null."));
  EXPECT_EQ(KS_WWAN_GetAPN(1, b, 8, b, 8, nullptr, 8), -1);
  EXPECT_TRUE(logged("parameter is invalid, password is null."));
  EXPECT_EQ(KS_WWAN_SetAPN(1, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(KS_WWAN_SetIPVersion(1, static_cast<E_KS_WWAN_IP_VERSION_T>(5)), -1);
  EXPECT_TRUE(logged("ip_version:5 is invalid."));
  EXPECT_EQ(KS_WWAN_SetAuthPref(1, static_cast<E_KS_WWAN_AUTH_PREF_T>(4)), -1);
  EXPECT_TRUE(logged("auth :4 is invalid."));
  EXPECT_EQ(KS_WWAN_GetDataState(1, nullptr), -1);
  EXPECT_TRUE(logged("status is null."));
  EXPECT_EQ(KS_WWAN_GetDeviceName(1, nullptr, 8), -1);
  EXPECT_TRUE(logged("buf is null."));
  EXPECT_EQ(KS_WWAN_GetIPAddr(1, nullptr), -1);
  EXPECT_TRUE(logged("info_ptr is null."));
  // An APN longer than the stored profile holds is refused, not cut.
  std::string long_apn(151, 'a');
  EXPECT_EQ(KS_WWAN_SetAPN(1, long_apn.c_str(), nullptr, nullptr), -1);
  // 150 characters is the longest APN accepted, one less than the length just refused.
  EXPECT_EQ(KS_WWAN_SetAPN(1, std::string(150, 'a').c_str(), nullptr, nullptr), 0);
}

TEST_F(Wwan, CallConnectsWithInterfaceAddressesAndBearer) {
  // The handler may be added before the layer is initialised and is kept.
  ASSERT_EQ(KS_WWAN_AddConnStateEventHandler(conn_handler, &ctx_), 0);
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ASSERT_EQ(KS_WWAN_SetAPN(1, "3gnet", nullptr, nullptr), 0);
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  // The scenario delays the connection by 20 ms, which leaves time to see the intermediate state.
  EXPECT_EQ(state(1), E_KS_WWAN_CALL_STATUS_CONNECTING);
  ASSERT_TRUE(wait_for([&] { return event_count() == 1; }));
  EXPECT_EQ(last_event(), std::make_tuple(1, static_cast<int>(E_KS_WWAN_CALL_STATUS_CONNECTED), static_cast<void *>(&ctx_)));
  EXPECT_NE(sb_.console().find("<<< callback received event [DSI_EVT_NET_IS_CONN]\r\n"), std::string::npos);

  char name[32];
  ASSERT_EQ(KS_WWAN_GetDeviceName(1, name, sizeof name), 0);
  EXPECT_STREQ(name, "rmnet_data0");
  KS_wwan_ip_addr_t a;
  ASSERT_EQ(KS_WWAN_GetIPAddr(1, &a), 0);
  EXPECT_EQ(a.v4_valid, 1);
  EXPECT_EQ(a.v6_valid, 0);
  EXPECT_EQ(a.v4.iface_addr_s.ss_family, AF_INET);
  // The address bytes are expected at offset 8 of the storage, while sockaddr_in keeps them at
  // offset 4, so reading this through that type would give the wrong bytes.
  const auto *raw = reinterpret_cast<const unsigned char *>(&a.v4.iface_addr_s);
  EXPECT_EQ(std::vector<int>(raw + 8, raw + 12), (std::vector<int>{10, 64, 0, 2}));
  const auto *dns = reinterpret_cast<const unsigned char *>(&a.v4.dnsp_addr_s);
  EXPECT_EQ(std::vector<int>(dns + 8, dns + 12), (std::vector<int>{127, 0, 0, 1}));
  EXPECT_EQ(KS_WWAN_GetCurrentData_BearerTech(1), E_KS_DATA_BEARER_TECH_LTE);

  // A second start on a connected profile is refused and leaves the running call alone.
  EXPECT_EQ(KS_WWAN_StartDataCall(1), -1);
  EXPECT_TRUE(logged("profileId:1 has been connected."));

  ASSERT_EQ(KS_WWAN_StopDataCall(1), 0);
  ASSERT_TRUE(wait_for([&] { return event_count() == 2; }));
  EXPECT_EQ(std::get<1>(last_event()), E_KS_WWAN_CALL_STATUS_IDLE);
  EXPECT_EQ(state(1), E_KS_WWAN_CALL_STATUS_IDLE);
  // Not connected any more: no interface, no addresses, both flags cleared.
  a.v4_valid = a.v6_valid = 1;
  EXPECT_EQ(KS_WWAN_GetIPAddr(1, &a), -1);
  EXPECT_EQ(a.v4_valid, 0);
  EXPECT_EQ(a.v6_valid, 0);
  EXPECT_EQ(KS_WWAN_GetDeviceName(1, name, sizeof name), -1);
  EXPECT_TRUE(logged("get deviceNamefailed, APN:1 not connected."));
}

TEST_F(Wwan, DualStackCallReportsBothFamilies) {
  ctl("call ipv6 fd00:64::2");
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  // The family is stored in the profile, so it is set before the call starts.
  ASSERT_EQ(KS_WWAN_SetIPVersion(2, E_KS_IP_VERSION_4_6), 0);
  EXPECT_EQ(modem_->profiles()[1].pdp_type, 3);  // stored as IPv4v6
  ASSERT_TRUE(connect(2));
  KS_wwan_ip_addr_t a;
  ASSERT_EQ(KS_WWAN_GetIPAddr(2, &a), 0);
  EXPECT_EQ(a.v4_valid, 1);
  EXPECT_EQ(a.v6_valid, 1);
  EXPECT_EQ(a.v6.iface_addr_s.ss_family, AF_INET6);
  unsigned char want[16];
  inet_pton(AF_INET6, "fd00:64::2", want);
  // All 16 bytes are compared, from offset 8, where sockaddr_in6 also keeps its address.
  EXPECT_EQ(std::memcmp(reinterpret_cast<const unsigned char *>(&a.v6.iface_addr_s) + 8, want, 16), 0);
}

TEST_F(Wwan, ImmediateConnectEventIsNotOverwrittenByConnecting) {
  // With no connect delay the event may arrive before the start returns.
  ctl("call delay 0");
  ASSERT_EQ(KS_WWAN_AddConnStateEventHandler(conn_handler, nullptr), 0);
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  // Which side wins depends on thread timing, so one round would prove little.
  for (int round = 0; round < 20; ++round) {
    // A round adds exactly two events, connected and idle, so the waits count from here and not
    // from zero.
    size_t before = event_count();
    ASSERT_EQ(KS_WWAN_StartDataCall(4), 0);
    ASSERT_TRUE(wait_for([&] { return event_count() == before + 1; }));
    EXPECT_EQ(state(4), E_KS_WWAN_CALL_STATUS_CONNECTED) << round;
    ASSERT_EQ(KS_WWAN_StopDataCall(4), 0);
    ASSERT_TRUE(wait_for([&] { return event_count() == before + 2; }));
    EXPECT_EQ(state(4), E_KS_WWAN_CALL_STATUS_IDLE) << round;
  }
  std::lock_guard<std::mutex> g(g_ev.mu);
  // The state read inside the handler equals the status it was given, so the layer must update its
  // state before it calls the handler.
  for (size_t i = 0; i < g_ev.v.size(); ++i) EXPECT_EQ(g_ev.state_seen[i], std::get<1>(g_ev.v[i]));
}

// A data-call library may hold its request until the call's event has been
// handled: the profile lock must be free while the request is in progress.
TEST_F(Wwan, EventsAreHandledWhileTheRequestIsInProgress) {
  ctl("call delay 0");
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  E_KS_WWAN_CALL_STATUS_T want = E_KS_WWAN_CALL_STATUS_CONNECTED;
  std::atomic<int> handled{0};
  dsisim::set_request_hook([&] {
    if (wait_for([&] { return state(4) == want; }, 3000)) ++handled;
  });
  struct Unhook {
    ~Unhook() { dsisim::set_request_hook(nullptr); }
  } unhook;
  ASSERT_EQ(KS_WWAN_StartDataCall(4), 0);
  EXPECT_EQ(handled.load(), 1) << "the connect event waited behind the start";
  EXPECT_EQ(state(4), E_KS_WWAN_CALL_STATUS_CONNECTED);
  want = E_KS_WWAN_CALL_STATUS_IDLE;
  ASSERT_EQ(KS_WWAN_StopDataCall(4), 0);
  EXPECT_EQ(handled.load(), 2) << "the no-network event waited behind the stop";
  EXPECT_EQ(state(4), E_KS_WWAN_CALL_STATUS_IDLE);
}

TEST_F(Wwan, RefusedAndFailingCalls) {
  ASSERT_EQ(KS_WWAN_AddConnStateEventHandler(conn_handler, nullptr), 0);
  ASSERT_EQ(KS_WWAN_Initialize(), 0);
  ctl("call refuse on");
  EXPECT_EQ(KS_WWAN_StartDataCall(1), -1);
  EXPECT_TRUE(logged("dsi_start_data_call failed.result:-1"));
  // A refused start falls back to idle and does not stay at connecting.
  EXPECT_EQ(state(1), E_KS_WWAN_CALL_STATUS_IDLE);
  ctl("call refuse off");
  ctl("call behaviour fail");  // accepted, then no network
  ASSERT_EQ(KS_WWAN_StartDataCall(1), 0);
  // The count of one also shows that the refused start above produced no event; only the accepted
  // call that failed did.
  ASSERT_TRUE(wait_for([&] { return event_count() == 1; }));
  EXPECT_EQ(std::get<1>(last_event()), E_KS_WWAN_CALL_STATUS_IDLE);
  // Stopping a call that is not up is refused by the data-call library.
  EXPECT_EQ(KS_WWAN_StopDataCall(1), -1);
  EXPECT_TRUE(logged("dsi_stop_data_call failed."));
  // Without a call the bearer is reported as unknown.
  EXPECT_EQ(KS_WWAN_GetCurrentData_BearerTech(1), E_KS_DATA_BEARER_TECH_UNKNOWN);
}

TEST_F(Wwan, EventCallbackTraceAndUnknownHandle) {
  ASSERT_EQ(KS_WWAN_AddConnStateEventHandler(conn_handler, nullptr), 0);
  int dummy;
  // The callback is called directly, as the data-call library would. Without a matching call entry
  // the event is still traced to the console, but no handler runs.
  ks_dsi_net_ev_cb(&dummy, nullptr, DSI_EVT_NET_NO_NET, nullptr);
  EXPECT_NE(sb_.console().find("<<< callback received event [DSI_EVT_NET_NO_NET]\r\n"), std::string::npos);
  EXPECT_TRUE(logged("profileIdx not match."));
  EXPECT_EQ(event_count(), 0u);

  // The rows build on each other. The second passes flow 0 yet prints 0x1f, because the id is the
  // one saved in the entry on activation. Status 4 prints the bare event name and 9 prints
  // nothing.
  struct Case {
    int status;
    unsigned long flow;
    const char *printed;  // nullptr: nothing printed
  } cases[] = {{DSI_QOS_ACTIVATED_EV, 0x1f, "[DSI_EVT_QOS_STATUS_IND] ACTIVATED - QOS Flow ID [0x1f]\r\n"},
               {DSI_QOS_SUSPENDED_EV, 0, "[DSI_EVT_QOS_STATUS_IND] SUSPENDED - QOS Flow ID [0x1f]\r\n"},
               {DSI_QOS_GONE_EV, 0, "[DSI_EVT_QOS_STATUS_IND] RELEASED\r\n"},
               {4, 0, "[DSI_EVT_QOS_STATUS_IND]\r\n"},
               {9, 0, nullptr}};
  // The first call entry is used directly, so no call has to be set up.
  ks::ks_dsi_call_info_t &e = ks::state().dsi_net_hndl[0];
  for (const Case &c : cases) {
    // Output left from the previous row would satisfy the search or spoil the check for an empty
    // console.
    sb_.clear_console();
    clear_logs();
    dsi_evt_payload_t p{};
    p.qos_info.status = c.status;
    p.qos_info.flow_id = c.flow;
    ks_dsi_net_ev_cb(&dummy, &e, DSI_EVT_QOS_STATUS_IND, &p);
    if (c.printed)
      EXPECT_NE(sb_.console().find(c.printed), std::string::npos) << c.status << ": " << sb_.console();
    else
      EXPECT_EQ(sb_.console(), "") << c.status;
    // The unsupported line has to appear exactly when nothing was printed, so it must be absent
    // for the other rows.
    EXPECT_EQ(logged("Received unsupported event [6]"), c.printed == nullptr);
  }
  EXPECT_EQ(e.qos_info.flow_id, 0u);  // released
  sb_.clear_console();
  // 9, 12 and 14-19 end silently even when they have a name (17, the handoff).
  for (int ev : {0, 9, 12, 14, 17, 19, 20}) ks_dsi_net_ev_cb(&dummy, &e, static_cast<dsi_net_evt_t>(ev), nullptr);
  EXPECT_EQ(sb_.console(), "");
  ks_dsi_net_ev_cb(&dummy, &e, DSI_NET_TMGI_LIST_CHANGED, nullptr);
  EXPECT_NE(sb_.console().find("[DSI_NET_TMGI_LIST_CHANGED]"), std::string::npos);
  // Neither the QoS events nor the others sent here reach the connection handler.
  EXPECT_EQ(event_count(), 0u);
}

}  // namespace
