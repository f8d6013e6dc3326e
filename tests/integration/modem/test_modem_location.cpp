// The location service of the simulated modem through our location client.
#include <cstring>

#include "qmi/loc_client.h"
#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

struct Nmea {
  std::mutex mu;
  std::vector<std::string> v;
};
Nmea g_nmea;

void on_event(locClientHandleType, uint32_t id, const locClientEventIndUnionType u, void *cookie) {
  if (id != QMI_LOC_EVENT_NMEA_IND || cookie != &g_nmea) return;
  std::lock_guard<std::mutex> g(g_nmea.mu);
  g_nmea.v.emplace_back(u.pNmeaReportEvent->nmea);
}
void on_resp(locClientHandleType, uint32_t, const locClientRespIndUnionType, void *) {}

std::vector<std::string> sentences() {
  std::lock_guard<std::mutex> g(g_nmea.mu);
  return g_nmea.v;
}

bool checksum_ok(const std::string &s) {
  size_t star = s.find('*');
  if (s.empty() || s[0] != '$' || star == std::string::npos || star + 3 > s.size()) return false;
  unsigned x = 0;
  for (size_t i = 1; i < star; ++i) x ^= static_cast<unsigned char>(s[i]);
  return std::strtoul(s.substr(star + 1, 2).c_str(), nullptr, 16) == x;
}

class Location : public kstest::KsTest {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> g(g_nmea.mu);
      g_nmea.v.clear();
    }
    KsTest::SetUp();
  }
  locClientHandleType open_and_start() {
    locClientCallbacksType cbs{};
    cbs.size = sizeof cbs;
    cbs.eventIndCb = on_event;
    cbs.respIndCb = on_resp;
    locClientHandleType h = nullptr;
    EXPECT_EQ(locClientOpen(~0ULL, &cbs, &h, &g_nmea), eLOC_CLIENT_SUCCESS);
    EXPECT_EQ(locClientRegisterEventMask(h, ~0ULL), eLOC_CLIENT_SUCCESS);
    locClientStartReqType start{};
    start.sessionId = 1;
    start.fixRecurrence_valid = 1;
    start.fixRecurrence = LOC_FIX_RECURRENCE_PERIODIC;
    locClientReqUnionType u{};
    u.pStartReq = &start;
    EXPECT_EQ(locClientSendReq(h, QMI_LOC_START_REQ, u), eLOC_CLIENT_SUCCESS);
    return h;
  }
  void stop_and_close(locClientHandleType h) {
    locClientStopReqType stop{};
    stop.sessionId = 1;
    locClientReqUnionType u{};
    u.pStopReq = &stop;
    EXPECT_EQ(locClientSendReq(h, QMI_LOC_STOP_REQ, u), eLOC_CLIENT_SUCCESS);
    EXPECT_EQ(locClientClose(&h), eLOC_CLIENT_SUCCESS);
    EXPECT_EQ(h, nullptr);
  }
};

TEST_F(Location, SyntheticFixWhileTheSessionRuns) {
  ctl("nmea synthetic 22.5431 114.0579");
  ctl("nmea interval 20");
  locClientHandleType h = open_and_start();
  ASSERT_TRUE(wait_for([] { return sentences().size() >= 12; }));
  auto s = sentences();
  EXPECT_EQ(s[0].rfind("$GPGGA,", 0), 0u);
  EXPECT_NE(s[0].find("2232.586000,N,11403.474000,E"), std::string::npos) << s[0];
  for (const auto &x : s) EXPECT_TRUE(checksum_ok(x)) << x;
  stop_and_close(h);
  size_t n = sentences().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(sentences().size(), n);  // nothing after the stop
}

TEST_F(Location, ReplaysAReceiverLogEpochByEpoch) {
  std::string data = testsupport::shared_testdata();
  if (data.empty()) GTEST_SKIP() << "no shared test data";
  std::string log = data + "/nmea/quectel.log";
  ctl("nmea file " + log);
  ctl("nmea interval 10");
  locClientHandleType h = open_and_start();
  ASSERT_TRUE(wait_for([] { return sentences().size() >= 20; }));
  stop_and_close(h);
  auto s = sentences();
  // The log's first sentences, in order, without their line ends.
  EXPECT_EQ(s[0], "$GPGSV,4,1,13,03,03,074,37,06,15,348,38,07,18,022,52,11,13,133,35,1*6E");
  auto gga = std::find_if(s.begin(), s.end(), [](const std::string &x) { return x.rfind("$GPGGA", 0) == 0; });
  ASSERT_NE(gga, s.end());
  EXPECT_EQ(gga->rfind("$GPGGA,022021.00,3644.759368,S", 0), 0u);
  for (const auto &x : s) {
    EXPECT_LE(x.size(), 200u);
    EXPECT_EQ(x.find('\r'), std::string::npos);
  }
}

TEST_F(Location, ClientNeedsTheModem) {
  locClientCallbacksType cbs{};
  cbs.eventIndCb = on_event;
  locClientHandleType h = nullptr;
  EXPECT_EQ(locClientOpen(~0ULL, nullptr, &h, nullptr), eLOC_CLIENT_FAILURE_INVALID_PARAMETER);
  modem_->stop();
  EXPECT_EQ(locClientOpen(~0ULL, &cbs, &h, nullptr), eLOC_CLIENT_FAILURE_SERVICE_NOT_PRESENT);
  EXPECT_EQ(locClientClose(&h), eLOC_CLIENT_FAILURE_INVALID_HANDLE);
}

}  // namespace
