// iot-imu-sim: the simulated IMU for the bench (see docs/imu-sim.md).
//   iot-imu-sim --root DIR [--family mi220|icm42607] [--accel N] [--gyro N|none]
//               [--scenario still|moved|tipped] [--control SOCKET]
//   iot-imu-sim --root DIR [--control SOCKET] --send "COMMAND"
// Runs until SIGINT or SIGTERM; one control command per connection on the Unix
// socket (default <root>/run/imu-sim.sock).
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/control.h"
#include "imu/imu_sim.h"

namespace {

// Returns the exit status for main: 2 for a bad command line, 0 for requested help. Help goes to
// standard output so that it can be piped.
int usage(const std::string &why = "", bool help = false) {
  if (!why.empty()) {
    fprintf(stderr, "iot-imu-sim: %s; see iot-imu-sim --help\n", why.c_str());
    return 2;
  }
  fprintf(help ? stdout : stderr,
          "usage: iot-imu-sim --root DIR [--family mi220|icm42607] [--accel N] [--gyro N|none]\n"
          "                   [--scenario still|moved|tipped] [--control SOCKET]\n"
          "       iot-imu-sim --root DIR [--control SOCKET] --send COMMAND\n");
  return help ? 0 : 2;
}

// A Unix socket address, or false when the path does not fit.
bool unix_addr(const std::string &path, sockaddr_un *a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the closing NUL already set by memset.
  if (path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.data(), path.size());
  return true;
}

// The exit status follows the reply: 0 only if it starts with "ok", so a script can test whether
// the simulator accepted the command.
int send_one(const std::string &sock, const std::string &cmd) {
  std::string reply;
  simcommon::Reach r = simcommon::exchange(sock, cmd, simcommon::kSendWaitMs, reply);
  if (r != simcommon::Reach::ok) {
    fprintf(stderr, "iot-imu-sim: %s\n", simcommon::reach_text(r, sock, simcommon::kSendWaitMs).c_str());
    return 1;
  }
  fputs(reply.c_str(), stdout);
  return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}

// Answers one connection: a line in, the simulator's answer out.
void answer(int c, imusim::ImuSim &sim) {
  std::string line;
  char buf[256];
  pollfd p{c, POLLIN, 0};
  // Connections are served one at a time, so a client that sends no newline must not hold up the
  // others for good: reading stops after a second of silence or once 1024 bytes have come in.
  while (line.find('\n') == std::string::npos && line.size() < 1024 && poll(&p, 1, 1000) > 0) {
    ssize_t n = read(c, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  // If no newline came, find() gives npos and substr() takes all that was read, so a client may
  // also end its command by closing its sending side.
  std::string reply = sim.command(line.substr(0, line.find('\n'))) + "\n";
  // MSG_NOSIGNAL turns a client that has already gone into an error return; a plain write would
  // raise SIGPIPE.
  if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) perror("iot-imu-sim: reply");
}

}  // namespace

int main(int argc, char **argv) {
  // Help is looked for first, so it works even beside a wrong option. The search ends at --send,
  // whose text may itself be "--help".
  for (int h = 1; h < argc; ++h) {
    std::string a = argv[h];
    if (a == "--send" || a == "ctl") break;
    if (a == "--help" || a == "-h") return usage("", true);
  }
  imusim::Options o;
  std::string control, cmd;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value matches no branch below and ends in the usage error.
    bool more = i + 1 < argc;
    if (a == "--root" && more) o.root = argv[++i];
    else if (a == "--control" && more) control = argv[++i];
    else if (a == "--send" && more) cmd = argv[++i];
    else if (a == "--accel" && more) o.accel_dev = atoi(argv[++i]);
    else if (a == "--gyro" && more) {
      std::string v = argv[++i];
      // gyro_dev keeps its default here, so the check for equal numbers further down applies only
      // with a gyroscope: "--gyro none --accel 2" is accepted.
      if (v == "none") o.gyro = false;
      else o.gyro_dev = atoi(v.c_str());
    } else if (a == "--family" && more) {
      std::string v = argv[++i];
      if (v == "mi220") o.family = imusim::Family::Mi220;
      else if (v == "icm42607") o.family = imusim::Family::Icm42607;
      else return usage("--family is mi220 or icm42607");
    } else if (a == "--scenario" && more) {
      if (!imusim::parse_scenario(argv[++i], &o.scenario)) return usage("--scenario is still, moved or tipped");
    } else {
      return usage("unknown option or missing value: " + a);
    }
  }
  if (o.root.empty() || o.accel_dev < 0 || o.accel_dev > 3 || o.gyro_dev < 0 || o.gyro_dev > 3 ||
      (o.gyro && o.gyro_dev == o.accel_dev))
    return usage(o.root.empty() ? "--root DIR is required" : "--accel and --gyro want two different inputs 0-3");
  if (control.empty()) control = o.root + "/run/imu-sim.sock";
  // Leaves before an ImuSim exists, since starting one would rebuild the tree under the simulator
  // being addressed.
  if (!cmd.empty()) return send_one(control, cmd);

  imusim::ImuSim sim(o);
  std::string err;
  // The tree is complete before the socket exists, so a command can never meet a half-built one.
  if (!sim.start(&err)) {
    fprintf(stderr, "iot-imu-sim: %s\n", err.c_str());
    return 1;
  }
  simcommon::install_stop_signals();

  sockaddr_un addr;
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lfd < 0 || !unix_addr(control, &addr)) {
    fprintf(stderr, "iot-imu-sim: control socket %s unusable\n", control.c_str());
    return 1;
  }
  // A socket file left by an earlier run would make bind fail with "address in use".
  unlink(control.c_str());
  if (bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 4) != 0) {
    fprintf(stderr, "iot-imu-sim: control socket %s: %s\n", control.c_str(), strerror(errno));
    return 1;
  }
  printf("iot-imu-sim: %s, accel input%d, %s, scenario %s, control %s\n", o.root.c_str(), o.accel_dev,
         o.gyro ? ("gyro input" + std::to_string(o.gyro_dev)).c_str() : "no gyro",
         imusim::scenario_name(o.scenario), control.c_str());
  // Into a pipe or file standard output is fully buffered, and a waiting script would not see the
  // line.
  fflush(stdout);
  while (!simcommon::stop_requested()) {
    pollfd p{lfd, POLLIN, 0};
    // The time-out lets the loop test for a stop request about five times a second; a poll broken
    // off by a signal takes the same way back.
    if (poll(&p, 1, 200) <= 0) continue;
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    answer(c, sim);
    close(c);
  }
  // Joins the writer thread first, so no sample is written after this point.
  sim.stop();
  close(lfd);
  unlink(control.c_str());
  return 0;
}
