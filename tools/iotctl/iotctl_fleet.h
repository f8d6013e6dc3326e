// iotctl fleet-watch: counts per unit what a fleet publishes at the broker.
#pragma once

#include <MQTTAsync.h>

#include <map>
#include <string>
#include <utility>

namespace iotctl {

struct FleetWatchOptions {
  std::string broker, user, password, cafile;
  std::string imeis_file;  // one IMEI a line
  std::string out_file;    // the summary (JSON); empty: standard output
  int timeout_s = 10;      // first connect
  double duration_s = 0;   // 0: until "stop", the end of standard input or SIGTERM
  double progress_s = 10;  // a progress line on standard error this often (0: none)
  bool stop_at_eof = true;
  double retry_s = 0;  // an unanswered wave request is sent again after this long (0: never)
  int retries = 3;     // at most this many times
  std::map<std::string, double> expect;  // kind ("tidy/data") -> seconds between two
};

int run_fleet_watch(const FleetWatchOptions &o);

// The session every iotctl command opens: keep-alive 30 s, a clean session, a
// 5 s connect time-out, the login when given, and for an ssl:// URL TLS with
// the broker's certificate checked (against cafile when given). ssl is pointed
// to by c, so it must live as long as c.
void session_options(const std::string &broker, const std::string &user, const std::string &password,
                     const std::string &cafile, MQTTAsync_connectOptions &c, MQTTAsync_SSLOptions &ssl);

// An arrived message's topic and payload as strings; the client's copies of
// both are freed.
std::pair<std::string, std::string> take_message(char *topic, int topic_len, MQTTAsync_message *m);

}  // namespace iotctl
