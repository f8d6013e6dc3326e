// appctl: the phone app's side of the unit, through the simulated BLE MCU's
// control socket (iot-ble-sim). One JSON line per answer; exit status 0 when
// the unit (or the vehicle behind it) answered.
//   appctl [--root DIR | --control SOCKET] COMMAND [ARGS]
// Commands (docs/appctl.md): imei iccid sn version model csq cell gps gyro
//   voltage main server [HOST:PORT] interval|tidy|battery|threshold [SECONDS]
//   order [TEXT] activate 0|1 testmode 0|1 light on|off lock on|off vehicle
//   raw DST ID [HEX]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

int usage() {
  fprintf(stderr, "usage: appctl [--root DIR | --control SOCKET] COMMAND [ARGS]\n"
                  "  imei iccid sn version model csq cell gps gyro voltage main vehicle\n"
                  "  server [HOST:PORT]  interval|tidy|battery|threshold [SECONDS]  order [TEXT]\n"
                  "  activate 0|1  testmode 0|1  light on|off  lock on|off  raw DST ID [HEX]\n");
  return 2;
}

std::string hex_text(const std::string &s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof(b), "%02X", c);
    h += b;
  }
  return h;
}

std::string le16(const std::string &v) {
  char *end = nullptr;
  unsigned long n = strtoul(v.c_str(), &end, 10);
  if (!end || *end || n > 0xFFFF) return "";
  char b[8];
  snprintf(b, sizeof(b), "%02lX%02lX", n & 0xFF, n >> 8);
  return b;
}

// The reply is the simulator's: quotes, backslashes and control bytes are
// escaped so the output stays JSON whatever it holds.
std::string json_escape(const std::string &s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char b[8];
      snprintf(b, sizeof(b), "\\u%04x", c);
      o += b;
    } else {
      o += char(c);
    }
  }
  return o;
}

std::string exchange(const std::string &sock, const std::string &cmd) {
  sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  if (sock.size() >= sizeof(a.sun_path)) return "";
  memcpy(a.sun_path, sock.c_str(), sock.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "";
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
    close(fd);
    return "";
  }
  std::string line = cmd + "\n", reply;
  if (write(fd, line.data(), line.size()) == ssize_t(line.size())) {
    char buf[4096];
    struct pollfd p{fd, POLLIN, 0};
    while (reply.find('\n') == std::string::npos && poll(&p, 1, 10000) > 0) {
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) break;
      reply.append(buf, size_t(n));
    }
  }
  close(fd);
  return reply;
}

}  // namespace

int main(int argc, char **argv) {
  std::string root, control;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) root = argv[++i];
    else if (a == "--control" && i + 1 < argc) control = argv[++i];
    else break;
  }
  if (i >= argc) return usage();
  if (control.empty()) {
    if (root.empty()) return usage();
    control = root + "/run/ble-sim.sock";
  }
  std::string cmd = argv[i++];
  std::string arg = i < argc ? argv[i] : "";
  // Queries of the unit (node 6): name -> message id.
  static const std::map<std::string, std::string> queries = {
      {"imei", "F400"}, {"iccid", "F408"}, {"sn", "F417"},  {"version", "F418"}, {"model", "F41B"},
      {"csq", "F40B"},  {"cell", "F419"},  {"gps", "F40A"}, {"gyro", "F40C"},    {"voltage", "F402"},
      {"main", "F404"}};
  static const std::map<std::string, std::string> intervals = {
      {"interval", "F428"}, {"tidy", "F429"}, {"battery", "F430"}, {"threshold", "F42C"}};
  std::string line;
  if (queries.count(cmd)) {
    line = "app 06 " + queries.at(cmd);
  } else if (intervals.count(cmd)) {
    std::string v = arg.empty() ? "" : le16(arg);
    if (!arg.empty() && v.empty()) return usage();
    line = "app 06 " + intervals.at(cmd) + (v.empty() ? "" : " " + v);
  } else if (cmd == "server") {
    line = "app 06 F42E" + (arg.empty() ? "" : " " + hex_text(arg));
  } else if (cmd == "order") {
    line = "app 06 0158" + (arg.empty() ? "" : " " + hex_text(arg));
  } else if ((cmd == "activate" || cmd == "testmode") && (arg == "0" || arg == "1")) {
    line = std::string("app 06 ") + (cmd == "activate" ? "F401" : "F41D") + " 0" + arg;
  } else if ((cmd == "light" || cmd == "lock") && (arg == "on" || arg == "off")) {
    // The vehicle answers these itself; the unit passes them on.
    line = std::string("app ") + (cmd == "light" ? "03 0119 " : "01 011A ") + (arg == "on" ? "0100" : "0200");
    if (cmd == "light" && arg == "off") line = "app 03 0119 0000";
  } else if (cmd == "vehicle") {
    line = "app 06 F40D";
  } else if (cmd == "raw" && i + 1 < argc) {
    line = "app " + arg + " " + argv[i + 1];
    for (int k = i + 2; k < argc; ++k) line += std::string(" ") + argv[k];
  } else {
    return usage();
  }
  std::string reply = exchange(control, line);
  if (reply.empty()) {
    fprintf(stderr, "appctl: cannot reach the simulated BLE MCU at %s\n", control.c_str());
    return 1;
  }
  if (reply.rfind("ok ", 0) == 0) {
    fputs(reply.c_str() + 3, stdout);
    return 0;
  }
  fprintf(stdout, "{\"error\":\"%s\"}\n", json_escape(reply.substr(0, reply.find('\n'))).c_str());
  return 1;
}
