// Device API and the QMI client life cycle against the simulated modem.
#include <cstring>

#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

// Runs the device getters and the QMI clients beneath them against the simulated modem. A test
// sets a modem condition with ctl, calls the C API, then judges it by return code, buffer
// contents, captured log lines and the request counts kept by the modem. Cached answers and
// clients live in the layer, so they carry over between the steps of one test and are dropped by
// the fixture's reset before the next. Service changes are logged from other threads, so those
// tests poll with wait_for instead of checking once.
class Dev : public kstest::KsTest {};

TEST_F(Dev, IdentityFromDmsIsCachedOnceComplete) {
  char b[40];
  ASSERT_EQ(KS_DEV_GetImei(b, sizeof b), 0);
  EXPECT_STREQ(b, "866123045678901");
  ASSERT_EQ(KS_DEV_GetMeid(b, sizeof b), 0);
  EXPECT_STREQ(b, "A1000049B3C2D1");
  ASSERT_EQ(KS_DEV_GetEsn(b, sizeof b), 0);
  EXPECT_STREQ(b, "80D5A1C2");
  EXPECT_EQ(modem_->request_count("dms", 0x25), 1);  // the cache answered the others
  ASSERT_EQ(KS_DEV_GetFirmwareVersion(b, sizeof b), 0);
  EXPECT_STREQ(b, "SKX090CN_V01.02.03");
  ASSERT_EQ(KS_DEV_GetFirmwareVersion(b, sizeof b), 0);
  EXPECT_EQ(modem_->request_count("dms", 0x51), 1);
  char five[5];
  // The fill would expose a missing terminator. Five bytes hold four characters and the zero, so
  // 866123045678901 comes back as 8661, and the cut still counts as success.
  std::memset(five, 'Z', sizeof five);
  ASSERT_EQ(KS_DEV_GetImei(five, sizeof five), 0);
  EXPECT_STREQ(five, "8661");
}

// SetUp calls scenario() through the virtual, so this added text is in place before the modem
// starts.
class DevNoMeid : public Dev {
  std::string scenario() const override { return Dev::scenario() + "[modem]\nmeid =\n"; }
};

TEST_F(DevNoMeid, IncompleteIdentityIsAskedAgain) {
  char b[40];
  ASSERT_EQ(KS_DEV_GetImei(b, sizeof b), 0);
  EXPECT_STREQ(b, "866123045678901");
  ASSERT_EQ(KS_DEV_GetMeid(b, sizeof b), 0);
  EXPECT_STREQ(b, "");
  // Two getters cost two requests here, where a complete identity needed one for three getters: an
  // answer with an empty MEID is not kept. The empty MEID itself is still returned as success.
  EXPECT_EQ(modem_->request_count("dms", 0x25), 2);
}

TEST_F(Dev, NullBuffers) {
  struct Case {
    int (*fn)(char *, int);
    const char *message;
  } cases[] = {{KS_DEV_GetImei, "parameter error:imei is null."},
               {KS_DEV_GetMeid, "parameter error:meid is null."},
               {KS_DEV_GetEsn, "parameter error:esn is null."},
               {KS_DEV_GetFirmwareVersion, "parameter error:version is null."},
               {KS_DEV_GetDeviceModel, "parameter error:model is null."},
               {KS_DEV_GetManufacturer, "parameter error:mfr is null."},
               {KS_DEV_GetHardwareVersion, "parameter error:version is null."}};
  for (const Case &c : cases) {
    // Two rows expect the same "version is null." text, so a line left from an earlier row would
    // satisfy a later one.
    clear_logs();
    EXPECT_EQ(c.fn(nullptr, 10), -1);
    EXPECT_TRUE(logged(c.message)) << c.message;
  }
}

TEST_F(Dev, DmsClientThatCannotBeCreated) {
  // The client is made on first use, so the modem has to stop before the first getter for the
  // creation path to fail.
  modem_->stop();
  char b[20];
  EXPECT_EQ(KS_DEV_GetImei(b, sizeof b), -1);
  EXPECT_TRUE(logged("[DMS]-Init_instance Again : 1"));
  EXPECT_TRUE(logged("[DMS]-Init_instance Again : 2"));
  // Attempts 1 and 2 are logged and a third is not, which fixes the retry limit.
  EXPECT_FALSE(logged("[DMS]-Init_instance Again : 3"));
  EXPECT_TRUE(logged("Init_instance failed. client_err:"));
  EXPECT_TRUE(logged("[DMS]qmi_dms_init failed."));
  EXPECT_EQ(KS_DEV_GetFirmwareVersion(b, sizeof b), -1);
}

TEST_F(Dev, DmsServiceGoingAwayLeavesTheServiceUnusable) {
  char b[40];
  ASSERT_EQ(KS_DEV_GetFirmwareVersion(b, sizeof b), 0);  // client made, cache filled
  ASSERT_TRUE(wait_for([] { return logged("QMI dms service is back up."); }));
  // The two lines come from different threads, in either order: wait for each.
  EXPECT_TRUE(wait_for([] { return logged("regForPrimaryPort signalled."); }));
  ctl("svc down dms");
  ASSERT_TRUE(wait_for([] { return logged("QMI dms client released with err code: -2"); }));
  EXPECT_TRUE(wait_for([] { return logged("DMS sys down event recvd."); }));
  ASSERT_TRUE(wait_for([] { return logged("QMI dms service is down."); }));
  // Checked only after the release line was seen, because the client is dropped on another thread.
  EXPECT_EQ(get_qmi_dms_svc_client(), nullptr);
  EXPECT_EQ(KS_DEV_GetImei(b, sizeof b), -1);  // not made again
  EXPECT_TRUE(logged("[DMS]qmi get sw_version error:"));
  ASSERT_EQ(KS_DEV_GetFirmwareVersion(b, sizeof b), 0);  // the cache still answers
  ctl("svc up dms");
  ASSERT_TRUE(wait_for([] { return logged("QMI dms service is back up."); }));
  // The return of the service does not bring the client back: identity requests keep failing
  // although DMS is up again.
  EXPECT_EQ(KS_DEV_GetImei(b, sizeof b), -1);
}

TEST_F(Dev, NasAndUimServicesGoingAway) {
  // The clients are made explicitly, since there must be a client for the loss of its service to
  // release.
  ASSERT_EQ(ks_qmi_nas_client_init(), 0);
  ASSERT_EQ(ks_qmi_uim_client_init(), 0);
  ASSERT_EQ(ks_qmi_wds_client_init(), 0);
  ASSERT_NE(get_qmi_nas_svc_client(), nullptr);
  ctl("svc down nas");
  ctl("svc down uim");
  ctl("svc down wds");
  ASSERT_TRUE(wait_for([] { return logged("QMI nas client released with err code: -2"); }));
  ASSERT_TRUE(wait_for([] { return logged("QMI uim client released with err code: -2"); }));
  ASSERT_TRUE(wait_for([] { return logged("QMI wds client released with err code: -2"); }));
  EXPECT_EQ(get_qmi_nas_svc_client(), nullptr);
  // A 0 from the init call therefore does not prove that a usable client exists; the getter above
  // has just returned null.
  EXPECT_EQ(ks_qmi_nas_client_init(), 0);  // the flag stays set
  // The failed card status request shows up as the unknown state and a logged -18, not as an error
  // return.
  EXPECT_EQ(KS_SIM_GetState(), E_KS_SIM_STAT_UNKNOWN);
  EXPECT_TRUE(logged("qmi_card_status_resp error: qmi_error is -18"));
}

TEST_F(Dev, ModelManufacturerHardwareFromTheAtPort) {
  char b[32];
  ASSERT_EQ(KS_DEV_GetDeviceModel(b, sizeof b), 0);
  EXPECT_STREQ(b, "SKX090");
  ASSERT_EQ(KS_DEV_GetManufacturer(b, sizeof b), 0);
  EXPECT_STREQ(b, "KESTE");
  ASSERT_EQ(KS_DEV_GetHardwareVersion(b, sizeof b), 0);
  EXPECT_STREQ(b, "V1.0");
  char three[3];
  ASSERT_EQ(KS_DEV_GetDeviceModel(three, sizeof three), 0);
  EXPECT_STREQ(three, "SK");
}

TEST_F(Dev, AtAnswersSplitOrMissing) {
  char b[32];
  ctl("at mode chunked");  // "+CGMM: ..." and "OK" in separate chunks
  ASSERT_EQ(KS_DEV_GetDeviceModel(b, sizeof b), 0);
  EXPECT_STREQ(b, "SKX090");
  ctl("at mode joined");
  ASSERT_EQ(KS_DEV_GetHardwareVersion(b, sizeof b), 0);
  EXPECT_STREQ(b, "V1.0");
  // An echo without a final result is no answer, so the getter fails instead of returning the
  // echoed command.
  ctl("at mode echo_only");
  EXPECT_EQ(KS_DEV_GetManufacturer(b, sizeof b), -1);
  EXPECT_TRUE(logged("at response error."));
  ::unlink(sb_.path("/dev/smd7").c_str());
  // With the port's node removed from the sandbox the getter also reports -1.
  EXPECT_EQ(KS_DEV_GetManufacturer(b, sizeof b), -1);
}

}  // namespace
