// The location service: NMEA sentences once per interval while a navigation
// session runs, replayed epoch by epoch from a receiver log (looping), or made
// up for a fixed position.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <fstream>

#include "modem/modem_core.h"
#include "modem/nmea_epochs.h"
#include "platform/platform.h"
#include "qmi/loc_client.h"

namespace modemsim {

namespace {

// XORs the characters between '$' and '*' and appends the result as two uppercase hex digits: body
// "A" gives "$A*41". The caller passes the body without '$', and no line ending is added.
std::string with_checksum(const std::string &body) {
  unsigned char x = 0;
  for (char c : body) x ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X", x);
  return "$" + body + tail;
}

// Splits decimal degrees into whole degrees and minutes and moves the sign into the hemisphere
// letter. Latitude 48.5 gives "4830.000000,N", longitude -3.25 gives "00315.000000,W"; the zero
// padding keeps the field widths NMEA expects.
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

// Time and position vary; the rest is fixed. The eight satellites in GSA are the same eight listed
// by the two GSV sentences and counted in GGA, so change them together.
std::vector<std::string> synthetic_epoch(double lat, double lon) {
  timespec now = plat::wall_now();
  time_t t = now.tv_sec;
  tm u{};
  gmtime_r(&t, &u);
  char hms[40], dmy[40];
  std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", u.tm_hour, u.tm_min, u.tm_sec);
  // tm_mon counts from 0 and tm_year from 1900, so a tm_year of 125 is written as 25.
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

// The sentence as a receiver without a fix sends it: GGA quality 0 and no
// satellites used, RMC void, GSV without SNRs. Other sentences stay.
std::string without_fix(const std::string &s) {
  size_t star = s.find('*');
  if (s.size() < 7 || s[0] != '$' || star == std::string::npos) return s;
  std::vector<std::string> f;
  std::string body = s.substr(1, star - 1);
  // Empty fields are kept, so the field positions used below stay right.
  for (size_t p = 0;;) {
    size_t c = body.find(',', p);
    f.push_back(body.substr(p, c == std::string::npos ? std::string::npos : c - p));
    if (c == std::string::npos) break;
    p = c + 1;
  }
  // Skips the two talker letters, so GPGGA and GNGGA are treated alike.
  std::string kind = body.substr(2, 3);
  if (kind == "GGA" && f.size() > 7) {
    f[6] = "0";
    f[7] = "00";
  } else if (kind == "RMC" && f.size() > 2) {
    f[2] = "V";
  } else if (kind == "GSV") {
    // Satellites come in groups of four fields starting at field 4, with the SNR last: fields 7,
    // 11, 15 and 19.
    for (size_t i = 7; i < f.size(); i += 4) f[i].clear();
  } else {
    return s;
  }
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) out += (i ? "," : "") + f[i];
  // The body has changed, so the old checksum no longer fits and is computed anew.
  return with_checksum(out);
}

}  // namespace

bool Modem::load_nmea_file(const std::string &path, std::string &error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    error = "cannot read NMEA log " + path;
    return false;
  }
  std::vector<std::vector<std::string>> epochs = split_nmea_epochs(f, LOC_NMEA_STRING_MAX);
  if (epochs.empty()) {
    error = "no NMEA sentence in " + path;
    return false;
  }
  // Replaced only once the new log has yielded an epoch; a failed load leaves the current log and
  // position in use.
  epochs_ = std::move(epochs);
  epoch_pos_ = 0;
  return true;
}

std::vector<std::string> Modem::next_epoch() {
  // Freeze repeats the last epoch handed out. With none yet, one is fetched below and then held.
  if (nmea_freeze_ && !last_epoch_.empty()) return last_epoch_;
  // A loaded log wins over the synthetic position.
  if (!epochs_.empty()) {
    if (epoch_pos_ >= epochs_.size()) {
      // The position stays at the end, so switching the loop on later starts again from the first
      // epoch.
      if (!nmea_loop_) return {};
      epoch_pos_ = 0;
    }
    last_epoch_ = epochs_[epoch_pos_++];
    return last_epoch_;
  }
  if (cfg_.synthetic) return last_epoch_ = synthetic_epoch(cfg_.lat, cfg_.lon);
  return {};
}

void Modem::nmea_tick() {
  // The timer has fired or was cancelled by "step"; while this is nonzero, ensure_nmea_timer would
  // not arm another.
  nmea_timer_ = 0;
  bool any = false;
  for (const auto &c : loc_clients_) any = any || c.second.started;
  // With no started client the timer is not armed again; loc.start does that.
  if (!any) return;
  // Silence skips next_epoch, so the log position stands still while the timer keeps running.
  std::vector<std::string> epoch = nmea_silent_ ? std::vector<std::string>{} : next_epoch();
  // Works on a copy: last_epoch_ keeps the fix, which returns when nofix is switched off during a
  // freeze.
  if (nmea_nofix_)
    for (auto &s : epoch) s = without_fix(s);
  for (const auto &c : loc_clients_) {
    if (!c.second.started) continue;
    for (const auto &s : epoch) {
      Msg m('I', "loc.nmea");
      m.setn("client", c.first).set("text", s);
      send(c.second.conn, m);
    }
    // One position report follows the sentences of an epoch; an empty epoch sends none.
    if (!epoch.empty()) {
      Msg m('I', "loc.pos");
      m.setn("client", c.first).setn("null", nmea_posnull_ ? 1 : 0);
      send(c.second.conn, m);
    }
  }
  ensure_nmea_timer();
}

// All clients share one timer, so a call while one is pending does nothing.
void Modem::ensure_nmea_timer() {
  if (nmea_timer_ || nmea_manual_) return;
  nmea_timer_ = after(cfg_.nmea_interval_ms, [this] { nmea_tick(); });
}

std::string Modem::nmea_control(const std::vector<std::string> &w, std::string_view command) {
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  auto bad = [&] { return "ERROR usage: " + std::string(command); };
  // "on" (or nothing) and "off" for the switches.
  auto onoff = [&](bool &flag) {
    if (arg(2).empty() || arg(2) == "on") flag = true;
    else if (arg(2) == "off") flag = false;
    else return false;
    return true;
  };
  const std::string a = arg(1);
  if (a == "file") {
    std::string err;
    // The path is cut from the raw command, not taken from the split words, so spaces inside it
    // survive.
    size_t at = command.find("file");
    std::string path(command.substr(at + 4));
    path.erase(0, path.find_first_not_of(' '));
    if (!load_nmea_file(path, err)) return "ERROR " + err;
    last_epoch_.clear();
  } else if (a == "synthetic") {
    double lat = std::atof(arg(2).c_str()), lon = std::atof(arg(3).c_str());
    if (arg(3).empty() || lat < -90 || lat > 90 || lon < -180 || lon > 180) return bad();
    // next_epoch prefers a log, so it has to go before the fixed position can show.
    epochs_.clear();
    last_epoch_.clear();
    cfg_.synthetic = true;
    cfg_.lat = lat;
    cfg_.lon = lon;
  } else if (a == "interval") {
    long n = std::atol(arg(2).c_str());
    // Digits only: "5s" and "-5" are refused.
    if (n < 1 || arg(2).find_first_not_of("0123456789") != std::string::npos) return bad();
    cfg_.nmea_interval_ms = static_cast<int>(n);
    nmea_manual_ = false;
    // Cancels the pending tick so that the new interval counts from now. The command also leaves
    // manual mode.
    cancel(nmea_timer_);
    nmea_timer_ = 0;
    ensure_nmea_timer();
  } else if (a == "manual") {
    nmea_manual_ = true;
    cancel(nmea_timer_);
    nmea_timer_ = 0;
  } else if (a == "auto") {
    nmea_manual_ = false;
    ensure_nmea_timer();
  } else if (a == "step") {
    // Drops the pending tick so the step replaces it. In timer mode nmea_tick then arms a full
    // interval; in manual mode nothing is armed.
    cancel(nmea_timer_);
    nmea_timer_ = 0;
    nmea_tick();
  } else if (a == "loop") {
    if (!onoff(nmea_loop_)) return bad();
  } else if (a == "silent") {
    if (!onoff(nmea_silent_)) return bad();
  } else if (a == "nofix") {
    if (!onoff(nmea_nofix_)) return bad();
  } else if (a == "freeze") {
    if (!onoff(nmea_freeze_)) return bad();
  } else if (a == "posnull") {
    if (!onoff(nmea_posnull_)) return bad();
  } else if (a == "refuse") {
    if (!onoff(loc_refuse_)) return bad();
  } else if (a == "rewind") {
    epoch_pos_ = 0;
    // Otherwise a freeze would go on repeating the epoch from before the rewind.
    last_epoch_.clear();
  } else {
    return bad();
  }
  return "OK";
}

std::string Modem::gnss_status() const {
  std::string o = " gnss=";
  o += !epochs_.empty() ? "log" : cfg_.synthetic ? "synthetic" : "none";
  o += " epoch=" + std::to_string(epoch_pos_) + "/" + std::to_string(epochs_.size());
  o += std::string(" nmea_mode=") + (nmea_manual_ ? "manual" : "timer");
  if (!nmea_loop_) o += " loop=off";
  if (nmea_silent_) o += " silent";
  if (nmea_nofix_) o += " nofix";
  if (nmea_freeze_) o += " freeze";
  if (nmea_posnull_) o += " posnull";
  if (loc_refuse_) o += " refuse";
  o += " loc_clients=" + std::to_string(loc_clients_.size());
  int running = 0;  // sessions started and not stopped: the receiver is on
  for (const auto &c : loc_clients_) running += c.second.started ? 1 : 0;
  o += " loc_running=" + std::to_string(running);
  if (!last_loc_start_.empty()) o += " loc_start=" + last_loc_start_;
  return o;
}

// Takes mu_, which is not recursive, so code already holding it must read the field directly, as
// gnss_status does.
std::string Modem::last_loc_start() const {
  std::lock_guard<std::mutex> g(mu_);
  return last_loc_start_;
}

std::string ModemSim::last_loc_start() const { return m_->last_loc_start(); }

}  // namespace modemsim
