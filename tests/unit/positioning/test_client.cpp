// The GNSS engine client on the simulated modem: the session, the slots, the
// events and responses, and start/stop racing the engine's events.
#include <thread>
#include <vector>

#include "unit/positioning/pos_fixture.h"

namespace {

using postest::feed;
using postest::nmea;

// Copies the whole table in one call and cuts it every RQ215_NMEA_SLOT_SIZE bytes, reading each
// piece up to its NUL. An empty vector means the call failed, as it does with no session; a fresh
// session gives six empty strings instead. The 'x' fill keeps a slot that was never written from
// passing as empty.
std::vector<std::string> slots() {
  std::vector<char> buf(RQ215_NMEA_SLOTS * RQ215_NMEA_SLOT_SIZE, 'x');
  if (rq215_loc_get_nmea_info(buf.data()) != 0) return {};
  std::vector<std::string> v;
  for (int i = 0; i < RQ215_NMEA_SLOTS; ++i) v.emplace_back(buf.data() + i * RQ215_NMEA_SLOT_SIZE);
  return v;
}

// Polls every 2 ms, so the default 5000 allows 2500 sleeps. The last call decides, which counts a
// condition met during the final sleep. pred runs again after it first holds, so it has to stay
// true.
bool wait_for(const std::function<bool()> &pred, int ms = 5000) {
  for (int i = 0; i < ms / 2 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return pred();
}

class Client : public postest::PosTest {};

TEST_F(Client, StartAndStopStates) {
  EXPECT_EQ(-1, rq215_loc_stop_navigation());  // stopped: nothing touched
  // 1206 is 6 slots of 201 bytes, the full size a successful call would fill.
  EXPECT_EQ(-1, rq215_loc_get_nmea_info(std::vector<char>(1206).data()));
  EXPECT_EQ(-1, rq215_loc_start_navigation());  // no modem: no client
  EXPECT_NE(std::string::npos, sb.console().find("Could not initialize Loc Api Client."));
  start_session();
  // The request as sent.
  EXPECT_EQ("session:1,recurrence:1,intermediate:1,min_interval:0,altitude_assumed:1", modem_->last_loc_start());
  feed(nmea("GPGLL,4916.45,N,12311.12,W,225444,A"));
  // The sentence fed just before must outlive this refused start; the GLL slot read below proves
  // it.
  EXPECT_EQ(-1, rq215_loc_start_navigation());  // twice: the first session stays
  EXPECT_NE(std::string::npos, sb.console().find("gps has been started."));
  ASSERT_EQ(6u, slots().size());
  EXPECT_EQ(nmea("GPGLL,4916.45,N,12311.12,W,225444,A"), slots()[NMEA_SLOT_GLL]);
  EXPECT_EQ(-1, rq215_loc_get_nmea_info(nullptr));
  EXPECT_EQ(0, rq215_loc_stop_navigation());
  EXPECT_TRUE(slots().empty());
  feed(nmea("GPGLL,4916.45,N,12311.12,W,225444,A"));  // no record: ignored
  EXPECT_EQ(0, rq215_loc_start_navigation());
  EXPECT_EQ(std::vector<std::string>(6), slots());  // each start begins empty
}

TEST_F(Client, RefusedStartLeavesNoClientBehind) {
  start_modem();
  // With the modem running, the client opens and only its start request is rejected, a later
  // failure than having no modem at all.
  ASSERT_TRUE(modem_->ok("nmea refuse"));
  EXPECT_EQ(-1, rq215_loc_start_navigation());
  EXPECT_NE(std::string::npos, sb.console().find("locClientSendReq error."));
  EXPECT_NE(std::string::npos, modem_->control("status").find("loc_clients=0"));  // closed again
  feed(postest::nmea("GPGLL,4916.45,N,12311.12,W,225444,A"));  // no record to take it
  EXPECT_TRUE(slots().empty());
  EXPECT_EQ(-1, rq215_loc_stop_navigation());
  ASSERT_TRUE(modem_->ok("nmea refuse off"));
  EXPECT_EQ(0, rq215_loc_start_navigation());
  // A client left over from the refused start would push this count past 1.
  EXPECT_NE(std::string::npos, modem_->control("status").find("loc_clients=1"));
}

TEST_F(Client, SentencesFindTheirSlots) {
  start_session();
  const std::string gga = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
  const std::string rmc = nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  const std::string gsv = nmea("GPGSV,1,1,01,07,10,100,44");
  feed(gsv);
  feed(nmea("GLGSV,1,1,01,70,10,100,50"));    // other talkers are dropped
  feed(nmea("GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"));
  // The text is kept whole, so the slot holds both sentences and the RMC slot stays empty.
  feed(rmc + gga);                             // both kinds in one text: the GGA slot, whatever the order
  EXPECT_EQ(rmc + gga, slots()[NMEA_SLOT_GGA]);
  feed(gga + rmc);
  std::vector<std::string> s = slots();
  ASSERT_EQ(6u, s.size());
  EXPECT_EQ(gga + rmc, s[NMEA_SLOT_GGA]);
  EXPECT_EQ("", s[NMEA_SLOT_RMC]);
  EXPECT_EQ(gsv, s[NMEA_SLOT_GSV]);
  // Satellite 07 has SNR 44, above the threshold of 40.
  EXPECT_EQ(1, iot_get_gps_snr_num(40));  // the GSV also reached the cycle collection

  // 201 characters (no terminator in the event): dropped, the slot keeps its sentence.
  locClientEventNmeaType ev;
  std::memset(ev.nmea, 'A', sizeof ev.nmea);
  // Copies seven characters without the literal's NUL, so the event stays unterminated to its last
  // byte.
  std::memcpy(ev.nmea, "$GPGGA,", 7);
  locClientEventIndUnionType u{};
  u.pNmeaReportEvent = &ev;
  rq215_loc_api_event_ind_callback(nullptr, QMI_LOC_EVENT_NMEA_IND, u, nullptr);
  // 200 characters fit.
  std::string longest = "$GPVTG," + std::string(193, '1');
  // 7 + 193 = 200 characters, leaving the last of the slot's 201 bytes for the NUL.
  feed(longest);
  s = slots();
  EXPECT_EQ(gga + rmc, s[NMEA_SLOT_GGA]);
  EXPECT_EQ(longest, s[NMEA_SLOT_VTG]);

  // A position report without a payload is logged; other events are ignored.
  locClientEventIndUnionType none{};
  rq215_loc_api_event_ind_callback(nullptr, QMI_LOC_EVENT_POSITION_REPORT_IND, none, nullptr);
  rq215_loc_api_event_ind_callback(nullptr, QMI_LOC_EVENT_NMEA_IND, none, nullptr);
  rq215_loc_api_event_ind_callback(nullptr, 0x99, none, nullptr);
  EXPECT_NE(std::string::npos, sb.console().find("PositionReportEvent is NULL when it shouldn't be."));
}

TEST_F(Client, EngineEventsAndResponses) {
  start_modem();
  ASSERT_TRUE(modem_->ok("nmea synthetic -36.8485 174.7633"));
  // Set before the start, so that sentences come only with each "nmea step".
  ASSERT_TRUE(modem_->ok("nmea manual"));
  ASSERT_EQ(0, rq215_loc_start_navigation());
  // The start's response indication reaches the response callback.
  EXPECT_TRUE(wait_for([&] { return sb.console().find("invalid msg type in cb: 34.") != std::string::npos; }));
  ASSERT_TRUE(modem_->ok("nmea step"));
  // The size test comes first because slots() is empty on failure and indexing it would run out of
  // bounds. The GGA slot is then read without a wait, which relies on GGA arriving no later than
  // GSV.
  ASSERT_TRUE(wait_for([] { return slots().size() == 6 && !slots()[NMEA_SLOT_GSV].empty(); }));
  EXPECT_EQ(0u, slots()[NMEA_SLOT_GGA].rfind("$GPGGA,", 0));
  ASSERT_TRUE(modem_->ok("nmea posnull"));
  ASSERT_TRUE(modem_->ok("nmea step"));
  EXPECT_TRUE(wait_for([&] { return sb.console().find("PositionReportEvent is NULL") != std::string::npos; }));
  EXPECT_EQ(0, rq215_loc_stop_navigation());
}

TEST_F(Client, StartAndStopRaceTheEngine) {
  start_modem();
  ASSERT_TRUE(modem_->ok("nmea synthetic 22.5431 114.0579"));
  ASSERT_TRUE(modem_->ok("nmea interval 1"));
  const int rounds = 1000;
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  // The two threads run opposite orders, so one's stop can land on a session the other has just
  // started. A start also fails while a session is open, hence only successes are counted.
  auto switcher = [&](bool start_first) {
    for (int i = 0; i < rounds; ++i) {
      if (start_first) {
        started += rq215_loc_start_navigation() == 0;
        rq215_loc_stop_navigation();
      } else {
        rq215_loc_stop_navigation();
        started += rq215_loc_start_navigation() == 0;
      }
    }
  };
  // Calls the event callback from a thread of its own, on top of the engine's events.
  std::thread feeder([&] {
    const std::string gsv = nmea("GPGSV,1,1,01,07,10,100,44");
    const std::string gga = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    while (!done) {
      feed(gsv);
      feed(gga);
    }
  });
  // Results are ignored, since a read may fall between sessions and fail.
  std::thread reader([&] {
    std::vector<char> buf(RQ215_NMEA_SLOTS * RQ215_NMEA_SLOT_SIZE);
    while (!done) {
      rq215_loc_get_nmea_info(buf.data());
      iot_get_gps_snr_num(20);
    }
  });
  std::thread a(switcher, true), b(switcher, false);
  a.join();
  b.join();
  done = true;
  feeder.join();
  reader.join();
  // Of 2000 attempts more than 500 must succeed; the rest may meet a session already open.
  EXPECT_GT(started.load(), rounds / 2);
  // The start-last thread may have left a session open, so this result is not checked; the next
  // stop must then find none.
  rq215_loc_stop_navigation();
  EXPECT_EQ(-1, rq215_loc_stop_navigation());
  EXPECT_EQ(0, rq215_loc_start_navigation());  // still usable
}

}  // namespace
