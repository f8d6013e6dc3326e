// Real receivers' logs replayed epoch by epoch through the event callback,
// one control-loop cycle per epoch, against the decodes of a mature decoder
// (the .chk beside each log: every input sentence followed by its reports).
#include <algorithm>
#include <cmath>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>

#include "modem/nmea_epochs.h"
#include "unit/positioning/pos_fixture.h"

namespace {

struct Tpv {
  double lat = 0, lon = 0;
  bool has_alt = false;
  double alt = 0;
};

// One number after "key": in a JSON line; false when absent.
bool json_num(const std::string &line, const std::string &key, double &out, size_t from = 0) {
  size_t p = line.find("\"" + key + "\":", from);
  if (p == std::string::npos) return false;
  out = std::strtod(line.c_str() + p + key.size() + 3, nullptr);
  return true;
}

// Seconds of the day of an NMEA time "hhmmss.sss" or a JSON time "...Thh:mm:ss.sssZ".
double nmea_tod(const std::string &t) {
  if (t.size() < 6) return -1;
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(2, 2)) * 60 + std::strtod(t.c_str() + 4, nullptr);
}
double json_tod(const std::string &line) {
  size_t p = line.find("\"time\":\"");
  if (p == std::string::npos) return -1;
  size_t t = line.find('T', p + 8);
  if (t == std::string::npos) return -1;
  return std::stoi(line.substr(t + 1, 2)) * 3600 + std::stoi(line.substr(t + 4, 2)) * 60 +
         std::strtod(line.c_str() + t + 7, nullptr);
}

std::vector<std::string> fields(const std::string &s) {
  std::vector<std::string> f;
  std::string body = s.substr(0, s.find('*'));
  std::stringstream in(body);
  for (std::string x; std::getline(in, x, ',');) f.push_back(x);
  if (!body.empty() && body.back() == ',') f.emplace_back();
  return f;
}

struct Expect {
  std::map<long, std::vector<Tpv>> tpv;  // by milliseconds of the day
  // The reports that follow each input sentence, in the order of the log's sentences.
  std::map<size_t, std::vector<std::string>> reports;
};

std::string strip(std::string l) {
  while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
  return l;
}

// Reads the .chk; its input sentences are a subsequence of the log's (the
// decoder drops some), matched in order.
Expect read_chk(const std::string &chk, const std::vector<std::string> &sentences) {
  Expect e;
  std::ifstream in(chk);
  size_t next = 0, cur = SIZE_MAX;
  for (std::string l; std::getline(in, l);) {
    l = strip(l);
    if (l.empty()) continue;
    if (l[0] == '$') {
      size_t k = next;
      while (k < sentences.size() && sentences[k] != l) ++k;
      if (k < sentences.size()) {
        cur = k;
        next = k + 1;
      }
    } else if (l[0] == '{') {
      if (cur != SIZE_MAX) e.reports[cur].push_back(l);
      if (l.find("\"class\":\"TPV\"") != std::string::npos) {
        Tpv t;
        double tod = json_tod(l);
        if (tod < 0 || !json_num(l, "lat", t.lat) || !json_num(l, "lon", t.lon)) continue;
        t.has_alt = json_num(l, "altMSL", t.alt);
        e.tpv[std::lround(tod * 1000)].push_back(t);
      }
    }
  }
  return e;
}

// Sum of the four highest "ss" above 20 of a SKY report's satellites; -1 without satellites.
int sky_figure(const std::string &sky) {
  size_t p = sky.find("\"satellites\":[");
  if (p == std::string::npos) return -1;
  std::vector<int> ss;
  for (size_t q = sky.find("\"ss\":", p); q != std::string::npos; q = sky.find("\"ss\":", q + 1)) {
    int v = int(std::strtod(sky.c_str() + q + 5, nullptr));
    if (v > 20) ss.push_back(v);
  }
  std::sort(ss.rbegin(), ss.rend());
  int sum = 0;
  for (size_t i = 0; i < ss.size() && i < 4; ++i) sum += ss[i];
  return sum;
}

std::vector<std::string> logs_in(const std::string &dir) {
  std::vector<std::string> v;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0) v.push_back(n);
    }
    closedir(d);
  }
  std::sort(v.begin(), v.end());
  return v;
}

class RealLogs : public postest::PosTest {
 protected:
  void SetUp() override {
    PosTest::SetUp();
    data_ = postest::testdata();
    if (data_.empty()) GTEST_SKIP() << "no shared test data";
    iot_log_init(0, 0);  // every repeated checksum failure would be logged
    start_session();
  }
  std::vector<std::vector<std::string>> epochs(const std::string &log) {
    std::ifstream in(data_ + "/nmea/" + log, std::ios::binary);
    return modemsim::split_nmea_epochs(in);
  }
  // Fresh state and session for the next log.
  void restart() {
    rq215_loc_stop_navigation();
    positioning::reset_for_tests();
    gps_module_ctl(1);
  }
  std::string data_;
};

TEST_F(RealLogs, FixesAndSignalFigureAgreeWithTheDecoder) {
  int fixes = 0, cycles = 0, logs_with_fixes = 0, gp_only_logs = 0;
  for (const std::string &log : logs_in(data_ + "/nmea")) {
    std::string chk = data_ + "/nmea/" + log + ".chk";
    if (!std::ifstream(chk)) continue;
    restart();
    auto ep = epochs(log);
    std::vector<std::string> all;
    for (const auto &e : ep) all.insert(all.end(), e.begin(), e.end());
    Expect want = read_chk(chk, all);
    bool gp_only = true, any_gsv = false;
    for (const auto &s : all)
      if (s.size() > 6 && s.compare(3, 3, "GSV") == 0) {
        any_gsv = true;
        gp_only = gp_only && s.compare(1, 2, "GP") == 0;
      }
    gp_only = gp_only && any_gsv;
    gp_only_logs += gp_only;
    int log_fixes = 0;
    size_t index = 0;
    for (const auto &epoch : ep) {
      std::string gga;
      size_t cycle_end = SIZE_MAX;
      for (const auto &s : epoch) {
        postest::feed(s);
        if (s.rfind("$GPGGA", 0) == 0) gga = s;
        std::vector<std::string> f = fields(s);
        if (s.rfind("$GPGSV", 0) == 0 && check_data_invalid(s.c_str()) && f.size() > 2 && f[1] == f[2])
          cycle_end = index;
        ++index;
      }
      gps_handle_task();
      std::vector<std::string> f = fields(gga);
      if (!gga.empty() && check_data_invalid(gga.c_str()) && f.size() > 9 && std::atoi(f[6].c_str()) != 0 &&
          std::atoi(f[7].c_str()) >= 3) {
        auto t = want.tpv.find(std::lround(nmea_tod(f[1]) * 1000));
        if (t != want.tpv.end()) {
          gps_info_t g;
          ASSERT_EQ(1, iot_get_gps_info(&g)) << log << ": " << gga;
          bool agrees = false;
          for (const Tpv &x : t->second)
            agrees = agrees || (std::fabs(g.latitude - x.lat) <= 1.0000001e-6 &&
                                std::fabs(g.longitude - x.lon) <= 1.0000001e-6 &&
                                (!x.has_alt || long(g.altitude) == long(std::trunc(x.alt))));
          EXPECT_TRUE(agrees) << log << ": " << gga << " gives " << g.latitude << " " << g.longitude << " "
                              << g.altitude;
          ++log_fixes;
        }
      }
      if (gp_only && cycle_end != SIZE_MAX) {
        int sky = -1;
        for (const auto &r : want.reports[cycle_end])
          if (r.find("\"class\":\"SKY\"") != std::string::npos && sky_figure(r) >= 0) sky = sky_figure(r);
        if (sky >= 0) {
          EXPECT_EQ(sky, positioning::position().gps_snr_num) << log << " cycle ending " << all[cycle_end];
          ++cycles;
        }
      }
    }
    fixes += log_fixes;
    logs_with_fixes += log_fixes > 0;
  }
  EXPECT_GE(fixes, 100);
  EXPECT_GE(logs_with_fixes, 7);
  EXPECT_EQ(gp_only_logs, 5);
  EXPECT_GE(cycles, 50);
  std::printf("fixes %d in %d logs, signal figures %d\n", fixes, logs_with_fixes, cycles);
}

TEST_F(RealLogs, RefusedLogsGiveNoPosition) {
  // "$GN" only; every GGA checksum wrong with an empty quality; no fix and a cut last sentence.
  for (const char *log : {"neo-m8n.log", "firefly-II.log", "holux-gm-210.log"}) {
    restart();
    for (const auto &epoch : epochs(log)) {
      for (const auto &s : epoch) postest::feed(s);
      gps_handle_task();
      gps_info_t g;
      EXPECT_EQ(0, iot_get_gps_info(&g)) << log;
    }
  }
  // A junk line and unknown sentences around one southern fix.
  restart();
  for (const auto &epoch : epochs("pynmea2-data.log")) {
    for (const auto &s : epoch) postest::feed(s);
    gps_handle_task();
  }
  char lat_h = 0, lon_h = 0;
  uint32 lat = 0, lon = 0;
  EXPECT_EQ(4, get_gps_list(&lon_h, &lon, &lat_h, &lat, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(-19484083, (lat_h == 'S' ? -1 : 1) * int64_t(lat));
  EXPECT_EQ(24175100, (lon_h == 'W' ? -1 : 1) * int64_t(lon));
}

}  // namespace
