// appctl: the phone app's side of the unit, through the simulated BLE MCU's
// control socket (iot-ble-sim). One JSON line per answer; exit status 0 when
// the unit (or the vehicle behind it) answered.
//   appctl [--root DIR | --control SOCKET] COMMAND [ARGS]
// Commands (docs/appctl.md): imei iccid sn version model csq cell gps gyro
//   voltage main server [HOST:PORT] interval|tidy|battery|threshold [SECONDS]
//   order [TEXT] activate 0|1 testmode 0|1 light on|off lock on|off vehicle
//   raw DST ID [HEX]
#include <cctype>
#include <cstdint>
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

// Exit statuses (docs/appctl.md).
constexpr int kExitOk = 0;       // answered (and, for a setting, taken)
constexpr int kExitNoAnswer = 1; // no answer, or the simulated BLE MCU cannot be reached
constexpr int kExitUsage = 2;    // bad arguments
constexpr int kExitRefused = 3;  // answered, but the unit or the vehicle refused

int usage(FILE *to = stderr) {
  fprintf(to, "usage: appctl [--root DIR | --control SOCKET] COMMAND [ARGS]\n"
              "  imei iccid sn version model csq cell gps gyro voltage main vehicle\n"
              "  server [HOST:PORT]  interval|tidy|battery|threshold [SECONDS]  order [TEXT]\n"
              "  activate 0|1  testmode 0|1  light on|off  lock on|off  raw DST ID [HEX]\n"
              "exit: 0 answered, 1 no answer, 2 bad arguments, 3 refused by the unit or the vehicle\n");
  return kExitUsage;
}

int bad_usage(const std::string &why) {
  fprintf(stderr, "appctl: %s; see appctl --help\n", why.c_str());
  return kExitUsage;
}

// The answer's payload bytes, from the "payload" hex member of the JSON line.
std::vector<uint8_t> payload_of(const std::string &json) {
  std::vector<uint8_t> b;
  size_t p = json.find("\"payload\":\"");
  if (p == std::string::npos) return b;
  p += 11;
  auto nib = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  while (p + 1 < json.size() && nib(json[p]) >= 0 && nib(json[p + 1]) >= 0) {
    b.push_back(uint8_t(nib(json[p]) << 4 | nib(json[p + 1])));
    p += 2;
  }
  return b;
}

unsigned u16le(const std::vector<uint8_t> &b, size_t at) { return unsigned(b[at] | b[at + 1] << 8); }
long s32le(const std::vector<uint8_t> &b, size_t at) {
  return long(int32_t(uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24));
}

// The server text the unit switches to over BLE: host characters 32..122 but
// '*' up to a ':', then the decimal port. Anything else is echoed and ignored.
std::string server_text_fault(const std::string &t) {
  size_t colon = t.find(':');
  if (colon == std::string::npos) return "no ':' between host and port";
  if (colon == 0) return "empty host";
  for (size_t i = 0; i < colon; ++i)
    if (t[i] < 32 || t[i] > 122 || t[i] == '*') return "host holds a character the unit does not take";
  size_t digits = 0;
  while (colon + 1 + digits < t.size() && digits < 4 && isdigit(uint8_t(t[colon + 1 + digits]))) ++digits;
  if (digits == 0) return "port is not a decimal number";
  return "";
}

// Decoded members for the answer of each command (appended to the JSON line),
// and why the answer is a refusal ("" when it is not).
struct Decoded {
  std::string fields, refused;
};

Decoded decode(const std::string &cmd, const std::string &arg, const std::vector<uint8_t> &p) {
  Decoded d;
  char b[160];
  b[0] = 0;
  if (cmd == "csq" && p.size() >= 1) {
    snprintf(b, sizeof b, ",\"csq\":%u", p[0]);
  } else if (cmd == "cell" && p.size() >= 4) {
    if (u16le(p, 0) == 0xFFFF) snprintf(b, sizeof b, ",\"mcc\":null,\"mnc\":null");
    else snprintf(b, sizeof b, ",\"mcc\":%u,\"mnc\":%u", u16le(p, 0), u16le(p, 2));
  } else if (cmd == "gps" && p.size() >= 8) {
    long lon = s32le(p, 0), lat = s32le(p, 4);
    snprintf(b, sizeof b, ",\"fix\":%s,\"longitude\":%.6f,\"latitude\":%.6f", lon || lat ? "true" : "false",
             double(lon) / 1e6, double(lat) / 1e6);
  } else if (cmd == "gyro" && p.size() >= 12) {
    snprintf(b, sizeof b, ",\"x\":%.4f,\"y\":%.4f,\"z\":%.4f", double(s32le(p, 0)) / 1e4, double(s32le(p, 4)) / 1e4,
             double(s32le(p, 8)) / 1e4);
  } else if (cmd == "voltage" && p.size() >= 2) {
    snprintf(b, sizeof b, ",\"voltage_mv\":%u", u16le(p, 0));
  } else if (cmd == "main" && p.size() >= 1) {
    snprintf(b, sizeof b, ",\"main_battery\":%s", p[0] ? "true" : "false");
  } else if ((cmd == "interval" || cmd == "tidy" || cmd == "battery" || cmd == "threshold") && p.size() >= 2) {
    snprintf(b, sizeof b, ",\"seconds\":%u", u16le(p, 0));
    if (!arg.empty() && std::to_string(u16le(p, 0)) != arg) d.refused = "the unit answered another value";
  } else if ((cmd == "activate" || cmd == "testmode") && p.size() >= 1) {
    snprintf(b, sizeof b, ",\"value\":%u", p[0]);
    if (unsigned(p[0]) != unsigned(arg[0] - '0'))
      d.refused = cmd == "testmode" ? "test mode refused (the unit is activated)" : "activation refused";
  } else if ((cmd == "light" || cmd == "lock") && p.size() >= 1) {
    unsigned want = arg == "on" ? 1 : 0;
    snprintf(b, sizeof b, ",\"state\":%u", p[0]);
    if (p[0] != want) d.refused = "the vehicle answered another state";
  } else if (cmd == "server") {
    if (p.size() == 2 && p[0] == 2 && p[1] == 0) d.refused = "the unit cannot read its current server";
    else if (!arg.empty() && !server_text_fault(arg).empty())
      d.refused = "not switched: " + server_text_fault(arg) + " (the unit echoes the text and keeps its server)";
  }
  d.fields = b;
  return d;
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
    if (a == "-h" || a == "--help") {
      usage(stdout);
      return kExitOk;
    }
    if (a == "--root" || a == "--control") {
      if (i + 1 >= argc) return bad_usage(a + " needs a value");
      (a == "--root" ? root : control) = argv[++i];
    } else if (a.rfind("--", 0) == 0) {
      return bad_usage("unknown option " + a);
    } else {
      break;
    }
  }
  if (i >= argc) return bad_usage("no command given");
  if (control.empty()) {
    if (root.empty()) return bad_usage("--root DIR or --control SOCKET is required");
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
    if (!arg.empty() && v.empty()) return bad_usage(cmd + ": seconds must be a decimal number, 0 to 65535");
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
    return bad_usage("unknown command or wrong arguments: " + cmd);
  }
  std::string reply = exchange(control, line);
  if (reply.empty()) {
    fprintf(stderr, "appctl: cannot reach the simulated BLE MCU at %s\n", control.c_str());
    return kExitNoAnswer;
  }
  if (reply.rfind("ok ", 0) == 0) {
    std::string json = reply.substr(3, reply.find('\n') == std::string::npos ? std::string::npos : reply.find('\n') - 3);
    Decoded d = decode(cmd, arg, payload_of(json));
    if (!json.empty() && json.back() == '}' && json.find("\"payload\"") != std::string::npos) {
      json.pop_back();
      json += d.fields;
      if (!d.refused.empty()) json += ",\"refused\":\"" + d.refused + "\"";
      json += "}";
    }
    printf("%s\n", json.c_str());
    if (!d.refused.empty()) {
      fprintf(stderr, "appctl: %s %s: %s\n", cmd.c_str(), arg.c_str(), d.refused.c_str());
      return kExitRefused;
    }
    return kExitOk;
  }
  fprintf(stdout, "{\"error\":\"%s\"}\n", json_escape(reply.substr(0, reply.find('\n'))).c_str());
  return 1;
}
