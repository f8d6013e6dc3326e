// The location service: NMEA sentences once per interval while a navigation
// session runs, replayed epoch by epoch from a receiver log (looping), or made
// up for a fixed position.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "modem/modem_core.h"
#include "platform/platform.h"
#include "qmi/loc_client.h"

namespace modemsim {

namespace {

// UTC time field of the sentences that carry one ("" for the others).
std::string time_field(const std::string &s) {
  if (s.size() < 7 || s[0] != '$') return "";
  std::string kind = s.substr(3, 3);
  int field = 0;
  if (kind == "GGA" || kind == "RMC" || kind == "ZDA" || kind == "GNS") field = 1;
  else if (kind == "GLL") field = 5;
  else return "";
  size_t pos = 0;
  for (int i = 0; i < field; ++i) {
    pos = s.find(',', pos);
    if (pos == std::string::npos) return "";
    ++pos;
  }
  size_t end = s.find_first_of(",*", pos);
  return s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string with_checksum(const std::string &body) {
  unsigned char x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", x);
  return "$" + body + tail;
}

std::string coord(double v, bool lat) {
  double a = std::fabs(v);
  int deg = static_cast<int>(a);
  double min = (a - deg) * 60.0;
  char buf[32];
  if (lat)
    std::snprintf(buf, sizeof buf, "%02d%09.6f,%c", deg, min, v < 0 ? 'S' : 'N');
  else
    std::snprintf(buf, sizeof buf, "%03d%09.6f,%c", deg, min, v < 0 ? 'W' : 'E');
  return buf;
}

std::vector<std::string> synthetic_epoch(double lat, double lon) {
  timespec now = plat::wall_now();
  time_t t = now.tv_sec;
  tm u{};
  gmtime_r(&t, &u);
  char hms[40], dmy[40];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", u.tm_hour, u.tm_min, u.tm_sec);
  std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", u.tm_mday, u.tm_mon + 1, u.tm_year % 100);
  std::string la = coord(lat, true), lo = coord(lon, false);
  return {
      with_checksum(std::string("GPGGA,") + hms + "," + la + "," + lo + ",1,08,0.9,45.0,M,-3.0,M,,"),
      with_checksum("GPVTG,0.0,T,0.0,M,0.0,N,0.0,K,A"),
      with_checksum(std::string("GPRMC,") + hms + ",A," + la + "," + lo + ",0.0,0.0," + dmy + ",,,A"),
      with_checksum("GPGSA,A,3,03,06,07,11,19,22,28,30,,,,,1.5,0.9,1.2"),
      with_checksum("GPGSV,2,1,08,03,25,074,37,06,15,348,38,07,48,022,45,11,13,133,35"),
      with_checksum("GPGSV,2,2,08,19,43,291,35,22,07,094,42,28,66,165,29,30,47,008,44"),
  };
}

}  // namespace

bool Modem::load_nmea_file(const std::string &path, std::string &error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read NMEA log " + path;
    return false;
  }
  std::vector<std::vector<std::string>> epochs;
  std::vector<std::string> cur;
  std::string cur_time;
  for (std::string line; std::getline(f, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] != '$' || line.size() > LOC_NMEA_STRING_MAX) continue;
    std::string t = time_field(line);
    if (!t.empty()) {
      if (!cur_time.empty() && t != cur_time && !cur.empty()) {
        epochs.push_back(std::move(cur));
        cur.clear();
      }
      cur_time = t;
    }
    cur.push_back(line);
  }
  if (!cur.empty()) epochs.push_back(std::move(cur));
  if (epochs.empty()) {
    error = "no NMEA sentence in " + path;
    return false;
  }
  epochs_ = std::move(epochs);
  epoch_pos_ = 0;
  return true;
}

std::vector<std::string> Modem::next_epoch() {
  if (!epochs_.empty()) {
    if (epoch_pos_ >= epochs_.size()) epoch_pos_ = 0;
    return epochs_[epoch_pos_++];
  }
  if (cfg_.synthetic) return synthetic_epoch(cfg_.lat, cfg_.lon);
  return {};
}

void Modem::nmea_tick() {
  nmea_timer_ = 0;
  bool any = false;
  for (const auto &c : loc_clients_) any = any || c.second.started;
  if (!any) return;
  std::vector<std::string> epoch = next_epoch();
  for (const auto &c : loc_clients_) {
    if (!c.second.started) continue;
    for (const auto &s : epoch) {
      Msg m('I', "loc.nmea");
      m.setn("client", c.first).set("text", s);
      send(c.second.conn, m);
    }
  }
  ensure_nmea_timer();
}

void Modem::ensure_nmea_timer() {
  if (nmea_timer_) return;
  nmea_timer_ = after(cfg_.nmea_interval_ms, [this] { nmea_tick(); });
}

}  // namespace modemsim
