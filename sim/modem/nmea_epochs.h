// How a receiver log falls into epochs (one report interval each): a new
// epoch begins when the time of day changes, and before a second GGA or RMC
// of the same talker (a receiver without a fix sends them with an empty time).
// Used by the location service and by tests that replay logs the same way.
#pragma once

#include <istream>
#include <set>
#include <string>
#include <vector>

namespace modemsim {

// UTC time field of the sentences that carry one ("" for the others).
inline std::string nmea_time_field(const std::string &s) {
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

// The sentences of a log (lines beginning with '$', at most max_len
// characters, line ends removed), grouped into epochs.
inline std::vector<std::vector<std::string>> split_nmea_epochs(std::istream &in, size_t max_len = 200) {
  std::vector<std::vector<std::string>> epochs;
  std::vector<std::string> cur;
  std::set<std::string> seen;  // GGA/RMC of each talker in the current epoch
  std::string cur_time;
  auto close = [&] {
    if (!cur.empty()) epochs.push_back(std::move(cur));
    cur.clear();
    seen.clear();
  };
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    if (line.empty() || line[0] != '$' || line.size() > max_len) continue;
    std::string t = nmea_time_field(line);
    std::string kind = line.size() >= 6 ? line.substr(1, 5) : "";
    bool fix_kind = kind.size() == 5 && (kind.compare(2, 3, "GGA") == 0 || kind.compare(2, 3, "RMC") == 0);
    if (fix_kind && seen.count(kind)) close();
    if (!t.empty()) {
      if (!cur_time.empty() && t != cur_time) close();
      cur_time = t;
    }
    if (fix_kind) seen.insert(kind);
    cur.push_back(line);
  }
  close();
  return epochs;
}

}  // namespace modemsim
