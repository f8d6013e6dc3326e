// The sentence steps: checksum, fields, coordinates, GGA/RMC/VTG into the
// position state, the satellite cycles and the signal figure.
#include "unit/positioning/pos_fixture.h"

namespace {

using postest::nmea;

class Nmea : public postest::PosTest {
 protected:
  // The receiver is on as far as the getters are concerned.
  void SetUp() override {
    PosTest::SetUp();
    gps_module_ctl(1);  // no modem: the start fails, the flag stays set
  }
  static void gsv(const std::string &text) {
    std::lock_guard<std::mutex> g(positioning::nmea_lock());
    rq215_get_all_gpgsv_data(text.c_str());
  }
  static std::vector<std::pair<std::string, std::string>> listed() {
    gps_snr_data_t l;
    std::vector<std::pair<std::string, std::string>> v;
    if (!iot_get_gps_snr_data(&l)) return {{"fail", ""}};
    for (int i = 0; i < l.count; ++i) v.emplace_back(l.sat[i].num, l.sat[i].snr);
    return v;
  }
};

const std::string kFix = nmea("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");

TEST_F(Nmea, ChecksumIsTheTwoHexDigitsAfterTheStar) {
  struct Case {
    std::string text;
    int valid;
  } cases[] = {
      {kFix, 1},
      {"junk" + kFix + "\r\n", 1},
      {"$GPGSV,3,3,10,28,13,265,15,31,08,100,*7e", 1},  // lower-case digits
      {"$GPGSV,3,3,10,28,13,265,15,31,08,100,*7F", 0},
      {"$GPGSV,3,3,10,28,13,265,15,31,08,100,*7", 0},   // one digit
      {"$GPGSV,3,3,10,28,13,265,15,31,08,100,*", 0},
      {"$GPGSV,3,3,10,28,13,265,15,31,08,100,", 0},     // no star
      {"GPGSV,3,3,10*7E", 0},                           // no dollar
      {"", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.valid, check_data_invalid(c.text.c_str())) << c.text;
}

TEST_F(Nmea, FieldExtraction) {
  struct Case {
    const char *text;
    int n;
    int ok;
    const char *f[4];
  } cases[] = {
      {"$GPGGA,1,2,3,4,5*00", 1, 1, {"1", "2", "3", "4"}},
      {"$GPGGA,1,2*00", 1, 1, {"1", "2", "", ""}},
      {"$GPGGA,1,2\r\n", 2, 1, {"2", "", "", ""}},
      {"$GPGGA,1,,3,4*00", 1, 1, {"1", ",3", "4", ""}},  // an empty field moves the rest up
      {"$GPGGA,,2*00", 1, 0, {"", "", "", ""}},          // first field empty
      {"$GPGGA,1,2", 3, 0, {"", "", "", ""}},            // fewer commas
      {"$GPGGA,1,", 2, 0, {"", "", "", ""}},             // the n-th comma is the last character
      {"$GPGGA,123456789012345,2*00", 1, 1, {"123456789012345", "2", "", ""}},
      {"$GPGGA,1234567890123456,2*00", 1, 0, {"", "", "", ""}},  // 16 characters: refused, not cut
  };
  for (const auto &c : cases) {
    char f[4][GPS_FIELD_SIZE];
    EXPECT_EQ(c.ok, get_offset_value_list(c.text, c.n, f[0], f[1], f[2], f[3])) << c.text;
    if (!c.ok) continue;
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(c.f[i], f[i]) << c.text << " field " << i;
  }
  char a[GPS_FIELD_SIZE], d[GPS_FIELD_SIZE];
  // A null buffer skips its field, however long.
  EXPECT_EQ(1, get_offset_value_list("$X,1,12345678901234567890,3,4*00", 1, a, nullptr, nullptr, d));
  EXPECT_STREQ("1", a);
  EXPECT_STREQ("4", d);
}

TEST_F(Nmea, Coordinates) {
  EXPECT_EQ(48117300u, name_text_2_float("4807.038", 2));
  EXPECT_EQ(11516667u, name_text_2_float("01131.000", 3));
  EXPECT_EQ(19484083u, name_text_2_float("1929.045", 2));
  EXPECT_EQ(0u, name_text_2_float("48x7.0", 2));
  EXPECT_EQ(0u, name_text_2_float("48", 2));
}

TEST_F(Nmea, GgaFillsThePositionRecord) {
  ASSERT_EQ(1, check_gps_gga(kFix.c_str()));
  int ret = 0;
  gps_info_t g = info_or_marker(&ret);
  ASSERT_EQ(1, ret);
  EXPECT_DOUBLE_EQ(48.1173, g.latitude);
  EXPECT_DOUBLE_EQ(11.516667, g.longitude);
  EXPECT_EQ(545.0f, g.altitude);
  EXPECT_EQ(8, g.satellites);
  EXPECT_EQ(0, g.reserved0);
  EXPECT_EQ(0, g.reserved1);
  EXPECT_EQ(0, g.reserved2);
  for (uint8 b : g.untouched) EXPECT_EQ(0xA5, b);  // the caller's bytes stay

  // South, west and below sea level come out negative.
  ASSERT_EQ(1, check_gps_gga(nmea("GPGGA,1,1929.045,S,02410.506,W,1,04,2.6,-80.7,M,,M,,").c_str()));
  g = info_or_marker(&ret);
  ASSERT_EQ(1, ret);
  EXPECT_DOUBLE_EQ(-19.484083, g.latitude);
  EXPECT_DOUBLE_EQ(-24.1751, g.longitude);
  EXPECT_EQ(-80.0f, g.altitude);
}

TEST_F(Nmea, RecordLayout) {
  static_assert(sizeof(gps_info_t) == 80);
  EXPECT_EQ(4u, offsetof(gps_info_t, snr_sum));
  EXPECT_EQ(12u, offsetof(gps_info_t, speed));
  EXPECT_EQ(20u, offsetof(gps_info_t, longitude));
  EXPECT_EQ(28u, offsetof(gps_info_t, latitude));
  EXPECT_EQ(76u, offsetof(gps_info_t, satellites));
}

TEST_F(Nmea, RefusedSentencesChangeNothing) {
  ASSERT_EQ(1, check_gps_gga(kFix.c_str()));
  const positioning::Position before = positioning::position();
  std::string bad = kFix;
  bad[bad.size() - 1] = bad[bad.size() - 1] == '0' ? '1' : '0';
  const std::string other = "GPGGA,123520,4908.038,N,01231.000,E,1,08,0.9,545.4,M,46.9,M,,";
  const std::string texts[] = {
      bad,
      nmea(other).substr(0, nmea(other).size() - 1),  // "*7"-style, one digit
      "$" + other,                                     // no star
      nmea("GPGGA,123520,4908.038,N,01231.000,E,1,08,0.9,5454567890123456,M,46.9,M,,"),  // 16 characters
      nmea("GPGGA,123520,4908.038,N,01231.000,E,1,300,0.9,545.4,M,46.9,M,,"),  // no room for 300 satellites
  };
  for (const auto &t : texts) {
    EXPECT_EQ(0, check_gps_gga(t.c_str())) << t;
    positioning::Position now = positioning::position();
    EXPECT_EQ(before.latitudeV, now.latitudeV) << t;
    EXPECT_EQ(before.satellites_countV, now.satellites_countV) << t;
    EXPECT_EQ(before.gps_update_count, now.gps_update_count) << t;
  }
}

TEST_F(Nmea, NoFixZeroesTheCountAndLeavesTheRecord) {
  ASSERT_EQ(1, check_gps_gga(kFix.c_str()));
  check_gps_gga(nmea("GPGGA,123520,,,,,0,00,,,M,,M,,").c_str());
  EXPECT_EQ(0, positioning::position().satellites_countV);
  int ret = 1;
  gps_info_t g = info_or_marker(&ret);
  EXPECT_EQ(0, ret);
  const uint8 *b = reinterpret_cast<const uint8 *>(&g);
  for (size_t i = 0; i < sizeof g; ++i) ASSERT_EQ(0xA5, b[i]) << i;
  // Fewer than three satellites: a fix, but no record.
  check_gps_gga(nmea("GPGGA,123521,4807.038,N,01131.000,E,1,02,0.9,545.4,M,46.9,M,,").c_str());
  EXPECT_EQ(0, iot_get_gps_info(&g));
}

TEST_F(Nmea, RepeatedPositionCounts) {
  for (int i = 0; i < 3; ++i) check_gps_gga(kFix.c_str());
  EXPECT_EQ(2, positioning::position().gps_update_count);
  check_gps_gga(nmea("GPGGA,123520,4807.039,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,").c_str());
  EXPECT_EQ(0, positioning::position().gps_update_count);
}

TEST_F(Nmea, CourseAndSpeedOnlyWithAFix) {
  const std::string rmc = nmea("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W");
  const std::string vtg = nmea("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K");
  EXPECT_EQ(0, check_gps_rmc(rmc.c_str()));
  EXPECT_EQ(0, check_gps_vtg(vtg.c_str()));
  check_gps_gga(kFix.c_str());
  EXPECT_EQ(1, check_gps_rmc(rmc.c_str()));
  EXPECT_EQ(1, check_gps_vtg(vtg.c_str()));
  EXPECT_EQ(84, positioning::position().azimuthV);
  EXPECT_EQ(10, positioning::position().gps_rateV);
  // Empty fields keep the values.
  EXPECT_EQ(0, check_gps_rmc(nmea("GPRMC,123520,A,4807.038,N,01131.000,E,,,230394,,").c_str()));
  EXPECT_EQ(0, check_gps_vtg(nmea("GPVTG,,T,,M,,N,,K").c_str()));
  EXPECT_EQ(84, positioning::position().azimuthV);
  EXPECT_EQ(10, positioning::position().gps_rateV);
}

TEST_F(Nmea, SatelliteCycleBlocksAndSnrRule) {
  // 3 sentences, 10 in view: 4, 4 and 2 blocks. SNR 20, an empty SNR and one
  // empty just before the star are left out.
  gsv(nmea("GPGSV,3,1,10,01,10,100,20,02,10,100,,03,10,100,45,04,10,100,21"));
  gsv(nmea("GPGSV,3,2,10,05,10,100,30,06,10,100,40,07,10,100,05,08,10,100,"));
  gsv(nmea("GPGSV,3,3,10,09,10,100,33,10,10,100,"));
  using L = std::vector<std::pair<std::string, std::string>>;
  const L want = {{"03", "45"}, {"04", "21"}, {"05", "30"}, {"06", "40"}, {"09", "33"}};
  EXPECT_EQ(want, listed());
  EXPECT_EQ(want, listed());  // evaluation leaves the cycle as it was
  EXPECT_EQ(3, iot_get_gps_snr_num(30));
  EXPECT_EQ(1, check_gps_gsv());
  EXPECT_EQ(45 + 40 + 33 + 30, positioning::position().gps_snr_num);

  // Two listed satellites: the missing two count 0.
  gsv(nmea("GPGSV,1,1,02,01,10,100,30,02,10,100,40"));
  EXPECT_EQ(1, check_gps_gsv());
  EXPECT_EQ(70, positioning::position().gps_snr_num);

  // A sentence short of its blocks: the evaluation fails, the figure stays.
  gsv(nmea("GPGSV,1,1,03,01,10,100,30,02,10,100,40"));
  EXPECT_EQ(0, check_gps_gsv());
  EXPECT_EQ(0, iot_get_gps_snr_num(0));
  EXPECT_EQ(70, positioning::position().gps_snr_num);

  // Nothing in view is an empty list.
  gsv(nmea("GPGSV,1,1,00"));
  EXPECT_EQ(L{}, listed());
}

TEST_F(Nmea, CycleCollection) {
  using L = std::vector<std::pair<std::string, std::string>>;
  gsv(nmea("GPGSV,1,1,01,07,10,100,44"));
  const L last = {{"07", "44"}};
  ASSERT_EQ(last, listed());
  // A cycle never completed, a sentence with a bad checksum, and a cycle of
  // thirteen sentences (the thirteenth finds no slot): the last complete one holds.
  gsv(nmea("GPGSV,2,1,08,01,10,100,30,02,10,100,40,03,10,100,50,04,10,100,60"));
  EXPECT_EQ(last, listed());
  std::string bad = nmea("GPGSV,2,2,08,05,10,100,30,06,10,100,40,07,10,100,50,08,10,100,60");
  bad.back() = bad.back() == '0' ? '1' : '0';
  gsv(bad);
  EXPECT_EQ(last, listed());
  for (int i = 1; i <= 13; ++i)
    gsv(nmea("GPGSV,13," + std::to_string(i) + ",52,01,10,100,30,02,10,100,40,03,10,100,50,04,10,100,60"));
  EXPECT_EQ(last, listed());
}

TEST_F(Nmea, FillingEmptyFieldsNeverOverruns) {
  // 200 characters of which nearly all are empty fields: the filled copy almost doubles.
  std::string body = "GPGSV,1,1,01,07,10,100,44";
  while (body.size() < 194) body += ",";
  std::string s = nmea(body);
  ASSERT_LE(s.size(), 200u);
  char out[2 * RQ215_NMEA_SLOT_SIZE];
  ASSERT_EQ(1, rq215_change_gpgsv_data(s.c_str(), out, sizeof out));
  EXPECT_GT(strlen(out), 350u);
  EXPECT_EQ(0, rq215_change_gpgsv_data(s.c_str(), out, 300));  // refused, not cut
  EXPECT_STREQ("", out);
  gsv(s);
  EXPECT_EQ(1, check_gps_gsv());
  EXPECT_EQ(44, positioning::position().gps_snr_num);
}

TEST_F(Nmea, SortIsDescending) {
  uint8 v[] = {3, 40, 1, 40, 25};
  tl_quicksort(v, 5);
  const uint8 want[] = {40, 40, 25, 3, 1};
  EXPECT_EQ(0, memcmp(v, want, sizeof v));
}

TEST_F(Nmea, FactoryModeFlag) {
  EXPECT_EQ(0, get_factory_mode());
  set_factory_mode(1);
  EXPECT_EQ(1, get_factory_mode());
  set_factory_mode(0);
  EXPECT_EQ(0, get_factory_mode());
}

}  // namespace
