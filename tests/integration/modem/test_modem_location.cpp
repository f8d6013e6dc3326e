// The location service of the simulated modem through our location client.
#include <cstring>

#include "qmi/loc_client.h"
#include "unit/ks_api/ks_fixture.h"

namespace {

using kstest::wait_for;

// Collects what the location client delivers, so tests can compare it with the epochs the
// simulated modem was told to send. The client's callbacks store sentences, position counts and
// answered requests in g_nmea under its mutex, and sentences() returns a copy. A test sets the
// source and pace with nmea commands, opens a client and starts session 1, then waits for
// sentences to arrive. It must stop and close the client before it ends.
struct Nmea {
  std::mutex mu;
  std::vector<std::string> v;
  int positions = 0, null_positions = 0;
  std::vector<uint32_t> responses;
};
Nmea g_nmea;

// The cookie ties an event to a client opened by open_and_start; events with another cookie are
// ignored. A position event without a report is counted apart, which the posnull step relies on.
void on_event(locClientHandleType, uint32_t id, const locClientEventIndUnionType u, void *cookie) {
  if (cookie != &g_nmea) return;
  std::lock_guard<std::mutex> g(g_nmea.mu);
  if (id == QMI_LOC_EVENT_POSITION_REPORT_IND) {
    ++(u.pPositionReportEvent ? g_nmea.positions : g_nmea.null_positions);
    return;
  }
  if (id == QMI_LOC_EVENT_NMEA_IND) g_nmea.v.emplace_back(u.pNmeaReportEvent->nmea);
}
// Keeps the ids of successful answers only, so a refused request shows up as a missing id.
void on_resp(locClientHandleType, uint32_t id, const locClientRespIndUnionType u, void *cookie) {
  if (cookie != &g_nmea || !u.pStatus || u.pStatus->status != 0) return;
  std::lock_guard<std::mutex> g(g_nmea.mu);
  g_nmea.responses.push_back(id);
}

std::vector<std::string> sentences() {
  std::lock_guard<std::mutex> g(g_nmea.mu);
  return g_nmea.v;
}

// XORs the characters between $ and * and compares the result with the two hex digits after the
// star. For "$A*41" only A counts, 0x41, which matches. The length test makes sure that both
// digits are there: the star is at 2, and 2 + 3 is just the size of 5.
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
      g_nmea.positions = g_nmea.null_positions = 0;
      g_nmea.responses.clear();
    }
    KsTest::SetUp();
  }
  // Subscribes to every event and starts a periodic session with id 1, which the later stop must
  // name too. It returns a value, so it has to use EXPECT: ASSERT works only in functions that
  // return void.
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
  // The handle comes by value, so only this copy becomes null. The caller's variable keeps its old
  // value and must not be used again.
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
  // NMEA writes degrees and minutes: 0.5431 * 60 is 32.586, so 22.5431 becomes 2232.586000, and
  // 114.0579 becomes 11403.474000 in the same way.
  EXPECT_NE(s[0].find("2232.586000,N,11403.474000,E"), std::string::npos) << s[0];
  for (const auto &x : s) EXPECT_TRUE(checksum_ok(x)) << x;
  stop_and_close(h);
  size_t n = sentences().size();
  // 80 ms is four intervals of 20 ms, long enough for a session still running to add sentences.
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
  // The log opens with satellite sentences, so the first GGA has to be searched for.
  auto gga = std::find_if(s.begin(), s.end(), [](const std::string &x) { return x.rfind("$GPGGA", 0) == 0; });
  ASSERT_NE(gga, s.end());
  EXPECT_EQ(gga->rfind("$GPGGA,022021.00,3644.759368,S", 0), 0u);
  for (const auto &x : s) {
    EXPECT_LE(x.size(), 200u);
    EXPECT_EQ(x.find('\r'), std::string::npos);
  }
}

// Sentences that arrive within a short while of a step (none arrive unasked).
std::vector<std::string> step(modemsim::ModemSim &m, size_t want) {
  // Taken before the step, so the result holds only what this step added.
  size_t before = sentences().size();
  EXPECT_TRUE(m.ok("nmea step"));
  // With 0 wanted there is nothing to wait for, so a stray sentence gets 60 ms to show up.
  // Otherwise the wait ends as soon as enough have come.
  if (want) EXPECT_TRUE(wait_for([&] { return sentences().size() >= before + want; }));
  else std::this_thread::sleep_for(std::chrono::milliseconds(60));
  auto s = sentences();
  return std::vector<std::string>(s.begin() + long(before), s.end());
}

// Field 0 is the sentence name, and the text must have at least n commas. Stopping at a star as
// well keeps the checksum out of the last field.
std::string field(const std::string &s, int n) {
  size_t p = 0;
  for (int i = 0; i < n; ++i) p = s.find(',', p) + 1;
  return s.substr(p, s.find_first_of(",*", p) - p);
}

// Each step sends one epoch. The log has two, of 2 and 1 sentences, so the counts 2, 1, 2 show it
// starting over. The switches are then tried one at a time, each turned off again before the next.
TEST_F(Location, ManualSteppingAndTheEngineSwitches) {
  // Two epochs: the second GGA without a time still begins one of its own.
  sb_.write("/tmp/two.log", "$GPGGA,010203.00,3644.759368,S,17445.805560,E,1,08,0.9,45.0,M,,M,,*51\r\n"
                            "$GPGSV,1,1,01,07,10,100,44*4F\r\n"
                            "$GPGGA,,,,,,0,00,,,M,,M,,*66\r\n");
  ctl("nmea file " + sb_.path("/tmp/two.log"));
  ctl("nmea manual");
  locClientHandleType h = open_and_start();
  EXPECT_NE(modem_->control("status").find("loc_start=session:1,recurrence:1,"), std::string::npos);
  EXPECT_EQ("session:1,recurrence:1,intermediate:absent,min_interval:absent,altitude_assumed:absent",
            modem_->last_loc_start());
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(sentences().empty());  // no timer in manual mode
  EXPECT_EQ(2u, step(*modem_, 2).size());
  EXPECT_EQ(1u, step(*modem_, 1).size());
  EXPECT_EQ(2u, step(*modem_, 2).size());  // the log loops ...
  ctl("nmea loop off");
  // Sends the second epoch, the last of the log, so the next step finds nothing left.
  step(*modem_, 1);
  EXPECT_TRUE(step(*modem_, 0).empty());  // ... unless told not to
  ctl("nmea loop on");
  ctl("nmea nofix");
  auto e = step(*modem_, 2);
  ASSERT_EQ(2u, e.size());
  // In GGA field 6 is the fix quality, 0 for no fix. In GSV field 7 held the signal strength 44
  // and is now empty. Changed sentences need new checksums, which the loop checks.
  EXPECT_EQ("0", field(e[0], 6));
  EXPECT_EQ("", field(e[1], 7));  // no SNR
  for (const auto &x : e) EXPECT_TRUE(checksum_ok(x)) << x;
  ctl("nmea nofix off");
  ctl("nmea freeze");
  // The two epochs of this log differ, so equal results mean that the epoch did not advance.
  EXPECT_EQ(step(*modem_, 1), step(*modem_, 1));
  ctl("nmea freeze off");
  ctl("nmea silent");
  EXPECT_TRUE(step(*modem_, 0).empty());
  ctl("nmea silent off");
  ctl("nmea posnull");
  step(*modem_, 1);
  // step waits for sentences only; the position report comes as a separate event.
  ASSERT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(g_nmea.mu);
    return g_nmea.null_positions == 1;
  }));
  {
    std::lock_guard<std::mutex> g(g_nmea.mu);
    EXPECT_GE(g_nmea.positions, 5);  // one report with every epoch sent
  }
  // Stops by hand and not through stop_and_close, because the client must stay open until the
  // answer to the stop has arrived.
  locClientStopReqType stop{};
  stop.sessionId = 1;
  locClientReqUnionType u{};
  u.pStopReq = &stop;
  EXPECT_EQ(locClientSendReq(h, QMI_LOC_STOP_REQ, u), eLOC_CLIENT_SUCCESS);
  EXPECT_TRUE(wait_for([] {
    std::lock_guard<std::mutex> g(g_nmea.mu);
    return g_nmea.responses == std::vector<uint32_t>{QMI_LOC_START_REQ, QMI_LOC_STOP_REQ};
  }));
  EXPECT_EQ(locClientClose(&h), eLOC_CLIENT_SUCCESS);
}

// A directory named in IOT_TESTDATA goes before the shared one. Loading the log is enough to split
// it into 42 epochs; no client is opened, so the position stays at 0.
TEST_F(Location, SouthernLogReplaysItsSignalLoss) {
  const char *env = std::getenv("IOT_TESTDATA");
  std::string data = env && *env ? std::string(env) : testsupport::shared_testdata();
  if (data.empty()) GTEST_SKIP() << "no shared test data";
  ctl("nmea file " + data + "/nmea/quectel.log");
  EXPECT_NE(modem_->control("status").find("epoch=0/42"), std::string::npos) << modem_->control("status");
}

// Missing callbacks are refused while the modem still runs, so that error cannot come from the
// absent service. After the failed opens the handle is still null, and closing it reports an
// invalid handle.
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
